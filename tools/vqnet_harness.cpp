// vqnet-harness: runs one node from a data directory (serve) or dials one and checks an echo
// (echo). A test-support program for the transport until the daemon exists.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "tolva/core/config.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_dial.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::net;

struct Args {
  std::string command;
  std::string dir;
  std::optional<std::uint16_t> port;
  std::string target;
  std::optional<std::string> pin;
  std::uint64_t bytes = 1 << 20;
  std::optional<std::uint8_t> datagram;
  bool hold = false;
  std::optional<int> again;  // seconds before dialling the same target a second time
  bool no_hello = false;     // dial and send no Hello: how an unknown peer is treated
};

int usage() {
  std::cerr << "usage: vqnet-harness serve --dir D [--port P]\n"
               "       vqnet-harness echo --dir D IP:PORT [--pin FP] [--bytes N] [--datagram CH]"
               " [--hold] [--again SECS] [--no-hello]\n"
               "       TARGET: IP:PORT, [IPv6]:PORT, IP (port heard on the LAN), host:port,\n"
               "               fp:FINGERPRINT or a device ID\n";
  return 2;
}

std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (arg == "--dir") {
        auto v = value();
        if (!v) return std::nullopt;
        a.dir = *v;
      } else if (arg == "--port") {
        auto v = value();
        if (!v) return std::nullopt;
        const unsigned long p = std::stoul(*v);
        if (p > 65535) return std::nullopt;
        a.port = static_cast<std::uint16_t>(p);
      } else if (arg == "--pin") {
        a.pin = value();
        if (!a.pin) return std::nullopt;
      } else if (arg == "--bytes") {
        auto v = value();
        if (!v) return std::nullopt;
        a.bytes = std::stoull(*v);
      } else if (arg == "--datagram") {
        auto v = value();
        if (!v) return std::nullopt;
        const unsigned long ch = std::stoul(*v);
        if (ch > kMaxChannel) return std::nullopt;
        a.datagram = static_cast<std::uint8_t>(ch);
      } else if (arg == "--hold") {
        a.hold = true;
      } else if (arg == "--again") {
        auto v = value();
        if (!v) return std::nullopt;
        a.again = std::stoi(*v);
      } else if (arg == "--no-hello") {
        a.no_hello = true;
      } else if (a.target.empty() && !arg.starts_with("--")) {
        a.target = arg;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (a.dir.empty()) return std::nullopt;
  if (a.command == "echo" && a.target.empty()) return std::nullopt;
  return a;
}

void print_line(const nlohmann::json& line) { std::cout << line.dump() << std::endl; }

[[noreturn]] void fail(const std::string& text) {
  std::cerr << text << std::endl;
  std::exit(1);
}

// The deterministic test pattern: both sides can check any byte by its offset.
std::uint8_t pattern_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 131 + (offset >> 8) * 7) & 0xFF);
}

// ---- serve ----------------------------------------------------------------------------------

asio::awaitable<void> echo_stream(Stream stream) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(stream, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    if (ec == asio::error::eof) {
      stream.finish();
      co_return;
    }
    if (ec) co_return;
  }
}

asio::awaitable<void> echo_channel(std::shared_ptr<PeerConn> conn, std::uint8_t channel,
                                   std::shared_ptr<ChannelSubscription> sub) {
  for (;;) {
    auto payload = co_await sub->receive();
    if (!payload) co_return;
    conn->send_channel_datagram(channel, *payload);
  }
}

asio::awaitable<void> serve_conn(std::shared_ptr<PeerConn> conn) {
  for (std::uint8_t ch = 0; ch <= kMaxChannel; ++ch) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   echo_channel(conn, ch, conn->subscribe_channel(ch)),
                   vq::aio::LogFailure("echo_channel"));
  }
  for (;;) {
    auto stream = co_await conn->main().accept_bi();
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*stream)),
                   vq::aio::LogFailure("echo_stream"));
  }
}

asio::awaitable<void> serve_queue(std::shared_ptr<Node> node) {
  while (auto conn = co_await node->conn_queue().pop()) {
    asio::co_spawn(co_await asio::this_coro::executor, serve_conn(conn),
                   vq::aio::LogFailure("serve_conn"));
  }
}

asio::awaitable<void> status_lines(std::shared_ptr<Node> node) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    print_line(to_json_value(node->status_snapshot()));
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// What the node takes from tolva.json.
void apply_config(NodeSettings& settings, const tolva::Config& config) {
  settings.name = tolva::effective_name(config);
  settings.server_fp = config.server_fp;
  settings.want_id = config.want_id;
  // Only a numeric server address: resolving names is the daemon's business, and tests must
  // not ask any resolver.
  settings.server_addr = parse_socket_addr(config.server);
  settings.relay_via = tolva::read_relay_via(config.relay_via);
  settings.relay_prefer = config.relay_prefer;
  settings.relay_policy = vq::net::relay_policy_of(config.relay_policy);
  settings.stun = config.stun;
}

