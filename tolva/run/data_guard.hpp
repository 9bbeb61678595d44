// The daemon's own data directory as peer services keep out of it: the refusals of requests that
// would reach it, judged on what the paths really open.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-fs/sealed.hpp"
#include "vq-net/error.hpp"

namespace tolva {

using DataGuard = std::shared_ptr<const vq::fs::SealedDir>;

// What a refusal says: the path as the request named it, and how it lies against the directory.
std::string data_dir_refusal(const std::filesystem::path& path, vq::fs::SealedReach reach);

// Blocking. Why a peer may not read, list or write at `path` (links followed, the last one too
// with `follow_last`): it is the data directory or lies in it. With `above_too` also when it
// holds the data directory, as a removal would take it along. None when it may; a null guard
// refuses nothing.
std::optional<std::string> data_dir_refused(const DataGuard& guard,
                                            const std::filesystem::path& path, bool follow_last,
                                            bool above_too = false);
// Blocking. The refusal of removing `path`: data_dir_refused with `above_too`, and for a tree
// also when the data directory turns up anywhere in it, as another mount of it would hold it.
std::optional<std::string> data_dir_refused_removal(const DataGuard& guard,
                                                    const std::filesystem::path& path);
// Blocking. The same for the object open at `fd`, announced as `path`.
std::optional<std::string> data_dir_refused_fd(const DataGuard& guard,
                                               const std::filesystem::path& path, int fd);

// Blocking. The refusal for the first of the clipboard's `paths` (as a peer names files to put
// there) that is the data directory or lies in it, links followed; none when there is none.
std::optional<std::string> data_dir_refused_any(const DataGuard& guard,
                                                const std::vector<std::string>& paths);

// For a transfer's walk: true for the data directory, which is left out with all below it.
std::function<bool(const struct stat&)> data_dir_left_out(const DataGuard& guard);
// For a receiver: fails with the refusal for a target in the data directory.
std::function<vq::Result<void>(const std::filesystem::path&)> data_dir_write_check(
    const DataGuard& guard);

}  // namespace tolva
