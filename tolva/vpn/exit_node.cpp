// The exit session: the stack behind the peer's packets, its flows and their end.
#include "tolva/vpn/exit_node.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/vpn/exit_stack.hpp"
#include "tolva/vpn/vpn_pump.hpp"
#include "vq-asio/cloexec.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::udp;

// ---- flows -------------------------------------------------------------------------------------

namespace {

using namespace vq::aio::race_operators;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTcpCopy = 8192;
constexpr std::size_t kRefusedDrain = 2048;
constexpr std::size_t kUdpRelay = 65536;
constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kRefusedLimit{1};
constexpr std::chrono::seconds kUdpIdle{60};
constexpr std::chrono::seconds kDnsWindDown{6};

std::shared_ptr<spdlog::logger> exit_log() { return target_logger("tolva::exit"); }

std::string endpoint_text(const FlowKey& key) {
  return fmt::format("{}:{}", address_v4(key.dst).to_string(), key.dport);
}

asio::awaitable<void> drain_once(StackTcp& tcp) {
  std::vector<std::uint8_t> buf(kRefusedDrain);
  vq::Result<std::size_t> n = co_await tcp.read_some(buf);
  if (n) tcp.consumed(*n);
}

// A flow that is not forwarded: one short read, then an orderly end.
asio::awaitable<void> close_refused_tcp(StackTcp& tcp) {
  co_await (drain_once(tcp) || vq::aio::sleep_for(kRefusedLimit));
  tcp.shutdown_send();
}

asio::awaitable<bool> read_exact(StackTcp& tcp, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    vq::Result<std::size_t> n = co_await tcp.read_some(out);
    if (!n || *n == 0) co_return false;
    tcp.consumed(*n);
    out = out.subspan(*n);
  }
  co_return true;
}

// One lookup under the session's limit; none when the limit is reached or the query is bad.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> limited_answer(
    std::vector<std::uint8_t> query, ExitCounters& counters, const DnsBackends& dns) {
  struct InFlight {
    std::atomic<int>& n;
    ~InFlight() { --n; }
  };
  if (++counters.lookups > kExitMaxLookups) {
    --counters.lookups;
    co_return std::nullopt;
  }
  InFlight held{counters.lookups};
  co_return co_await answer_dns_query(std::move(query), dns);
}

asio::awaitable<void> dns_over_tcp(StackTcp& tcp, ExitCounters& counters, const DnsBackends& dns) {
  for (;;) {
    std::array<std::uint8_t, 2> len{};
    if (!co_await read_exact(tcp, len)) co_return;
    std::vector<std::uint8_t> query((std::size_t{len[0]} << 8) | len[1]);
    if (!co_await read_exact(tcp, query)) co_return;
    std::optional<std::vector<std::uint8_t>> answer =
        co_await limited_answer(std::move(query), counters, dns);
    if (!answer || answer->size() > 0xFFFF) co_return;
    std::vector<std::uint8_t> framed(2 + answer->size());
    framed[0] = static_cast<std::uint8_t>(answer->size() >> 8);
    framed[1] = static_cast<std::uint8_t>(answer->size());
    std::copy(answer->begin(), answer->end(), framed.begin() + 2);
    if (!co_await tcp.write_all(framed)) co_return;
  }
}

// Stack → socket; the stack's end of sending ends the socket's.
asio::awaitable<void> tcp_up(StackTcp& from, tcp::socket& to) {
  std::vector<std::uint8_t> buf(kTcpCopy);
  for (;;) {
    vq::Result<std::size_t> n = co_await from.read_some(buf);
    if (!n) break;
    if (*n == 0) {
      boost::system::error_code ec;
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    auto [ec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), *n),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // The window opens only for what the socket took.
    from.consumed(*n);
  }
  boost::system::error_code ignored;
  to.close(ignored);
}

asio::awaitable<void> tcp_down(tcp::socket& from, StackTcp& to) {
  std::vector<std::uint8_t> buf(kTcpCopy);
  for (;;) {
    auto [ec, n] =
        co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      to.shutdown_send();
      co_return;
    }
    if (ec) break;
    if (!co_await to.write_all(std::span(buf.data(), n))) break;
  }
  to.abort();
  boost::system::error_code ignored;
  from.close(ignored);
}

