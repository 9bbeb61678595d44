// The change watch: a "changes" request is held until a watched directory or file no longer
// matches the fingerprint the client sent, or until its time is up, and answered "changed".
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vq-fs/records.hpp"
#include "vq-fs/server.hpp"

namespace vq::fs {

inline constexpr std::size_t kWatchDirsMax = 64;
inline constexpr std::size_t kWatchPathsMax = 1024;
inline constexpr std::uint32_t kWatchWaitMaxMs = 60000;

// One pass over the watched pairs (already cut to their limits): the paths that differ, each in
// request order and spelt as the request gave it. Blocking.
resp::Changed check_changes(const ExportRoot& root, const req::Changes& watched);

// The waiting loop; every pass runs on `pool`. The only answer is "changed".
boost::asio::awaitable<FsResp> watch_changes(ExportRoot root, req::Changes request,
                                             boost::asio::any_io_executor pool);

}  // namespace vq::fs
