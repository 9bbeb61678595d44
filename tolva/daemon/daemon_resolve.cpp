// Finding the rendezvous server's address: system and public resolvers, the last good one, retries.
#include "tolva/daemon/daemon_resolve.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolva/core/daemon_log.hpp"
#include "vq-net/node_discovery.hpp"
#include "vq-net/node_rendezvous.hpp"
#include "vq-net/replace_file.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string endpoint_text(const udp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

struct SystemAnswer {
  bool timed_out = false;
  std::vector<udp::endpoint> list;
};

// Where the lookup thread leaves its answer. The thread touches nothing of the run's: it may
// outlive the run (a system resolver that stalls cannot be interrupted).
struct LookupSlot {
  std::mutex mutex;
  bool done = false;
  std::vector<udp::endpoint> list;
};

asio::awaitable<SystemAnswer> ask_system(const std::string& server,
                                         std::chrono::milliseconds limit) {
  SystemAnswer answer;
  const auto colon = server.rfind(':');
  std::string host = server.substr(0, colon == std::string::npos ? server.size() : colon);
  const std::string port = colon == std::string::npos ? "" : server.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The lookup runs on a thread of its own; past the limit nobody waits for it. Its answer is
  // looked at every few milliseconds, so that no completion of the thread's ever reaches an
  // executor that may be gone.
  auto slot = std::make_shared<LookupSlot>();
  std::thread([slot, host, port] {
    asio::io_context io;
    udp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    std::vector<udp::endpoint> list;
    if (!ec) {
      for (const auto& entry : results) list.push_back(entry.endpoint());
    }
    std::lock_guard lock(slot->mutex);
    slot->list = std::move(list);
    slot->done = true;
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->done) {
        answer.list = slot->list;
        co_return answer;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      answer.timed_out = true;
      co_return answer;
    }
    tick.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                                     deadline - now));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

bool placeholder_address(const asio::ip::address& addr) {
  if (addr.is_v4()) return vq::net::fake_address(addr.to_v4());
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    return vq::net::fake_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  }
  return false;
}

std::optional<udp::endpoint> choose_system_address(const std::vector<udp::endpoint>& list) {
  for (const auto& ep : list) {
    if (ep.address().is_v4() && !placeholder_address(ep.address())) return ep;
  }
  for (const auto& ep : list) {
    if (!placeholder_address(ep.address())) return ep;
  }
  return std::nullopt;
}

std::chrono::seconds next_retry_delay(std::chrono::seconds delay, std::chrono::seconds max) {
  return std::min(delay * 2, max);
}

std::optional<udp::endpoint> read_last_server_address(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto addr = vq::net::parse_socket_addr(trim(text.str()));
  if (!addr || (addr->address().is_v4() && placeholder_address(addr->address()))) {
    return std::nullopt;
  }
  return addr;
}

void write_last_server_address(const fs::path& path, const udp::endpoint& addr) {
  if (read_last_server_address(path) == addr) return;
  // Through a sibling: written in place, a kill between truncating and writing left an empty
  // file and the fallback address was gone. A power loss may bring back the previous address,
  // which the next resolution corrects, so the directory is not synced.
  const vq::ReplaceOptions options{vq::TmpName::suffix, 0644, vq::Durability::crash};
  static_cast<void>(vq::replace_file(path, endpoint_text(addr), options));
}

asio::awaitable<std::optional<asio::ip::address_v4>> query_public_dns(
    std::string host, std::vector<udp::endpoint> resolvers, std::chrono::milliseconds wait) {
  co_return co_await vq::net::ask_public_dns(std::move(host), std::move(resolvers), wait);
}

asio::awaitable<udp::endpoint> resolve_server_address(
    std::string server, fs::path dir, ResolveTimings timings,
    std::function<void(const std::string&)> failed) {
  auto log = target_logger("tolva::daemon");
  const fs::path last_file = dir / "server.addr";
  std::chrono::seconds delay = timings.first_delay;
  for (;;) {
    SystemAnswer system = co_await ask_system(server, timings.system_limit);
    if (system.timed_out) {
      log->info("{}：系统 DNS 3 秒没回（多半是 IPv6 地址查询不回），直接问公共 DNS", server);
    }
    if (auto chosen = choose_system_address(system.list)) {
      write_last_server_address(last_file, *chosen);
      co_return *chosen;
    }

    std::string host = server;
    std::optional<std::uint16_t> port;
    if (auto split = vq::net::split_host_port(server)) {
      host = split->first;
      port = split->second;
    } else if (auto colon = server.rfind(':'); colon != std::string::npos) {
      host = server.substr(0, colon);
    }
    auto answer = co_await query_public_dns(host, vq::net::stun_resolvers(), timings.per_resolver);
    if (answer && port) {
      const udp::endpoint result(*answer, *port);
      if (!system.list.empty()) {
        log->info("{}：系统 DNS 给的是代理软件的假地址 {}，直接问公共 DNS 得到 {}", server,
                  endpoint_text(system.list.front()), endpoint_text(result));
      } else {
        log->info("{}：系统 DNS 没给出能用的地址，直接问公共 DNS 得到 {}", server,
                  endpoint_text(result));
      }
      write_last_server_address(last_file, result);
      co_return result;
    }
    if (auto last = read_last_server_address(last_file)) {
      log->warn("解析不了服务器 {}：先用上次解析到的 {}", server, endpoint_text(*last));
      co_return *last;
    }
    if (!system.list.empty()) {
      log->warn("服务器 {} 只解析到代理软件的假地址 {}：先用它（经代理转）", server,
                endpoint_text(system.list.front()));
      co_return system.list.front();
    }
    const std::string why = fmt::format("解析不了服务器 {}：{} 秒后再试", server, delay.count());
    log->warn("{}", why);
    if (failed) failed(why);
    asio::steady_timer pause(co_await asio::this_coro::executor, delay);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    delay = next_retry_delay(delay, timings.max_delay);
  }
}

asio::awaitable<void> start_session_when_resolved(std::string server, fs::path dir,
                                                  std::weak_ptr<vq::net::Node> node,
                                                  ResolveTimings timings) {
  const auto failed = [node](const std::string& why) {
    if (std::shared_ptr<vq::net::Node> live = node.lock()) live->server_ended(why);
  };
  const udp::endpoint addr =
      co_await resolve_server_address(std::move(server), std::move(dir), timings, failed);
  if (std::shared_ptr<vq::net::Node> live = node.lock()) {
    vq::net::start_server_session(live, addr);
  }
}

}  // namespace tolva
