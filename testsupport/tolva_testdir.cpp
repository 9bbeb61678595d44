// tolva-testdir: the directory (rendezvous) server and relay that the end-to-end tests run nodes
// against. A test fixture: one process, state in memory, loopback only.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "testsupport/relay_rules.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_rendezvous.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/sock_tables.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using tcp = asio::ip::tcp;
using vq::net::Connection;
using vq::net::Endpoint;
using vq::net::Stream;
using vq::net::VqSocket;
using vq::testsupport::Clock;
using vq::testsupport::RelayOut;
using vq::testsupport::RelayPeer;
using vq::testsupport::RelayRules;
using vq::testsupport::udp;

// Handed to server_config in main as the protocol name of the directory's QUIC endpoint.
constexpr std::string_view kDirAlpn = "tolva-dir/1";
// Capacity of one device's queue of outgoing messages. Once that many wait, send() drops the next
// one with a warning instead of blocking.
constexpr std::size_t kDownQueue = 256;
// Largest message taken from a TCP relay link. The two length bytes could announce up to 65535, so
// serve_link checks against this before reading into a buffer of exactly this size.
constexpr std::size_t kMaxLinkFrame = 4096;

// The parsed command line. An empty optional means that the option was not given, which is not the
// same as given with an empty value.
struct Args {
  std::string dir;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> relay_udp;
  std::optional<tcp::endpoint> relay_tcp;
  // On its own this also turns grants on, even when no TCP relay listens in this process.
  std::optional<std::string> relay_tcp_grant;  // the grant's tcp text, when not relay_tcp's
  std::string relay_name = "testrelay";
  // Unset means the default order of relay_order(). A set but empty list, as from `--relay-order
  // ,`, is sent as it is.
  std::optional<std::vector<std::string>> relay_order;
  // In seconds, added to the wall clock when a dial is granted, so it counts from each dial and
  // not from the start of the server.
  std::uint64_t token_ttl = 3600;
  std::optional<std::string> latest;
  std::optional<std::string> reject;
  bool hold_dials = false;  // leave every dial request unanswered
};

int usage() {
  std::cerr
      << "usage: tolva-testdir --dir CERT_DIR --port UDP_PORT [--relay-udp PORT]\n"
         "         [--relay-tcp IP:PORT] [--relay-tcp-grant TEXT] [--relay-name NAME]\n"
         "         [--relay-order A,B,...] [--token-ttl SECS] [--latest VERSION] [--reject WHY]\n"
         "         [--hold-dials]\n"
         "  Prints the server's certificate fingerprint as the first line of standard output.\n"
         "  --relay-tcp-grant: the tcp text of every grant instead of the --relay-tcp address,\n"
         "    e.g. PROXY_IP:PORT/RELAY_HOST to reach the relay through an HTTP CONNECT proxy.\n"
         "  --hold-dials: never answer a dial request, so that dials stay pending.\n";
  return 2;
}

// Empty pieces are skipped: "a,,b" gives {"a", "b"}, and "" or "," gives an empty list.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // For the last piece comma is npos, so the count is huge and substr cuts it at the end of the
    // text.
    std::string piece = text.substr(start, comma - start);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Plain decimal digits only: signs, spaces and the empty string are refused, leading zeros are
// accepted ("007" is 7). `max` itself is still allowed.
std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t max) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64 (about 1.8e19), so the
  // sum below cannot wrap before it is compared with `max`.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Returns nullopt for an unknown option, a missing value, a bad number or address, or when --dir
