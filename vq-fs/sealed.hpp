// A directory that no peer's request may reach: the daemon's own data. Judged on what a path
// really opens, so that a link, a second mount of `/` or a walk from an export cannot get round it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vq::fs {

// Where an object lies against the sealed directory: it is the sealed one (self), lies below it
// (inside), holds it (above), or none of these.
enum class SealedReach { apart, self, inside, above };

class SealedDir {
 public:
  // Seals nothing.
  SealedDir() = default;

  // Blocking. The directory that `path` names now, links followed; seals nothing when there is
  // none.
  static std::shared_ptr<const SealedDir> open(const std::string& path);

  bool empty() const { return chain_.empty(); }
  // Canonical, for messages.
  const std::string& path() const { return path_; }

  // What `st` describes is the sealed directory itself.
  bool is_sealed(const struct stat& st) const;
  // ... is one of the directories above it, up to "/".
  bool is_above(const struct stat& st) const;

  // Blocking. Whether the directory open at `dir` is the sealed one or lies below it, walked up
  // through "..". Device and inode of each directory on the way decide, not names: another mount
  // of the same tree is the same tree.
  bool holds_dir(int dir) const;
  // Blocking. The same for an object of any kind open at `fd` (O_PATH too): a directory as
  // above, anything else by the directory it was opened in. One that cannot be placed counts as
  // inside.
  bool holds(int fd) const;

  // Blocking. Where the object at the absolute `path` lies: links on the way followed, and the
  // last one too with `follow_last`. A path that does not exist yet is judged by the deepest
  // directory on it that does, where whatever is made would go.
  SealedReach reach(const std::string& path, bool follow_last) const;

 private:
  std::string path_;
  // Device and inode of the directory, then of each directory above it up to "/".
  std::vector<std::pair<dev_t, ino_t>> chain_;
};

}  // namespace vq::fs
