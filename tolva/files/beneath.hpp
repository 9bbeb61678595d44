// Walking a path beneath a directory: what the kernel reaches when a path below an offered
// directory is opened, so that a link or ".." cannot lead out of it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tolva/files/files_io.hpp"

namespace tolva {

// A path opened beneath a directory, both held open. What is served from it is reached through
// these descriptors only, never through the path's name again: a link renamed into the path
// since it was opened changes nothing.
struct Beneath {
  std::shared_ptr<const UniqueFd> dir;  // the directory it may not leave
  std::string rel;                      // its path below `dir` as walked, "." for `dir` itself
  UniqueFd item;                        // O_PATH: the item, a final link as itself unless followed
};

// Blocking. `path` opened through a descriptor of `dir`, staying inside `dir` all the way: no
// absolute link, no link and no ".." that leads above `dir`. `path` must begin with the
// components of `dir` ("." and empty components do not count), else none. `follow_last`: a
// final link is followed (and must stay inside too), as a listing does; otherwise it is taken
// as itself, as a transfer sends it. None as well when the object does not exist.
std::optional<Beneath> open_beneath(const std::filesystem::path& dir,
                                    const std::filesystem::path& path, bool follow_last);

// Blocking. `rel` opened with `flags` through the directory open at `dir` without leaving it,
// following links that stay inside; an empty descriptor (errno set) when it cannot.
UniqueFd open_below(int dir, const std::string& rel, int flags);

}  // namespace tolva
