// One-way directory sync with a peer and sending files to the peer's Downloads: the tree
// listing and comparison routines and the two commands built on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vqs/control.hpp"

namespace vqs {

// ---- trees
// ------------------------------------------------------------------------------------------

// Relative paths use "/" between components; ordered byte by byte.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since 1970 UTC; earlier is 0
  bool operator==(const FileStamp&) const = default;
};

struct SyncTree {
  std::vector<std::string> skipped;  // links and entries of other kinds, in discovery order
  std::map<std::string, FileStamp> files;
  std::set<std::string> dirs;
  // Names that are not UTF-8 and so cannot travel, their odd bytes escaped ("\xff"); nothing
  // below such a directory is listed.
  std::vector<std::string> not_utf8{};
  // The root is not there yet (a push makes it).
  bool missing = false;
};

struct SyncPlan {
  std::vector<std::string> copy;
  std::vector<std::string> delete_files;
  std::vector<std::string> delete_dirs;  // deepest first
  std::vector<std::string> conflicts;
  std::uint64_t same = 0;
};

std::string join_rel(std::string_view prefix, std::string_view name);
// Only "/" separates (a backslash or a colon is part of a name), empty and "." components inside
// are ignored; a root, a leading ".", any "..", a NUL or a component longer than a name can be
// fails with "路径不对：{}".
Result<std::filesystem::path> join_safe(const std::filesystem::path& base, std::string_view rel);
// A missing root is an empty tree; a root that is a link is followed, nothing below it is.
// Symbolic links and entries that are neither regular files nor directories go to `skipped` and
// are never opened; names that are not UTF-8 go to `not_utf8`.
Result<SyncTree> scan_tree(const std::filesystem::path& root);
SyncPlan diff_trees(const SyncTree& src, const SyncTree& dst, bool remove);
// One file, link or empty directory; a link is removed, never its target.
Result<void> remove_sync_path(const std::filesystem::path& path);

// ---- commands
// ---------------------------------------------------------------------------------------

struct SyncArgs {
  bool remove = false;
  bool dry_run = false;
  bool push = true;
  std::string local;   // as given
  std::string remote;  // without ":" and trailing "/"
};
Result<SyncArgs> parse_sync_args(const std::vector<std::string>& args);
Task<CmdResult> cmd_sync(fs::path dir, std::string peer, std::vector<std::string> args);
Task<CmdResult> cmd_send(fs::path dir, std::string peer, std::vector<std::string> args);

}  // namespace vqs