asio::awaitable<void> exit_tcp_flow(StackTcp& stack_tcp, const FlowKey& key, const address_v4& own,
                                    ExitCounters& counters, const DnsBackends& dns) {
  const ExitDecision decision = exit_policy(address_v4(key.dst), key.dport, own);
  const std::string dest = endpoint_text(key);
  if (decision.verdict == ExitVerdict::refuse) {
    ++counters.refused;
    exit_log()->debug("出口：不连 {}（{}）", dest, decision.reason);
    co_await close_refused_tcp(stack_tcp);
    co_return;
  }
  if (decision.verdict == ExitVerdict::dns) {
    ++counters.dns;
    co_await dns_over_tcp(stack_tcp, counters, dns);
    co_return;
  }
  ++counters.tcp;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  asio::steady_timer limit(ex, kConnectLimit);
  const tcp::endpoint to(address_v4(key.dst), key.dport);
  boost::system::error_code open_ec;
  sock.open(to.protocol(), open_ec);
  vq::aio::close_on_exec(sock);
  auto got = co_await (sock.async_connect(to, asio::as_tuple(asio::use_awaitable)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1) {
    ++counters.failed;
    exit_log()->debug("出口：连 {} 超时", dest);
    co_await close_refused_tcp(stack_tcp);
    co_return;
  }
  if (auto [ec] = std::get<0>(got); ec) {
    ++counters.failed;
    exit_log()->debug("出口：连 {} 不行：{}", dest, ec.message());
    co_await close_refused_tcp(stack_tcp);
    co_return;
  }
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_await (tcp_up(stack_tcp, sock) && tcp_down(sock, stack_tcp));
}

struct Activity {
  Clock::time_point last = Clock::now();
  void touch() { last = Clock::now(); }
};

// Ends once neither direction moved for kUdpIdle.
asio::awaitable<void> udp_idle(const Activity& activity) {
  for (;;) {
    const Clock::duration left = activity.last + kUdpIdle - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    co_await vq::aio::sleep_for(left);
  }
}

asio::awaitable<void> udp_up(StackUdp& from, udp::socket& to, Activity& activity) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> d = co_await from.receive();
    if (!d) co_return;
    activity.touch();
    boost::system::error_code ignored;
    to.send(asio::buffer(*d), 0, ignored);
  }
}

asio::awaitable<void> udp_down(udp::socket& from, StackUdp& to, Activity& activity) {
  std::vector<std::uint8_t> buf(kUdpRelay);
  for (;;) {
    auto [ec, n] =
        co_await from.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    activity.touch();
    if (n > kExitUdpMax) continue;
    to.send(std::span(buf.data(), n));
  }
}

// Holds what it uses: a reply still finishing its lookup may outlive its flow.
asio::awaitable<void> dns_udp_reply(std::shared_ptr<StackUdp> udp, std::vector<std::uint8_t> query,
                                    std::shared_ptr<ExitCounters> counters,
                                    std::shared_ptr<const DnsBackends> dns) {
  std::optional<std::vector<std::uint8_t>> answer = co_await limited_answer(query, *counters, *dns);
  if (!answer) co_return;
  if (answer->size() > kExitUdpMax) {
    answer = dns_truncated_reply(query);
    if (!answer) co_return;
  }
  // Sends are whole datagrams under the stack's lock: the replies do not mix.
  udp->send(*answer);
}

asio::awaitable<void> dns_udp_reads(std::shared_ptr<StackUdp> udp,
                                    std::shared_ptr<ExitCounters> counters,
                                    std::shared_ptr<const DnsBackends> dns,
                                    std::vector<vq::aio::Task<>>& replies, Activity& activity) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<std::vector<std::uint8_t>> d = co_await udp->receive();
    if (!d || d->empty()) co_return;
    activity.touch();
    ++counters->dns;
    if (d->size() > 4096) d->resize(4096);
    std::erase_if(replies, [](const vq::aio::Task<>& t) { return t.finished(); });
    replies.push_back(vq::aio::Task<>::spawn(ex, dns_udp_reply(udp, std::move(*d), counters, dns)));
  }
}

