// Drives the mounting side's operations against a real daemon: every request goes through the
// daemon's control request `fs` (one control connection per request, as the daemon opens one
// peer stream per request), counted by a wrapper around the transport. Prints one JSON line.
//
// vq_fs_drive SOCK PEER EXPORT MAX_WAIT_S ATTEMPT_S write LOCAL REMOTE
//                                                   read REMOTE OFFSET LEN LOCAL
//                                                   list REMOTE
//                                                   stat REMOTE
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "vq-fs/client.hpp"
#include "vq-net/msg.hpp"

namespace asio = boost::asio;
using namespace vq::fs;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Numbers the transport wrapper in main fills while a command runs, printed at the end as
// requests, peak and waves. If requests A and B start together and C starts after both have ended,
// waves becomes [2, 1], peak 2 and requests 3: a request that finds none in flight opens a new
// entry, the others raise the last one.
struct Counted {
  std::mutex m;
  std::vector<int> waves;  // requests started between two moments with none in flight
  std::atomic<int> requests{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
};

// Connects, sends the JSON ask, reads the daemon's answer, then hands the same socket to fs_call.
// The arguments are taken by value so that the coroutine's frame owns them across its suspensions.
// The socket is a local, so every way out, failures included, closes the connection.
asio::awaitable<vq::Result<FsCallReply>> over_control(std::string sock, std::string peer,
                                                      std::string path, FsReq request,
                                                      FsData data) {
  Socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.connect(asio::local::stream_protocol::endpoint(sock), ec);
  if (ec) co_return vq::Error::io(vq::IoKind::other, "连不上控制口：" + ec.message());
  const std::string ask = nlohmann::json{{"op", "fs"}, {"peer", peer}, {"path", path}}.dump();
  vq::Result<void> w = co_await vq::msg::write_msg_body(s, ask);
  if (!w) co_return w.error();
  vq::Result<std::optional<std::string>> answer = co_await vq::msg::read_msg_body(s, 65536);
  if (!answer) co_return answer.error();
  // A failed read was passed on as it came; a read that succeeded but holds no body becomes
  // unexpected_eof.
  if (!*answer) co_return vq::Error::io(vq::IoKind::unexpected_eof, "控制口没回");
  // With exceptions turned off, text that is not JSON gives a discarded value, for which
  // is_object() is false. That test must come before value(), which throws on anything but an
  // object. An answer without "ok" counts as a refusal.
  const auto value = nlohmann::json::parse(**answer, nullptr, false);
  if (!value.is_object() || value.value("ok", false) != true) {
    co_return vq::Error::io(vq::IoKind::other, "控制口拒绝：" + **answer);
  }
  co_return co_await fs_call(s, request, data);
}

}  // namespace

// Gives 2 for too few arguments. An operation that fails still ends in 0, its number printed under
// "errno", so a caller has to look at the JSON and not at the exit status.
int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: vq_fs_drive SOCK PEER EXPORT MAX_WAIT_S ATTEMPT_S CMD ...\n");
    return 2;
  }
  const std::string sock = argv[1], peer = argv[2], path = argv[3];
  // The log goes to stderr, which leaves stdout to the JSON line.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("drive"));
  asio::io_context io;
  FsCtx ctx;
  ctx.opts.max_wait = std::chrono::seconds(std::stoi(argv[4]));
  ctx.opts.attempt_timeout = std::chrono::seconds(std::stoi(argv[5]));
  Counted counted;
  ctx.transport = [&](const FsReq& r, const FsData& d) -> asio::awaitable<vq::Result<FsCallReply>> {
    ++counted.requests;
    {
      std::lock_guard lk(counted.m);
      // The idle test has to come before in_flight is raised below: a request that already counted
      // itself would never find the counter at 0, and all requests would land in the first wave.
      if (counted.in_flight == 0 || counted.waves.empty()) counted.waves.push_back(0);
      ++counted.waves.back();
    }
    const int now = ++counted.in_flight;
    // Raises peak to now unless it is already as high. A failed exchange reloads p with the
    // current peak, so the loop ends either by storing now or by meeting a value that is at least
    // as large.
    for (int p = counted.peak; now > p && !counted.peak.compare_exchange_weak(p, now);) {
    }
    vq::Result<FsCallReply> got = co_await over_control(sock, peer, path, r, d);
    --counted.in_flight;
    co_return got;
  };
  const std::string cmd = argv[6];
  nlohmann::json out;
  auto work = [&]() -> asio::awaitable<void> {
    if (cmd == "write") {
      std::ifstream in(argv[7], std::ios::binary);
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
          std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      OpenArgs make;
      make.may_create = true;
      make.write = true;
      std::string remote = argv[8];
      FsResult<Opened> opened = co_await open_or_create(ctx, remote, make);
      // Alternative 0 of the result holds the value, alternative 1 the error number.
      if (opened.index() == 1) {
        out["errno"] = std::get<1>(opened);
        co_return;
      }
      // Built from argv again, so the write names the path as given whatever open_or_create did
      // with remote.
      std::string again = argv[8];
      FsResult<std::uint64_t> n =
          co_await write_range(ctx, std::move(again), 0, bytes, false, false);
      if (n.index() == 1) {
        out["errno"] = std::get<1>(n);
      } else {
        out["n"] = std::get<0>(n);
      }
    } else if (cmd == "read") {
      std::string remote = argv[7];
      FsResult<std::vector<std::uint8_t>> got =
          co_await read_range(ctx, std::move(remote), std::stoull(argv[8]), std::stoull(argv[9]));
      if (got.index() == 1) {
        out["errno"] = std::get<1>(got);
        co_return;
      }
      const auto& bytes = std::get<0>(got);
      std::ofstream(argv[10], std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      out["len"] = bytes.size();
    } else if (cmd == "list") {
      std::string remote = argv[7];
      FsResult<std::vector<DirEntry>> got = co_await list_directory(ctx, std::move(remote));
      if (got.index() == 1) {
        out["errno"] = std::get<1>(got);
        co_return;
      }
      const auto& entries = std::get<0>(got);
      std::vector<std::string> names;
      for (const DirEntry& e : entries) names.push_back(e.name);
      out["count"] = names.size();
      out["sorted"] = std::is_sorted(names.begin(), names.end());
      // Compares neighbours, so it proves there are no duplicates just when "sorted" is true as
      // well: a, b, a would give unique true and sorted false.
      out["unique"] = std::adjacent_find(names.begin(), names.end()) == names.end();
      out["first"] = names.empty() ? "" : names.front();
    } else if (cmd == "stat") {
      std::string remote = argv[7];
      std::variant<Attr, std::int32_t> got = co_await stat_path(ctx, std::move(remote));
      if (got.index() == 1) {
        out["errno"] = std::get<1>(got);
      } else {
        out["size"] = std::get<0>(got).size;
      }
    }
  };
  auto done = asio::co_spawn(io, work(), asio::use_future);
  // Returns once no work is left, so the counters read below are final.
  io.run();
  // Rethrows an exception that escaped work, in which case no JSON line is printed.
  done.get();
  out["requests"] = counted.requests.load();
  out["peak"] = counted.peak.load();
  out["waves"] = counted.waves;
  std::cout << out.dump() << std::endl;
  return 0;
}
