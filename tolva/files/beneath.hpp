// Walking a path beneath a directory: what the kernel reaches when a path below an offered
// directory is opened, so that a link or ".." cannot lead out of it.
#pragma once

#include <filesystem>

namespace tolva {

// Blocking. Whether `path`, opened through a descriptor of `dir`, stays inside `dir` all the way:
// no absolute link, no link and no ".." that leads above `dir`. `path` must begin with the
// components of `dir` ("." and empty components do not count), else false. `follow_last`: a
// final link is followed (and must stay inside too), as a listing does; otherwise it is taken
// as itself, as a transfer sends it. False as well when the object does not exist.
bool resolves_beneath(const std::filesystem::path& dir, const std::filesystem::path& path,
                      bool follow_last);

}  // namespace tolva