asio::awaitable<void> wait_replies(std::vector<vq::aio::Task<>>& replies) {
  for (const vq::aio::Task<>& t : replies) co_await t.join();
}

asio::awaitable<void> exit_udp_flow(std::shared_ptr<StackUdp> stack_udp, const FlowKey& key,
                                    const address_v4& own,
                                    std::shared_ptr<ExitCounters> counters_held,
                                    std::shared_ptr<const DnsBackends> dns) {
  ExitCounters& counters = *counters_held;
  const ExitDecision decision = exit_policy(address_v4(key.dst), key.dport, own);
  if (decision.verdict == ExitVerdict::refuse) {
    ++counters.refused;
    exit_log()->debug("出口：不转 UDP {}（{}）", endpoint_text(key), decision.reason);
    co_return;
  }
  Activity activity;
  if (decision.verdict == ExitVerdict::dns) {
    std::vector<vq::aio::Task<>> replies;
    co_await (dns_udp_reads(stack_udp, counters_held, dns, replies, activity) ||
              udp_idle(activity));
    co_await (wait_replies(replies) || vq::aio::sleep_for(kDnsWindDown));
    co_return;
  }
  ++counters.udp;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  vq::aio::close_on_exec(sock);
  if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return;
  sock.connect(udp::endpoint(address_v4(key.dst), key.dport), ec);
  if (ec) {
    ++counters.failed;
    co_return;
  }
  co_await (udp_up(*stack_udp, sock, activity) || udp_down(sock, *stack_udp, activity) ||
            udp_idle(activity));
}

asio::awaitable<void> run_flow(std::shared_ptr<ExitStack> stack, StackFlow flow, address_v4 own,
                               std::shared_ptr<ExitCounters> counters,
                               std::shared_ptr<const DnsBackends> dns) {
  // Cancelled or not, the flow's pair starts cooling down when it is over.
  struct Ended {
    std::shared_ptr<ExitStack> stack;
    StackFlow flow;
    ~Ended() { stack->flow_ended(flow); }
  } ended{stack, flow};
  if (flow.tcp) {
    co_await exit_tcp_flow(*flow.tcp, flow.key, own, *counters, *dns);
  } else if (flow.udp) {
    co_await exit_udp_flow(flow.udp, flow.key, own, counters, dns);
  }
}

asio::awaitable<void> stack_input(vq::net::ChannelSubscription& packets, ExitStack& stack) {
  std::vector<std::vector<std::uint8_t>> batch;
  for (;;) {
    batch.clear();
    if (!co_await packets.receive_all(batch)) co_return;
    for (std::vector<std::uint8_t>& packet : batch) {
      if (packet.empty() || packet.size() > kVpnMaxPacket) continue;
      stack.input(packet);
    }
  }
}

asio::awaitable<void> accept_flows(std::shared_ptr<ExitStack> stack, address_v4 own,
                                   std::shared_ptr<ExitCounters> counters,
                                   std::shared_ptr<const DnsBackends> dns,
                                   std::vector<vq::aio::Task<>>& flows) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<StackFlow> flow = co_await stack->accept();
    if (!flow) co_return;
    std::erase_if(flows, [](const vq::aio::Task<>& t) { return t.finished(); });
    flows.push_back(
        vq::aio::Task<>::spawn(ex, run_flow(stack, std::move(*flow), own, counters, dns)));
  }
}

asio::awaitable<void> until_conn_closed(vq::net::Connection conn) { co_await conn.closed(); }

}  // namespace

namespace {

// The stack's packets on their way to the connection: queued from any thread and sent from the
// executor a run at a time, with one hop per run rather than per packet.
class ExitOutbox : public std::enable_shared_from_this<ExitOutbox> {
 public:
  // Packets waiting beyond this are dropped, as a full link would.
  static constexpr std::size_t kCapacity = 1024;
  // Datagrams queued on the connection before its flush gets a turn.
  static constexpr std::size_t kRun = 64;

  ExitOutbox(asio::any_io_executor ex, std::weak_ptr<vq::net::PeerConn> conn)
      : ex_(std::move(ex)), conn_(std::move(conn)) {}

