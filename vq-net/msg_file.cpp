// File-transfer and listing records, listing batches, the resume reply and the peer path gate.
#include "vq-net/msg_file.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include <nettle/sha2.h>

#include "vq-net/record_impl.hpp"

namespace vq::msg {

namespace {

// A name this system can hold and that stays below the destination. Names that only other
// systems refuse (a trailing dot, "con", a quote, a backslash) are this system's to hold.
bool is_plain_component(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.size() > name_max) return false;
  return c.find('\0') == std::string_view::npos;
}

vq::Error unsafe_path(std::string_view text) {
  return vq::Error::msg("不安全的路径（或者这个系统上放不下的名字）：" + std::string(text));
}

// The first 16 bytes of the SHA-256 of a name, in hex.
std::string name_hash(std::string_view name) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, name.size(), reinterpret_cast<const std::uint8_t*>(name.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

}  // namespace

Result<bool> ListBatcher::add(ListEntry entry) {
  auto json = rec::to_json(entry);
  if (!json) return json.error();
  weight_ += json->size() + 1;
  entries_.push_back(std::move(entry));
  return weight_ >= list_batch_weight;
}

ListMsg ListBatcher::take() {
  list_msg::Entries batch{std::exchange(entries_, {})};
  weight_ = 0;
  return batch;
}

vq::Error bad_resume_reply(const std::optional<FileMsg>& got) {
  std::string shown = got ? "Some(" + rec::debug_text(*got) + ")" : "None";
  return vq::Error::msg("续传：对方回的不对（" + shown + "）");
}

Result<std::uint64_t> resume_offset(const std::optional<FileMsg>& got, std::uint64_t size) {
  if (got) {
    if (const auto* o = std::get_if<file_msg::Offset>(&*got); o && o->offset <= size) {
      return o->offset;
    }
    if (const auto* e = std::get_if<file_msg::Error>(&*got)) return vq::Error::msg(e->why);
  }
  return bad_resume_reply(got);
}

Result<std::filesystem::path> safe_relative_path(std::string_view text, PeerPath what) {
  std::filesystem::path out;
  if (text.empty() && what == PeerPath::rel) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('/', start);
    std::string_view component = text.substr(start, end - start);
    if (!is_plain_component(component)) return unsafe_path(text);
    if (end != std::string_view::npos && what == PeerPath::root_name) return unsafe_path(text);
    out /= std::filesystem::path(std::u8string(component.begin(), component.end()));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::filesystem::path temp_path(const std::filesystem::path& target, std::uint64_t size,
                                std::int64_t mtime, bool resume) {
  auto hidden = [&](std::string_view name) {
    std::string out = ".";
    out += name;
    out += resume ? ".tolva-part-" + std::to_string(size) + "-" + std::to_string(mtime)
                  : std::string(".tolva-tmp");
    return out;
  };
  // Names that fit keep the name itself, so that the part files of earlier runs still resume.
  std::string name = hidden(target.filename().native());
  if (name.size() > name_max) name = hidden(name_hash(target.filename().native()));
  return target.parent_path() / name;
}

}  // namespace vq::msg

VQ_RECORD_INSTANTIATE(vq::msg::FileMsg);
VQ_RECORD_INSTANTIATE(vq::msg::ListMsg);
VQ_RECORD_INSTANTIATE(vq::msg::ListEntry);
