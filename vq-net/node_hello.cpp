// The Hello exchange and peer identification.
#include "vq-net/node_hello.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/node.hpp"
#include "vq-net/path_proto.hpp"
#include "vq-net/sock_paths.hpp"
#include "vq-net/text.hpp"

namespace vq::net {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> hello_writer(Connection conn, msg::Hello hello) {
  auto stream = co_await conn.open_uni();
  if (!stream) co_return;
  // The frame goes out whole; a failure only means the peer sees no Hello.
  if (co_await msg::write_msg(*stream, hello)) stream->finish();
}

// The body of the stream's first frame; none when the stream ends or fails before it.
asio::awaitable<std::optional<std::string>> first_body(Stream& stream) {
  Result<std::optional<std::string>> body =
      co_await msg::read_msg_body(stream, msg::kDefaultMaxBody);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

bool trimmed_empty(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

void send_hello(Node& node, const Connection& conn) {
  msg::Hello hello;
  hello.t = std::string(msg::hello_marker);
  hello.id = node.id_or_saved().value_or("");
  hello.name = node.settings().name;
  hello.macs = node.local_macs();
  asio::co_spawn(conn.get_executor(), hello_writer(conn, std::move(hello)),
                 vq::aio::LogFailure("问候的发送"));
}

void clean_hello(msg::Hello& hello) {
  hello.id = clean_claimed_text(hello.id, kHelloIdMax);
  hello.name = clean_claimed_text(hello.name, kHelloNameMax);
}

namespace {

// The Hello, counting the peer's streams whose first frame it has read.
asio::awaitable<std::optional<msg::Hello>> read_hello_counted(Connection conn,
                                                              std::shared_ptr<std::uint64_t> read,
                                                              std::shared_ptr<SockPaths> paths) {
  for (;;) {
    auto stream = co_await conn.accept_uni();
    if (!stream) co_return std::nullopt;
    std::optional<std::string> body = co_await first_body(*stream);
    ++*read;
    if (!body) co_return std::nullopt;
    // The peer's path records stream may come first: it goes to the path table and the Hello
    // is the next stream.
    if (auto path = rec::from_json<msg::PathMsg>(*body);
        path && std::holds_alternative<msg::path::Open>(*path)) {
      if (paths) paths->offer_record_stream(conn, std::move(*stream));
      continue;
    }
    auto hello = rec::from_json<msg::Hello>(*body);
    if (!hello || !msg::accept_hello(*hello)) co_return std::nullopt;
    clean_hello(*hello);
    co_return std::move(*hello);
  }
}

// Ends at the deadline unless the peer's Hello came by then: what reached the socket in time is
// read first, however far behind a busy loop is, and a stream that has begun to arrive is read to
// its end, within one more limit.
asio::awaitable<void> hello_deadline(Connection conn, std::shared_ptr<std::uint64_t> read,
                                     Clock::time_point deadline, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await conn.read_arrived_before(deadline);
  while (conn.peer_uni_streams() > *read && Clock::now() < deadline + limit) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<std::optional<msg::Hello>> await_hello(Connection conn,
                                                       std::chrono::milliseconds limit,
                                                       std::shared_ptr<SockPaths> paths) {
  using namespace vq::aio::race_operators;
  auto read = std::make_shared<std::uint64_t>(0);
  const Clock::time_point deadline = Clock::now() + limit;
  auto first = co_await (read_hello_counted(conn, read, std::move(paths)) ||
                         hello_deadline(conn, read, deadline, limit));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

Result<Identified> identify_peer(Node& node, std::string_view fp,
                                 const std::optional<msg::Hello>& hello) {
  if (auto known = node.memory().known_peer(fp)) {
    const auto& [device_id, record] = *known;
    if (hello && !hello->id.empty() && hello->id != device_id) {
      spdlog::warn("直连的设备自称 {}，指纹是认识的 {}（{}）：按 {} 算", hello->id, device_id,
                   record.name, device_id);
    }
    return Identified{msg::PeerInfo{device_id, record.name, std::string(fp), {}}, std::nullopt};
  }
  if (!hello) {
    return Error::msg("对方不是在线时认识过的设备，也没自我介绍（tolva 版本太旧？）");
  }
  if (!hello->id.empty()) {
    if (auto claimed = node.memory().known(hello->id)) {
      return Error::msg("对方自称 " + hello->id + "（" + claimed->name +
                        "），但证书指纹跟在线时认识的不一样：可能是冒充的，不认（真是它换了机器，先"
                        "经服务器连一次）");
    }
  }
  const std::string name = trimmed_empty(hello->name) ? "?" : hello->name;
  std::optional<std::string> claimed;
  if (!hello->id.empty()) claimed = hello->id;
  return Identified{msg::PeerInfo{"fp:" + std::string(fp), name, std::string(fp), {}},
                    std::move(claimed)};
}

void note_peer_macs(Node& node, std::string_view peer_id, const msg::Hello& hello,
                    const udp::endpoint& addr) {
  std::vector<std::string> macs;
  for (const auto& text : hello.macs) {
    if (auto mac = msg::parse_mac(text)) macs.push_back(msg::format_mac(*mac));
  }
  if (macs.empty()) return;
  node.memory().remember_macs(std::string(peer_id), std::move(macs),
                              canonical_addr(addr).address().to_string(), hello.name);
}

std::string claims_suffix(const std::optional<std::string>& claimed) {
  if (!claimed) return "";
  return "，自称 " + *claimed + "、没经服务器核实";
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& u : kUnits) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    if (u.digits > 0) {
      std::string frac = std::to_string(ns % u.size);
      frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

}  // namespace vq::net