// or --port is absent; main then prints the usage. When an option is repeated, the last one wins.
std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The one option without a value. It has to be handled before the check for a following
    // argument, or it could not stand last on the line.
    if (arg == "--hold-dials") {
      a.hold_dials = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    // The next argument is taken as the value whatever it looks like, even if it begins with "--".
    const std::string value = argv[++i];
    if (arg == "--dir") {
      a.dir = value;
    } else if (arg == "--port" || arg == "--relay-udp") {
      std::optional<std::uint64_t> p = parse_number(value, 65535);
      if (!p) return std::nullopt;
      if (arg == "--port") {
        a.port = static_cast<std::uint16_t>(*p);
        have_port = true;
      } else {
        a.relay_udp = static_cast<std::uint16_t>(*p);
      }
    } else if (arg == "--relay-tcp") {
      // The shared parser yields a UDP endpoint, so address and port are repacked for TCP.
      std::optional<udp::endpoint> ep = vq::net::parse_socket_addr(value);
      if (!ep) return std::nullopt;
      a.relay_tcp = tcp::endpoint(ep->address(), ep->port());
    } else if (arg == "--relay-tcp-grant") {
      a.relay_tcp_grant = value;
    } else if (arg == "--relay-name") {
      a.relay_name = value;
    } else if (arg == "--relay-order") {
      a.relay_order = split_commas(value);
    } else if (arg == "--token-ttl") {
      // The limit is 1073741824 seconds, about 34 years, so adding it to the current time stays
      // far from the 64-bit range.
      std::optional<std::uint64_t> t = parse_number(value, 1u << 30);
      if (!t) return std::nullopt;
      a.token_ttl = *t;
    } else if (arg == "--latest") {
      a.latest = value;
    } else if (arg == "--reject") {
      a.reject = value;
    } else {
      return std::nullopt;
    }
  }
  // have_port tells an explicit `--port 0` from a missing option, since a.port is 0 in both cases.
  if (a.dir.empty() || !have_port) return std::nullopt;
  return a;
}

// Wall-clock seconds, for token expiry. The relay rules also take Clock::now(), a separate time
// source; the two must not be swapped.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Addresses are made canonical before formatting, so that watch_seen can compare two of them as
// plain strings.
std::string canonical_text(const udp::endpoint& addr) {
  return vq::net::addr_text(vq::net::canonical_addr(addr));
}

using DownChannel = asio::experimental::channel<void(boost::system::error_code, vq::msg::Down)>;
using LinkChannel =
    asio::experimental::channel<void(boost::system::error_code, std::vector<std::uint8_t>)>;

// One device with a live rendezvous session.
struct Device {
  std::uint64_t serial = 0;  // tells a replaced session from its successor
  vq::msg::PeerInfo info;
  Connection conn;
  // Closing this channel is how a session is told to end: write_loop and watch_seen both stop on
  // it.
  std::shared_ptr<DownChannel> out;
};

// Everything runs on one thread (the io_context's), so nothing here is locked.
class Server {
 public:
  // The same key goes to the relay rules and to key_, because grants() makes the tokens that are
  // presented to those rules. The socket and the endpoint are set later, and both must be in place
  // before the io_context runs.
  Server(Args args, asio::any_io_executor ex, vq::testsupport::TokenKey key)
      : args_(std::move(args)), ex_(std::move(ex)), rules_(key), key_(key) {
    std::random_device rd;
    rng_.seed(rd());
    // Session numbers start at a random point from 1 to 2^30, which leaves more than three billion
    // dials before the 32-bit counter wraps.
    next_session_ = std::uniform_int_distribution<std::uint32_t>(1, 1u << 30)(rng_);
  }

  void set_socket(std::shared_ptr<VqSocket> sock) { sock_ = std::move(sock); }
  void set_endpoint(Endpoint ep) { endpoint_ = std::move(ep); }

  asio::awaitable<void> accept_loop();
  // The server's own UDP port: STUN and the main relay of every session. True when consumed.
  bool on_port_datagram(std::span<const std::uint8_t> data, const udp::endpoint& from);

  asio::awaitable<void> udp_relay_loop(udp::socket socket);
  asio::awaitable<void> tcp_relay_loop(tcp::acceptor acceptor);
  asio::awaitable<void> shutdown_on_signal(asio::io_context& io);

 private:
  asio::awaitable<void> serve_conn(Connection conn);
  asio::awaitable<void> watch_seen(std::shared_ptr<Device> dev);
  asio::awaitable<void> write_loop(std::shared_ptr<Stream> stream, std::shared_ptr<DownChannel> out,
                                   Connection conn);
  std::string assign_id(const vq::msg::up::Hello& hello, const std::string& fp);
  void handle_up(const std::shared_ptr<Device>& dev, vq::msg::Up up);
  void handle_dial(const std::shared_ptr<Device>& dev, const vq::msg::up::Dial& dial);
  std::shared_ptr<Device> find_device(const std::string& to) const;
  bool grants_relays() const;
  std::vector<vq::msg::RelayGrant> grants(std::uint32_t session) const;
  std::vector<std::string> relay_order() const;
  void send(const Device& dev, vq::msg::Down down);
  void relay_send(const std::vector<RelayOut>& outs);
  asio::awaitable<void> serve_link(tcp::socket socket, std::uint64_t link);

