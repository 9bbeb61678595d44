// Fuzzes the forms other programs' clipboard owners hand over: a file URI list or a
// gnome-copied-files list (every path read back starts with "/"; a path written as a URI reads
// back unchanged) and Latin-1 STRING text (UTF-8 both ways, one Latin-1 byte a character).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "vq-desktop/clip_formats.hpp"

using namespace vq::desktop;
using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const std::span<const std::uint8_t> bytes = in.rest();
  const std::string_view text = vq::fuzz::FuzzInput::text(bytes);
  if (mode & 1) {
    const std::string utf8 = latin1_to_utf8(bytes);
    check(utf8_to_latin1(utf8) == text);
    check(utf8_to_latin1(text).size() <= text.size());
    return 0;
  }
  const std::optional<std::vector<std::string>> paths =
      (mode & 2) ? paths_of_gnome_files(text) : paths_of_uri_list(text);
  if (paths) {
    check(!paths->empty());
    for (const std::string& p : *paths) {
      check(!p.empty() && p.front() == '/');
      check(path_of_uri(uri_of_path(p)) == p);
    }
  }
  return 0;
}