int serve(const Args& args) {
  const std::filesystem::path dir = args.dir;
  if (auto made = tolva::create_default_config(dir); !made) fail(made.error().text());
  auto config = tolva::load_config(dir);
  if (!config) fail(config.error().text());
  auto identity = load_or_create_identity(dir);
  if (!identity) fail(identity.error().text());

  asio::io_context io;
  // Installed before anything else runs, whatever the parent left SIGINT set to.
  asio::co_spawn(io, exit_on_ctrl_c(), vq::aio::LogFailure("exit_on_ctrl_c"));
  auto udp_socket = bind_udp_v6(io.get_executor(), args.port.value_or(config->port));
  if (!udp_socket) fail(udp_socket.error().text());
  auto sock = VqSocket::make(std::move(*udp_socket));
  if (!sock) fail(sock.error().text());
  auto server = server_config(*identity, kPeerAlpn, transport_config());
  if (!server) fail(server.error().text());
  auto endpoint = Endpoint::make(*sock, *server);
  if (!endpoint) fail(endpoint.error().text());
  NodeSettings settings;
  settings.data_dir = dir;
  apply_config(settings, *config);
  settings.fixed_port = args.port.value_or(config->port);
  auto node = start_node(std::move(settings), *identity, *endpoint, (*sock)->state());
  if (!node) fail(node.error().text());
  asio::co_spawn(io, serve_queue(*node), vq::aio::LogFailure("serve_queue"));
  asio::co_spawn(io, status_lines(*node), vq::aio::LogFailure("status_lines"));
  io.run();
  return 0;
}

// ---- echo -----------------------------------------------------------------------------------

asio::awaitable<vq::Result<void>> send_pattern(Stream& stream, std::uint64_t total) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(sent + i);
    auto [ec, w] = co_await asio::async_write(stream, asio::buffer(buf.data(), n),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return vq::Error::msg("发送失败：" + ec.message());
    sent += n;
  }
  stream.finish();
  co_return vq::Result<void>{};
}

asio::awaitable<vq::Result<void>> check_echo(Stream& stream, std::uint64_t total) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != pattern_byte(got + i)) {
        co_return vq::Error::msg("回声第 " + std::to_string(got + i) + " 个字节不对");
      }
    }
    got += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return vq::Error::msg("接收失败：" + ec.message());
  }
  if (got != total) {
    co_return vq::Error::msg("回声只有 " + std::to_string(got) + " 字节，应有 " +
                             std::to_string(total));
  }
  co_return vq::Result<void>{};
}

asio::awaitable<bool> datagram_round_trip(std::shared_ptr<PeerConn> conn, std::uint8_t channel) {
  using namespace vq::aio::race_operators;
  auto sub = conn->subscribe_channel(channel);
  const std::vector<std::uint8_t> probe = {'p', 'i', 'n', 'g', channel};
  asio::steady_timer wait(co_await asio::this_coro::executor);
  // Datagrams may be lost: send again every 200 ms for up to 3 s.
  for (int attempt = 0; attempt < 15; ++attempt) {
    conn->send_channel_datagram(channel, probe);
    wait.expires_after(std::chrono::milliseconds(200));
    auto outcome =
        co_await (sub->receive() || wait.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) {
      const auto& payload = std::get<0>(outcome);
      if (payload && *payload == probe) co_return true;
    }
  }
  co_return false;
}

// With a pin the TLS handshake itself checks the server certificate; without one the connect
// routine dials whatever the target names.
asio::awaitable<vq::Result<std::shared_ptr<PeerConn>>> dial(const Args& args, Node& node) {
  if (!args.pin) co_return co_await connect_peer(node, args.target);
  auto target = tolva::parse_socket_addr(args.target);
  if (!target) co_return vq::Error::msg("地址不对：" + args.target);
  auto client = client_config(node.identity(), *args.pin, kPeerAlpn, node.transport());
  if (!client) co_return client.error();
  auto conn = co_await node.endpoint().connect(*target, *client);
  if (!conn) co_return conn.error();
  send_hello(node, *conn);
  const std::string fp = conn->peer_fingerprint().value_or("");
  vq::msg::PeerInfo info{"fp:" + fp, "", fp, {}};
  node.note_dialled(args.target, info.id);
  co_return track_conn_plain(node, std::move(info), *conn, 0, true);
}