  Args args_;
  asio::any_io_executor ex_;
  std::shared_ptr<VqSocket> sock_;
  Endpoint endpoint_;
  std::mt19937_64 rng_;
  std::uint64_t next_serial_ = 1;
  std::uint32_t next_session_ = 1;
  // Entries stay when a device goes offline, so its ID remains bound to its fingerprint until the
  // process ends.
  std::map<std::string, std::string> id_fp_;  // every ID given out in this run
  // The ID last given to each fingerprint. One fingerprint can own several IDs in id_fp_, but only
  // the latest is found here.
  std::map<std::string, std::string> fp_id_;
  // Keyed by ID, with one session per ID: a newer connection takes the entry over from the older
  // one.
  std::map<std::string, std::shared_ptr<Device>> online_;
  // Holds IDs and not Device pointers, so a session goes on being relayed after one side
  // reconnects under the same ID.
  std::map<std::uint32_t, std::pair<std::string, std::string>> sessions_;  // initiator, responder
  RelayRules rules_;
  vq::testsupport::TokenKey key_;
  // Kept as a member because TCP links also send through it, when the other side of a session came
  // in over UDP, and because shutdown closes it.
  std::optional<udp::socket> relay_udp_;
  std::uint64_t next_link_ = 1;
  // A link is listed from the moment its preamble is accepted until its read loop ends. relay_send
  // drops messages for links not listed.
  std::map<std::uint64_t, std::shared_ptr<LinkChannel>> links_;
};

// ---- directory --------------------------------------------------------------------------------

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    vq::Result<Connection> conn = co_await endpoint_.accept();
    if (!conn) {
      spdlog::info("不再接受连接：{}", conn.error().text());
      co_return;
    }
    // Each connection gets its own coroutine, so a client that is slow to open its stream or say
    // hello does not hold up the next accept.
    asio::co_spawn(ex_, serve_conn(*conn), vq::aio::LogFailure("serve_conn"));
  }
}

std::string Server::assign_id(const vq::msg::up::Hello& hello, const std::string& fp) {
  // An ID may be taken if nobody has had it in this run, or if the same fingerprint had it.
  auto owner_ok = [&](const std::string& id) {
    auto it = id_fp_.find(id);
    return it == id_fp_.end() || it->second == fp;
  };
  std::string id;
  // The wanted ID comes first, then the one this fingerprint had last, then a random nine-digit
  // one. Say A holds "alpha": if B asks for "alpha" too, B gets its own earlier ID, or a fresh
  // number if it has none.
  if (hello.want_id && !hello.want_id->empty() && owner_ok(*hello.want_id)) {
    id = *hello.want_id;
  } else if (auto known = fp_id_.find(fp); known != fp_id_.end()) {
    id = known->second;
  } else {
    std::uniform_int_distribution<std::uint32_t> digits(100000000, 999999999);
    // Checked against all IDs given out in this run, not just those online, so an offline device's
    // number is not handed to another.
    do {
      id = std::to_string(digits(rng_));
    } while (id_fp_.contains(id));
  }
  // Both maps are written in all three cases, so a device that switches to a new wanted ID gets
  // that one when it later asks for none.
  id_fp_[id] = fp;
  fp_id_[fp] = id;
  return id;
}

