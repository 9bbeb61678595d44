// Replacing a file whole through a temporary sibling, so that a crash leaves either the old or
// the new content under the file's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vq-net/error.hpp"

namespace tolva {

// How the temporary sibling is named: ".tmp" added to the whole name (tolva.json.tmp), or "tmp"
// in place of the extension, added when there is none (keys.tmp, id_tolva.tmp).
enum class TmpName : std::uint8_t { suffix, extension };

std::filesystem::path tmp_sibling(const std::filesystem::path& target, TmpName name);

// Writes the temporary sibling with mode 0600, fsyncs it, renames it over the target and fsyncs
// the directory. On failure the sibling is removed and the target is as it was. Errors:
// "写 {tmp}", "改名到 {target}", each over the system's error.
vq::Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                              TmpName name = TmpName::suffix);

}  // namespace tolva
