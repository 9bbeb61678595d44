// Replacing a file whole through a temporary sibling, so that a crash leaves either the old or
// the new content under the file's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/system/result.hpp>

#include "vq-net/error.hpp"

namespace vq {

// How the temporary sibling is named: ".tmp" added to the whole name (tolva.json.tmp), or "tmp"
// in place of the extension, added when there is none (keys.tmp, id_tolva.tmp).
enum class TmpName : std::uint8_t { suffix, extension };

std::filesystem::path tmp_sibling(const std::filesystem::path& target, TmpName name);

// power_loss: the directory is fsynced after the rename, so the new content outlives a power
// loss. crash: a power loss may bring back the old content, never a torn one.
enum class Durability : std::uint8_t { power_loss, crash };

struct ReplaceOptions {
  TmpName tmp = TmpName::suffix;
  std::uint32_t mode = 0600;  // of the new file, whatever the umask
  Durability durability = Durability::power_loss;
};

// Where a replacement stopped; either way the target is as it was and the sibling is gone.
enum class ReplaceStage : std::uint8_t { write, rename };

struct ReplaceFailure {
  ReplaceStage stage = ReplaceStage::write;
  std::filesystem::path tmp;
  Error cause;  // the system's error
};

// Writes the sibling, fsyncs it, renames it over the target and, for power_loss, fsyncs the
// directory. Callers that word their own failures start here.
boost::system::result<void, ReplaceFailure> replace_file_staged(const std::filesystem::path& target,
                                                                std::string_view bytes,
                                                                const ReplaceOptions& options);

// The same, failures worded "写 {tmp}" and "改名到 {target}" over the system's error.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const ReplaceOptions& options);
// Mode 0600 and power_loss durability.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          TmpName name = TmpName::suffix);

// A new file of `mode` (whatever the umask and a leftover's mode) holding exactly these bytes,
// on disk when this returns. The error is the system's own.
Result<void> write_synced(const std::filesystem::path& path, std::string_view bytes,
                          std::uint32_t mode);

// Makes finished renames in `dir` survive a power loss; a failure here changes nothing that was
// promised, so it is not reported.
void sync_dir(const std::filesystem::path& dir);

}  // namespace vq