  void put(std::vector<std::uint8_t> packet) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= kCapacity) return;
      waiting_.push_back(std::move(packet));
      if (posted_) return;
      posted_ = true;
    }
    asio::post(ex_, [self = shared_from_this()] { self->send_run(); });
  }

 private:
  void send_run() {
    {
      std::lock_guard lock(mutex_);
      const std::size_t n = std::min(kRun, waiting_.size());
      run_.assign(std::make_move_iterator(waiting_.begin()),
                  std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(n)));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (std::shared_ptr<vq::net::PeerConn> held = conn_.lock()) {
      for (const std::vector<std::uint8_t>& packet : run_) {
        held->send_typed_datagram(kVpnDatagramKind, packet);
      }
    }
    run_.clear();
    {
      std::lock_guard lock(mutex_);
      posted_ = !waiting_.empty();
      if (!posted_) return;
    }
    // Queued behind the flush that this run asked for.
    asio::post(ex_, [self = shared_from_this()] { self->send_run(); });
  }

  const asio::any_io_executor ex_;
  const std::weak_ptr<vq::net::PeerConn> conn_;
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> waiting_;
  bool posted_ = false;
  std::vector<std::vector<std::uint8_t>> run_;  // the executor only
};

}  // namespace

std::function<void(std::vector<std::uint8_t>)> exit_packet_sink(
    const asio::any_io_executor& ex, const std::shared_ptr<vq::net::PeerConn>& conn) {
  auto outbox = std::make_shared<ExitOutbox>(ex, conn);
  return [outbox](std::vector<std::uint8_t> packet) { outbox->put(std::move(packet)); };
}

asio::awaitable<void> run_exit_session(std::shared_ptr<vq::net::PeerConn> conn, std::string peer,
                                       address_v4 own, vq::net::Stream& stream,
                                       std::shared_ptr<ExitStack> stack,
                                       std::shared_ptr<vq::net::ChannelSubscription> packets,
                                       DnsBackends dns_backends) {
  struct EndOnExit {
    vq::net::ChannelSubscription& packets;
    ~EndOnExit() { packets.end(); }
  } end_on_exit{*packets};
  auto counters = std::make_shared<ExitCounters>();
  auto dns = std::make_shared<const DnsBackends>(std::move(dns_backends));
  std::vector<vq::aio::Task<>> flows;
  co_await (stack_input(*packets, *stack) || accept_flows(stack, own, counters, dns, flows) ||
            watch_stream_end(stream, 0) || until_conn_closed(conn->main()));
  exit_log()->info(
      "[{}] 出口停了：转过 TCP {} 条、UDP {} 个会话、答 DNS {} 次，不让连的 {}、连不上的 {}", peer,
      counters->tcp.load(), counters->udp.load(), counters->dns.load(), counters->refused.load(),
      counters->failed.load());
  flows.clear();
  stack->close();
}

// ---- the exit request --------------------------------------------------------------------------

asio::awaitable<vq::Result<void>> serve_exit_request(PeerRequest& r, address_v4 server,
                                                     address_v4 client) {
  const vq::msg::PeerInfo& info = r.conn->peer();
  const std::string peer = info.id;
  exit_log()->info("[{}]（{}）经本机上网：本机当出口（{} ↔ {}）", peer, info.name,
                   server.to_string(), client.to_string());
  // Subscribed before the answer, so that the peer's first packets are not lost.
  std::shared_ptr<vq::net::ChannelSubscription> packets =
      r.conn->subscribe_channel(kVpnDatagramKind);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  vq::Result<std::shared_ptr<ExitStack>> stack =
      open_exit_stack(ex, client.to_uint(), exit_packet_sink(ex, r.conn));
  if (!stack) {
    packets->end();
    co_return co_await refuse_in_service(r.stream, stack.error().text());
  }
  const std::string answer = fmt::format("{}（出口）", effective_name(*r.config));
  if (vq::Result<void> w = co_await write_resp(r.stream, true, answer); !w) {
    packets->end();
    (*stack)->close();
    co_return w;
  }
  DnsBackends dns = system_dns_backends(peer_blocking_pool(r.ctx));
  co_await run_exit_session(r.conn, peer, server, r.stream, *stack, packets, std::move(dns));
  co_return vq::Result<void>{};
}

}  // namespace tolva
