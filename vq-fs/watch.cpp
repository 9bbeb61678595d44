#include "vq-fs/watch.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vq-asio/blocking.hpp"
#include "vq-fs/fingerprint.hpp"
#include "vq-fs/log.hpp"

namespace vq::fs {

resp::Changed check_changes(const ExportRoot& root, const req::Changes& watched) {
  resp::Changed out;
  for (const WatchPair& pair : watched.dirs) {
    auto listed = list_export_dir(root, pair.path, std::nullopt);
    const auto* entries = std::get_if<std::vector<DirEntry>>(&listed);
    // A directory that cannot be listed has changed, every pass.
    if (entries == nullptr || dir_fingerprint(*entries) != pair.fp) out.dirs.push_back(pair.path);
  }
  for (const WatchPair& pair : watched.paths) {
    if (export_path_fingerprint(root, pair.path) != pair.fp) out.paths.push_back(pair.path);
  }
  return out;
}

boost::asio::awaitable<FsResp> watch_changes(ExportRoot root, req::Changes request,
                                             boost::asio::any_io_executor pool) {
  using Clock = std::chrono::steady_clock;
  if (request.dirs.size() > kWatchDirsMax) request.dirs.resize(kWatchDirsMax);
  if (request.paths.size() > kWatchPathsMax) request.paths.resize(kWatchPathsMax);
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(std::min(request.wait_ms, kWatchWaitMaxMs));
  auto watched = std::make_shared<const req::Changes>(std::move(request));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    std::optional<resp::Changed> found;
    try {
      auto pass = [export_root = root, watched] { return check_changes(export_root, *watched); };
      found.emplace(co_await aio::run_blocking(pool, std::move(pass)));
    } catch (const std::exception& e) {
      // A pass that did not finish found nothing; the wait goes on.
      fs_log("vq_fs::server")->debug("目录映射：检查变化失败 {}", e.what());
    }
    const bool changed = found && (!found->dirs.empty() || !found->paths.empty());
    const auto now = Clock::now();
    if (changed || now >= deadline) {
      if (!changed) found.emplace();
      co_return FsResp{std::move(*found)};
    }
    timer.expires_after(std::min<Clock::duration>(std::chrono::seconds(1), deadline - now));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace vq::fs