// Dials with any server certificate and says nothing: prints how the peer closed and when.
asio::awaitable<int> run_silent(const Args& args, std::shared_ptr<Node> node) {
  auto target = tolva::parse_socket_addr(args.target);
  if (!target) fail("地址不对：" + args.target);
  auto client = client_config_any(node->identity(), kPeerAlpn, node->transport());
  if (!client) fail(client.error().text());
  const auto start = Clock::now();
  auto conn = co_await node->endpoint().connect(*target, *client);
  if (!conn) fail(conn.error().text());
  const CloseInfo why = co_await conn->closed();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  print_line({{"closed", {{"by_peer", why.by_peer}, {"code", why.code}, {"reason", why.reason}}},
              {"after_ms", ms}});
  co_return 0;
}

asio::awaitable<int> run_echo(const Args& args, std::shared_ptr<Node> node) {
  if (args.no_hello) co_return co_await run_silent(args, node);
  if (node->server_addr()) {
    // Give the rendezvous session up to 5 s to be welcomed before dialling.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (int i = 0; i < 50 && !node->server_tx(); ++i) {
      poll.expires_after(std::chrono::milliseconds(100));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  auto dialled = co_await dial(args, *node);
  if (!dialled) fail(dialled.error().text());
  auto peer = *dialled;
  const Connection* conn = &peer->main();
  const std::string fp = peer->peer().fp;
  const auto start = Clock::now();
  auto stream = co_await conn->open_bi();
  if (!stream) fail(stream.error().text());
  using namespace vq::aio::race_operators;
  auto [sent, checked] =
      co_await (send_pattern(*stream, args.bytes) && check_echo(*stream, args.bytes));
  if (!sent) fail(sent.error().text());
  if (!checked) fail(checked.error().text());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  nlohmann::json result = {{"ok", true},
                           {"bytes", args.bytes},
                           {"fp", fp},
                           {"mb_per_s", secs > 0 ? std::round(args.bytes / secs / 1e5) / 10 : 0}};
  if (args.datagram) {
    const bool back = co_await datagram_round_trip(peer, *args.datagram);
    if (!back) fail("通道 " + std::to_string(*args.datagram) + " 的数据报没有回来");
    result["datagram"] = *args.datagram;
  }
  if (args.again) {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(*args.again));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto second = co_await dial(args, *node);
    if (!second) fail(second.error().text());
    result["reused"] = *second == peer;
  }
  result["id"] = peer->peer().id;
  print_line(result);
  if (args.hold) {
    const CloseInfo why = co_await conn->closed();
    print_line(
        {{"closed", {{"by_peer", why.by_peer}, {"code", why.code}, {"reason", why.reason}}}});
  }
  // Let the close reach the peer before the process goes.
  node->endpoint().close(0, "bye");
  asio::steady_timer grace(co_await asio::this_coro::executor);
  grace.expires_after(std::chrono::seconds(1));
  co_await (node->endpoint().wait_idle() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return 0;
}

int echo(const Args& args) {
  auto identity = load_or_create_identity(args.dir);
  if (!identity) fail(identity.error().text());
  asio::io_context io;
  auto udp_socket = bind_udp_v6(io.get_executor(), 0);
  if (!udp_socket) fail(udp_socket.error().text());
  auto sock = VqSocket::make(std::move(*udp_socket));
  if (!sock) fail(sock.error().text());
  auto endpoint = Endpoint::make(*sock, std::nullopt);
  if (!endpoint) fail(endpoint.error().text());
  NodeSettings settings;
  settings.data_dir = args.dir;
  settings.name = "vqnet-harness";
  // A tolva.json in the directory brings the rendezvous server in.
  if (std::filesystem::exists(std::filesystem::path(args.dir) / "tolva.json")) {
    auto config = tolva::load_config(args.dir);
    if (!config) fail(config.error().text());
    apply_config(settings, *config);
  }
  auto node = start_node(std::move(settings), *identity, *endpoint, (*sock)->state());
  if (!node) fail(node.error().text());
  int rc = 1;
  asio::co_spawn(io, run_echo(args, *node), [&](std::exception_ptr e, int code) {
    if (e) std::rethrow_exception(e);
    rc = code;
    endpoint->stop();
    io.stop();
  });
  io.run();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("vqnet-harness"));
  const auto args = parse_args(argc, argv);
  if (!args) return usage();
  if (args->command == "serve") return serve(*args);
  if (args->command == "echo") return echo(*args);
  return usage();
}