asio::awaitable<void> Server::serve_conn(Connection conn) {
  const std::string peer = canonical_text(conn.remote_address());
  vq::Result<Stream> accepted = co_await conn.accept_bi();
  if (!accepted) {
    spdlog::info("{} 没开流：{}", peer, accepted.error().text());
    co_return;
  }
  auto stream = std::make_shared<Stream>(std::move(*accepted));
  // Three outcomes are folded together here: a read error, a stream that ended (empty optional),
  // and a message. Only a hello lets the session go on.
  vq::Result<std::optional<vq::msg::Up>> first = co_await vq::msg::read_msg<vq::msg::Up>(*stream);
  if (!first || !*first || !std::holds_alternative<vq::msg::up::Hello>(**first)) {
    const std::string got =
        !first ? first.error().text() : (*first ? vq::rec::debug_text(**first) : "关了");
    spdlog::info("{} 没先打招呼：{}", peer, got);
    conn.close(0, "hello first");
    co_return;
  }
  const vq::msg::up::Hello hello = std::get<vq::msg::up::Hello>(**first);
  // Rejection comes before an ID is assigned and before the device is listed, so there is nothing
  // to undo.
  if (args_.reject) {
    vq::msg::Down rejected = vq::msg::down::Rejected{*args_.reject};
    (void)co_await vq::msg::write_msg(*stream, rejected);
    stream->finish();
    // Waits for the client to close, but no more than two seconds, so that the rejection has time
    // to arrive while a silent client cannot hold this coroutine for long.
    asio::steady_timer grace(ex_, std::chrono::seconds(2));
    (void)co_await (conn.closed() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return;
  }
  const std::string fp = conn.peer_fingerprint().value_or("");
  auto dev = std::make_shared<Device>();
  dev->serial = next_serial_++;
  dev->info.id = assign_id(hello, fp);
  dev->info.name = hello.name;
  dev->info.fp = fp;
  dev->info.addrs = hello.addrs;
  dev->conn = conn;
  dev->out = std::make_shared<DownChannel>(ex_, kDownQueue);
  // A reconnect under the same ID. Closing the old channel stops the old write_loop and
  // watch_seen; closing the old connection makes its read loop fail, and that coroutine then does
  // its own cleanup.
  if (auto old = online_.find(dev->info.id); old != online_.end()) {
    spdlog::info("{} 换了新连接，旧的关掉", dev->info.id);
    old->second->out->close();
    old->second->conn.close(0, "replaced");
  }
  // From here other devices can dial this one. Nothing suspends between this line and the sending
  // of the welcome, so no incoming call can get into the queue ahead of it.
  online_[dev->info.id] = dev;
  spdlog::info("{}（{}）上线：{}，指纹 {}", dev->info.id, dev->info.name, peer, fp);

  vq::msg::Down welcome = vq::msg::down::Welcome{dev->info.id, peer};
  // Queued before write_loop exists; the channel's buffer holds it until the loop starts.
  send(*dev, std::move(welcome));
  if (args_.latest) send(*dev, vq::msg::down::Latest{*args_.latest});
  // From now on write_loop alone writes to the stream. Other code goes through the queue, so two
  // messages cannot be interleaved.
  asio::co_spawn(ex_, write_loop(stream, dev->out, conn), vq::aio::LogFailure("write_loop"));
  asio::co_spawn(ex_, watch_seen(dev), vq::aio::LogFailure("watch_seen"));

  // Stays as the logged reason when the peer ends its stream in the normal way.
  std::string end = "对方关了";
  for (;;) {
    vq::Result<std::optional<vq::msg::Up>> up = co_await vq::msg::read_msg<vq::msg::Up>(*stream);
    if (!up) {
      // The connection's close reason says more than the read error it caused, so it is preferred
      // when there is one.
      std::optional<vq::net::CloseInfo> closed = conn.close_reason();
      end = closed ? closed->text() : up.error().text();
      break;
    }
    if (!*up) break;
    handle_up(dev, std::move(**up));
  }
  spdlog::info("{}（{}）下线：{}", dev->info.id, dev->info.name, end);
  dev->out->close();
  // A replaced session gets here after its successor has taken the entry. Comparing the pointers
  // keeps it from erasing the new session and making a connected device look offline.
  if (auto it = online_.find(dev->info.id); it != online_.end() && it->second == dev) {
    online_.erase(it);
  }
}

// The node learns of a new public address (a NAT rebinding, a new local port) by `seen`.
asio::awaitable<void> Server::watch_seen(std::shared_ptr<Device> dev) {
  // Starts from the current address, so only later changes are reported. Polling once a second
  // means that a change which is undone between two ticks goes unnoticed.
  std::string last = canonical_text(dev->conn.remote_address());
  asio::steady_timer tick(ex_);
  while (dev->out->is_open()) {
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    // The session may have ended during the wait. Without this second check a message could be
    // offered to a closed channel and logged as a full queue.
    if (!dev->out->is_open()) break;
    std::string now = canonical_text(dev->conn.remote_address());
    if (now == last) continue;
    spdlog::info("{} 的地址变了：{}", dev->info.id, now);
    last = now;
    send(*dev, vq::msg::down::Seen{now});
  }
}

asio::awaitable<void> Server::write_loop(std::shared_ptr<Stream> stream,
                                         std::shared_ptr<DownChannel> out, Connection conn) {
  for (;;) {
    auto [ec, down] = co_await out->async_receive(asio::as_tuple(asio::use_awaitable));
    // An error here means the channel was closed: the session ended, was replaced, or the server
    // is shutting down.
    if (ec) break;
    vq::Result<void> written = co_await vq::msg::write_msg(*stream, down);
    if (!written) {
      spdlog::info("往 {} 写失败：{}", canonical_text(conn.remote_address()),
                   written.error().text());
      // Closing the connection also makes the read loop in serve_conn fail, and that is where the
      // device is taken off the online list.
      conn.close(0, "write failed");
      break;
    }
  }
}

// Never suspends, so callers such as handle_dial run through without other coroutines cutting in.
// The message is lost if the queue is full, and a closed channel refuses it in the same way.
void Server::send(const Device& dev, vq::msg::Down down) {
  if (!dev.out->try_send(boost::system::error_code{}, std::move(down))) {
    spdlog::warn("{} 的下行队列满了，丢一条", dev.info.id);
  }
}

void Server::handle_up(const std::shared_ptr<Device>& dev, vq::msg::Up up) {
  if (auto* addrs = std::get_if<vq::msg::up::Addrs>(&up)) {
    // Used for later dials only; peers that were already given the old addresses are not told.
    dev->info.addrs = std::move(addrs->addrs);
  } else if (auto* dial = std::get_if<vq::msg::up::Dial>(&up)) {
    handle_dial(dev, *dial);
  }
  // A second hello changes nothing.
}

std::shared_ptr<Device> Server::find_device(const std::string& to) const {
  // `to` is either an ID or "fp:" and a fingerprint. The fingerprint is normalized before the
  // comparison, and one that cannot be parsed counts as not online.
  if (to.starts_with("fp:")) {
    vq::Result<std::string> fp = vq::net::normalize_fingerprint(to.substr(3));
    if (!fp) return nullptr;
    for (const auto& [id, dev] : online_) {
      if (dev->info.fp == *fp) return dev;
    }
    return nullptr;
  }
  auto it = online_.find(to);
  return it == online_.end() ? nullptr : it->second;
}

bool Server::grants_relays() const {
  // Any one of the three options is enough, since each gives the grant an address to carry.
  return args_.relay_udp || args_.relay_tcp || args_.relay_tcp_grant;
}

std::vector<vq::msg::RelayGrant> Server::grants(std::uint32_t session) const {
  if (!grants_relays()) return {};
  vq::msg::RelayGrant grant;
  grant.name = args_.relay_name;
  if (args_.relay_udp) grant.udp = "127.0.0.1:" + std::to_string(*args_.relay_udp);
  // The given text replaces only what clients are told. The relay itself still listens on the
  // --relay-tcp address, if there is one.
  if (args_.relay_tcp_grant) {
    grant.tcp = *args_.relay_tcp_grant;
  } else if (args_.relay_tcp) {
    grant.tcp =
        vq::net::addr_text(udp::endpoint(args_.relay_tcp->address(), args_.relay_tcp->port()));
  }
  // The token is bound to this session number and expires token_ttl seconds from now. handle_dial
  // calls this once per dial, so both sides receive the same token.
  auto token = vq::testsupport::make_token(key_, session, unix_now() + args_.token_ttl);
  grant.token = vq::net::hex_string(token);
  return {grant};
}

std::vector<std::string> Server::relay_order() const {
  // An explicit order is used unchecked and even without a relay. Otherwise it is empty when
  // nothing is granted, or the relay's name followed by "main", by default {"testrelay", "main"}.
  if (args_.relay_order) return *args_.relay_order;
  if (!grants_relays()) return {};
  return {args_.relay_name, "main"};
}

void Server::handle_dial(const std::shared_ptr<Device>& dev, const vq::msg::up::Dial& dial) {
  // Tested before the lookup, so a dial to an unknown device also stays pending instead of failing
  // at once.
  if (args_.hold_dials) {
    spdlog::info("{} 要连 {}：不回", dev->info.id, dial.to);
    return;
  }
  std::shared_ptr<Device> target = find_device(dial.to);
  // A device can reach itself by ID or by fingerprint, so the check compares the sessions found
  // and not the text that was dialled.
  if (target == nullptr || target == dev) {
    std::string why = target == nullptr ? dial.to + " 不在线" : "不能连自己";
    spdlog::info("{} 要连 {}：{}", dev->info.id, dial.to, why);
    // Returns the request number of the dial, so that the caller can match the answer to it.
    send(*dev, vq::msg::down::DialErr{dial.req, why});
    return;
  }
  std::uint32_t session = next_session_++;
  // Session 0 is never given out: after 4294967295 the counter goes on at 1.
  if (next_session_ == 0) next_session_ = 1;
  sessions_[session] = {dev->info.id, target->info.id};
  std::vector<vq::msg::RelayGrant> relays = grants(session);
  std::vector<std::string> order = relay_order();
  spdlog::info("{} 连 {}：中继会话 {}{}", dev->info.id, target->info.id, session,
               dial.backup ? "（备用）" : "");
  // The callee learns of the session first, so its route exists when the first packet arrives.
  vq::msg::down::Incoming incoming;
  incoming.from = dev->info;
  incoming.session = session;
  incoming.backup = dial.backup;
  incoming.relays = relays;
  incoming.relay_order = order;
  send(*target, std::move(incoming));
  vq::msg::down::DialOk ok;
  ok.req = dial.req;
  ok.peer = target->info;
  ok.session = session;
  // The lists may be moved now because the callee's message took copies above.
  ok.relays = std::move(relays);
  ok.relay_order = std::move(order);
  send(*dev, std::move(ok));
}

// ---- the server's own UDP port: STUN and main relay -------------------------------------------

bool Server::on_port_datagram(std::span<const std::uint8_t> data, const udp::endpoint& from) {
  // The first byte decides who gets the datagram, so `data` must not be empty. Returning false
  // leaves the datagram to the socket's normal handling.
  const udp::endpoint source = vq::net::canonical_addr(from);
  if (data[0] == 0x00) {
    std::optional<std::vector<std::uint8_t>> answer =
        vq::testsupport::stun_binding_answer(data, source);
    // It began like STUN but got no answer, so it is passed on and not swallowed.
    if (!answer) return false;
    sock_->socket_send(*answer, source);
    return true;
  }
  if (data[0] == vq::net::kRelayRegistration) return true;  // the main relay needs no tokens
  if (data[0] != vq::net::kRelayData) return false;
  // A bare header has no payload to forward. The check also guards the reads of bytes 4 to 7
  // below, which relies on kRelayHeaderLen being at least 7.
  if (data.size() <= vq::net::kRelayHeaderLen) return true;
  // The session number is big-endian: bytes 00 00 01 02 mean session 258.
  const std::uint32_t session = (std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) |
                                (std::uint32_t{data[6]} << 8) | std::uint32_t{data[7]};
  auto it = sessions_.find(session);
  // Relay data that cannot be delivered is dropped but still reported as consumed, here and when
  // one side is offline.
  if (it == sessions_.end()) return true;
  auto a = online_.find(it->second.first);
  auto b = online_.find(it->second.second);
  if (a == online_.end() || b == online_.end()) return true;
  // Each side is known by the address of its rendezvous connection: both share one UDP socket.
  const udp::endpoint addr_a = vq::net::canonical_addr(a->second->conn.remote_address());
  // Both addresses are looked up for each datagram, so a device whose address changes is followed
  // without further bookkeeping.
  const udp::endpoint addr_b = vq::net::canonical_addr(b->second->conn.remote_address());
  // The datagram goes on unchanged, header included. One from a third address matches neither side
  // and is dropped, even if its session number is right.
  if (source == addr_a) {
    sock_->socket_send(data, addr_b);
  } else if (source == addr_b) {
    sock_->socket_send(data, addr_a);
  }
  return true;
}

// ---- external relay ---------------------------------------------------------------------------

void Server::relay_send(const std::vector<RelayOut>& outs) {
  for (const RelayOut& out : outs) {
    // A destination is either the number of a TCP link or a UDP address.
    if (const auto* link = std::get_if<std::uint64_t>(&out.to.where)) {
      auto it = links_.find(*link);
      // The link may have gone since the rules chose it, or its queue may be full. The message is
      // dropped in both cases, as a datagram would be.
      if (it != links_.end()) (void)it->second->try_send(boost::system::error_code{}, out.bytes);
      continue;
    }
    // With only a TCP relay configured there is no UDP socket to send from.
    if (!relay_udp_) continue;
    udp::endpoint to = std::get<udp::endpoint>(out.to.where);
    // The rules work with canonical addresses, while the socket from bind_udp_v6 is given the IPv6
    // form unless the system has only IPv4.
    if (!vq::net::ipv4_only()) to = vq::net::to_v6(to);
    boost::system::error_code ec;
    relay_udp_->send_to(asio::buffer(out.bytes), to, 0, ec);
    if (ec) spdlog::debug("中继发往 {} 失败：{}", vq::net::addr_text(to), ec.message());
  }
}

asio::awaitable<void> Server::udp_relay_loop(udp::socket socket) {
  // Moved into the member first, because relay_send uses the same socket for its replies.
  relay_udp_.emplace(std::move(socket));
  // Larger than the biggest possible UDP payload, so no datagram is cut short. It is reused for
  // each receive, which works because handling finishes before the next one starts.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await relay_udp_->async_receive_from(asio::buffer(buf), from,
                                                           asio::as_tuple(asio::use_awaitable));
    // An aborted receive means that the socket was closed. Other errors concern a single receive
    // and do not end the relay.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // Pruning has no timer of its own; it happens only here, before each datagram is handled.
    // Stale state therefore stays while no UDP traffic arrives.
    rules_.prune(Clock::now());
    relay_send(rules_.handle(std::span(buf.data(), n), RelayPeer{vq::net::canonical_addr(from)},
                             Clock::now(), unix_now()));
  }
}

