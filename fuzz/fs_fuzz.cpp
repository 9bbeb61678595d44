// Fuzzes the remote file-system readers a peer reaches: requests (through the generic JSON
// value, as the serving loop reads them), replies, listings, request paths and the link targets
// a mounting client joins to its link's directory or shows to the kernel. Everything either
// fails cleanly or reads, and what reads writes a text that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vq-fs/client.hpp"
#include "vq-fs/records.hpp"
#include "vq-fs/server.hpp"
#include "vq-fs/volume.hpp"

namespace {

template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  vq::Result<T> got = read(text);
  if (!got) {
    if (got.error().text().empty()) __builtin_trap();
    return;
  }
  const std::string written = write(*got);
  vq::Result<T> again = read(written);
  if (!again || write(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace vq::fs;
  switch (data[0] % 6) {
    case 0:
      round_trip<FsReq>(text, read_request, write_request);
      if (auto r = read_request(text)) (void)describe_request(*r);
      break;
    case 1:
      round_trip<FsResp>(text, read_reply, write_reply);
      if (auto r = read_reply(text)) (void)describe_reply(*r);
      break;
    case 2:
      round_trip<std::vector<DirEntry>>(text, read_listing, write_listing);
      break;
    case 3: {
      // A target never leads out of the mount: no empty, "." or ".." component is left.
      if (auto joined = join_relative("d/e", text)) {
        if (text.find('\0') != std::string_view::npos) __builtin_trap();
        std::size_t pos = 0;
        while (!joined->empty() && pos <= joined->size()) {
          std::size_t slash = joined->find('/', pos);
          if (slash == std::string::npos) slash = joined->size();
          const std::string_view part(joined->data() + pos, slash - pos);
          if (part.empty() || part == "." || part == "..") __builtin_trap();
          pos = slash + 1;
        }
      }
      break;
    }
    case 4: {
      // What the kernel follows climbs first, never above the mount, then only descends.
      const std::string_view link = "a/b/l";
      if (auto shown = shown_link_target(link, text)) {
        if (shown->empty() || shown->front() == '/' || shown->find('\0') != std::string::npos) {
          __builtin_trap();
        }
        std::size_t ups = 0;
        bool descended = false;
        std::size_t pos = 0;
        while (pos <= shown->size()) {
          std::size_t slash = shown->find('/', pos);
          if (slash == std::string::npos) slash = shown->size();
          const std::string_view part(shown->data() + pos, slash - pos);
          pos = slash + 1;
          if (part == "..") {
            if (descended) __builtin_trap();
            ++ups;
          } else if (!part.empty() && part != ".") {
            descended = true;
          }
        }
        if (ups > 2) __builtin_trap();
      }
      break;
    }
    default: {
      auto names = check_fs_path(text);
      if (const auto* list = std::get_if<std::vector<std::string>>(&names)) {
        std::size_t total = list->empty() ? 0 : list->size() - 1;
        for (const std::string& name : *list) {
          if (name.empty() || name == "." || name == ".." || name.size() > kFsNameMax ||
              name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
            __builtin_trap();
          }
          total += name.size();
          (void)check_name(name, true);
        }
        if (total != text.size()) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