asio::awaitable<void> Server::tcp_relay_loop(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // Link numbers only count up, so a message meant for a dead link cannot reach a newer one.
    asio::co_spawn(ex_, serve_link(std::move(socket), next_link_++),
                   vq::aio::LogFailure("serve_link"));
  }
}

asio::awaitable<void> Server::serve_link(tcp::socket socket, std::uint64_t link) {
  boost::system::error_code ignored;
  // Frames are often small, and without this the system may hold them back to merge them. Failure
  // only costs delay, so it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  // Shared between this read loop and the writer below, so the socket lives until both have
  // finished.
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  char preamble[4];
  auto [ec, n] =
      co_await asio::async_read(*sock, asio::buffer(preamble), asio::as_tuple(asio::use_awaitable));
  // Nothing has been registered yet, so a wrong or incomplete preamble can simply return without
  // cleanup.
  if (ec || std::string_view(preamble, 4) != "VQR2") co_return;
  auto out = std::make_shared<LinkChannel>(ex_, 256);
  links_[link] = out;
  spdlog::info("中继 TCP 链路 {} 连上了", link);
  // Writer: one frame (length, message) per queued message.
  asio::co_spawn(
      ex_,
      [sock, out]() -> asio::awaitable<void> {
        // The lambda is handed to co_spawn uncalled, so its captures live as long as the
        // coroutine. One writer per link keeps frames whole and in order.
        for (;;) {
          auto [rec, msg] = co_await out->async_receive(asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
          std::vector<std::uint8_t> frame(2 + msg.size());
          // The length is big-endian and does not count itself: a message of 300 bytes starts with
          // 01 2C.
          frame[0] = static_cast<std::uint8_t>(msg.size() >> 8);
          frame[1] = static_cast<std::uint8_t>(msg.size());
          std::copy(msg.begin(), msg.end(), frame.begin() + 2);
          auto [wec, w] = co_await asio::async_write(*sock, asio::buffer(frame),
                                                     asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
        }
      },
      vq::aio::LogFailure("relay reader"));
  std::vector<std::uint8_t> buf(kMaxLinkFrame);
  for (;;) {
    std::uint8_t len_bytes[2];
    auto [lec, ln] = co_await asio::async_read(*sock, asio::buffer(len_bytes),
                                               asio::as_tuple(asio::use_awaitable));
    if (lec) break;
    const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    // Ends the link instead of skipping the frame. The upper bound also keeps the next read inside
    // buf.
    if (len == 0 || len > kMaxLinkFrame) break;
    auto [bec, bn] = co_await asio::async_read(*sock, asio::buffer(buf.data(), len),
                                               asio::as_tuple(asio::use_awaitable));
    if (bec) break;
    relay_send(
        rules_.handle(std::span(buf.data(), len), RelayPeer{link}, Clock::now(), unix_now()));
  }
  spdlog::info("中继 TCP 链路 {} 断了", link);
  // The rules forget the link first, so they stop choosing it as a destination. Closing the
  // channel then ends the writer if it is waiting for a message, and closing the socket ends a
  // write in progress.
  rules_.drop_link(link);
  links_.erase(link);
  out->close();
  sock->close(ignored);
}

// ---- shutdown ---------------------------------------------------------------------------------

asio::awaitable<void> Server::shutdown_on_signal(asio::io_context& io) {
  // Creating the set replaces the default action of both signals, so until this coroutine has run
  // SIGTERM still kills the process outright.
  asio::signal_set signals(ex_, SIGTERM, SIGINT);
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  spdlog::info("收到信号 {}，关闭所有连接", sig);
  for (auto& [id, dev] : online_) dev->out->close();
  endpoint_.close(0, "server shutting down");
  // Gives the clients up to two seconds to take note of the close; an unresponsive one cannot
  // delay the exit further.
  asio::steady_timer limit(ex_, std::chrono::seconds(2));
  (void)co_await (endpoint_.wait_idle() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (relay_udp_) relay_udp_->close();
  endpoint_.stop();
  // Needed because the TCP relay's accept and its open links are still pending and would keep
  // run() from returning.
  io.stop();
}

// For startup errors in main, before the loop runs. Exits with status 1, while a bad command line
// gives 2.
[[noreturn]] void fail(const std::string& text) {
  spdlog::error("{}", text);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Logs go to standard error, because scripts read the fingerprint from standard output.
  spdlog::set_default_logger(spdlog::stderr_color_mt("testdir"));
  spdlog::cfg::load_env_levels();
  std::optional<Args> args = parse_args(argc, argv);
  if (!args) return usage();

  vq::Result<vq::net::Identity> identity =
      vq::net::load_or_create_identity(std::filesystem::path(args->dir));
  if (!identity) fail(identity.error().text());

  // The hint of 1 says that a single thread will run the loop, which Server relies on since it
  // uses no locks.
  asio::io_context io(1);
  vq::testsupport::TokenKey key{};
  std::random_device rd;
  // A new random key for each run, so relay tokens do not carry over from one run to the next.
  for (auto& b : key) b = static_cast<std::uint8_t>(rd());
  auto server = std::make_shared<Server>(*args, io.get_executor(), key);
  // Installed before anything runs: a background job of a script starts with SIGINT ignored.
  asio::co_spawn(io, server->shutdown_on_signal(io), vq::aio::LogFailure("shutdown_on_signal"));

  vq::Result<udp::socket> udp_socket = vq::net::bind_udp_v6(io.get_executor(), args->port);
  if (!udp_socket) fail(udp_socket.error().context("绑定 UDP 口失败").text());
  vq::Result<std::shared_ptr<VqSocket>> sock = VqSocket::make(std::move(*udp_socket));
  if (!sock) fail(sock.error().text());
  // Has to come before the hook is installed, since on_port_datagram answers through this socket.
  server->set_socket(*sock);
  (*sock)->set_stun_hook([server](std::span<const std::uint8_t> data, const udp::endpoint& from) {
    return server->on_port_datagram(data, from);
  });
  vq::Result<vq::net::ServerConfig> config =
      vq::net::server_config(*identity, kDirAlpn, vq::net::server_transport_config());
  if (!config) fail(config.error().text());
  vq::Result<Endpoint> endpoint = Endpoint::make(*sock, *config);
  if (!endpoint) fail(endpoint.error().text());
  // Must be set before accept_loop starts, as that waits on the endpoint at once.
  server->set_endpoint(*endpoint);

  if (args->relay_udp) {
    // Both relay ports are opened before the loop runs, and so before the fingerprint is printed.
    // A script that has read that line can use them straight away.
    vq::Result<udp::socket> relay = vq::net::bind_udp_v6(io.get_executor(), *args->relay_udp);
    if (!relay) fail(relay.error().context("绑定中继 UDP 口失败").text());
    asio::co_spawn(io, server->udp_relay_loop(std::move(*relay)),
                   vq::aio::LogFailure("udp_relay_loop"));
  }
  if (args->relay_tcp) {
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(args->relay_tcp->protocol(), ec);
    // Has to be set before bind, so that a restarted server can take the port while old
    // connections linger. Each step is skipped after an error, so `ec` keeps the first one.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(*args->relay_tcp, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      fail("中继 TCP 口 " +
           vq::net::addr_text(udp::endpoint(args->relay_tcp->address(), args->relay_tcp->port())) +
           " 打不开：" + ec.message());
    asio::co_spawn(io, server->tcp_relay_loop(std::move(acceptor)),
                   vq::aio::LogFailure("tcp_relay_loop"));
  }
  asio::co_spawn(io, server->accept_loop(), vq::aio::LogFailure("accept_loop"));

  // Printed from the loop, after the signal wait above has started: a script that stops the
  // server as soon as it reads this line met SIGTERM's default action before.
  asio::post(io, [fp = vq::net::fingerprint(identity->cert_der)] { std::cout << fp << std::endl; });
  // Blocks until shutdown_on_signal stops the loop; the coroutines spawned above make their first
  // step in here.
  io.run();
  return 0;
}
