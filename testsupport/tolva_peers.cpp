// tolva-peers: many peer nodes in one process for the many-peer end-to-end test: each connects to
// a daemon from an address of its own, proves a key of authorized_keys, forwards streams to an echo
// server through the daemon and checks every byte that comes back. Also prints the nodes' key
// lines and runs the TCP echo server.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/auth/auth_exchange.hpp"
#include "tolva/core/authkeys.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::net;
using namespace std::chrono_literals;
using asio::ip::tcp;

struct Args {
  std::string command;
  std::string target;  // run: the daemon; echo: where to listen
  std::string pin;
  std::string dir;
  int first = 0;
  int count = 10;
  int streams = 10;
  std::uint64_t bytes = 1 << 20;  // per stream
  std::string fwd;
  int parallel = 3;  // nodes of this process between their first packet and their admission
  int idle = 8;      // seconds of silence after which either end drops the connection
  int hold = 0;      // seconds every connection stays open, idle, once its streams are done
};

int usage() {
  std::cerr << "usage: tolva-peers keys --first I --count N\n"
               "       tolva-peers echo IP:PORT\n"
               "       tolva-peers run IP:PORT --pin FP --dir D --fwd HOST:PORT [--first I]"
               " [--count N] [--streams N] [--bytes N] [--parallel N] [--idle SECS]"
               " [--hold SECS]\n";
  return 2;
}

std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      if (!a.target.empty()) return std::nullopt;
      a.target = arg;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    try {
      if (arg == "--pin") {
        a.pin = value;
      } else if (arg == "--dir") {
        a.dir = value;
      } else if (arg == "--fwd") {
        a.fwd = value;
      } else if (arg == "--first") {
        a.first = std::stoi(value);
      } else if (arg == "--count") {
        a.count = std::stoi(value);
      } else if (arg == "--streams") {
        a.streams = std::stoi(value);
      } else if (arg == "--bytes") {
        a.bytes = std::stoull(value);
      } else if (arg == "--parallel") {
        a.parallel = std::max(1, std::stoi(value));
      } else if (arg == "--idle") {
        a.idle = std::stoi(value);
      } else if (arg == "--hold") {
        a.hold = std::max(0, std::stoi(value));
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Node numbers name source addresses 127.1.x.y and key seeds.
  if (a.first < 0 || a.count < 0 || a.first + a.count > 60000) return std::nullopt;
  if (a.command == "run" && (a.target.empty() || a.pin.empty() || a.dir.empty() || a.fwd.empty()))
    return std::nullopt;
  if (a.command == "echo" && a.target.empty()) return std::nullopt;
  return a;
}

void print_line(const nlohmann::json& line) { std::cout << line.dump() << std::endl; }

// Node n's key pair: the same for `keys` and `run`, so nothing is stored between them.
tolva::KeyPair node_key(int n) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x5A ^ i);
  seed[0] = static_cast<std::uint8_t>(n & 0xFF);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  return tolva::key_pair_from_seed(seed);
}

// Node n sends from 127.1.x.y: the daemon's caps count connections per source address.
asio::ip::address_v4 node_address(int n) {
  return asio::ip::make_address_v4(0x7F010000u + static_cast<std::uint32_t>(n) + 1);
}

// Each stream's bytes differ from every other stream's, so a mix-up between streams shows.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void fill_pattern(std::uint64_t key, std::uint64_t offset, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = offset + i;
    out[i] = static_cast<std::uint8_t>(mix(key ^ (at >> 3)) >> ((at & 7) * 8));
  }
}

int keys(const Args& args) {
  for (int n = args.first; n < args.first + args.count; ++n) {
    tolva::AuthorizedKey entry;
    entry.key = node_key(n).public_key;
    std::cout << tolva::public_key_line(entry) << " peer-" << n << "\n";
  }
  return 0;
}

// ---- echo server ------------------------------------------------------------------------------

asio::awaitable<void> echo_tcp(tcp::socket socket) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) co_return;
  }
}

int echo(const Args& args) {
  auto at = parse_socket_addr(args.target);
  if (!at) return usage();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(at->address(), at->port()));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        print_line({{"ready", true}});
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) {
            co_await vq::aio::sleep_for(10ms);  // out of descriptors: wait, as any server would
            continue;
          }
          asio::co_spawn(io, echo_tcp(std::move(socket)), vq::aio::LogFailure("echo_tcp"));
        }
      },
      vq::aio::LogFailure("echo accept"));
  io.run();
  return 0;
}

// ---- the peers --------------------------------------------------------------------------------

struct Totals {
  std::uint64_t expected = 0;  // bytes to come back over all nodes
  std::uint64_t echoed = 0;
  bool midway_said = false;
  int connected = 0;
  int proved = 0;
  int streams_ok = 0;
  int connect_retries = 0;
  int admitting = 0;  // nodes between their first packet and their admission
  std::vector<std::string> errors;

  void error(std::string text) {
    if (errors.size() < 8) errors.push_back(std::move(text));
  }
  void add_echoed(std::uint64_t n) {
    echoed += n;
    if (!midway_said && echoed * 2 >= expected) {
      midway_said = true;
      print_line({{"midway", true}, {"echoed", echoed}});
    }
  }
};

struct Run {
  const Args& args;
  udp::endpoint target;
  std::string fwd_host;
  std::uint16_t fwd_port = 0;
  TransportConfig transport;
  Totals totals;
};

// What prove_node_key fails with when the daemon ended the exchange without an answer.
constexpr const char* kNoAnswer = "no answer to the proof";

// The key proof as the daemon's own clients make it: the `auth` request, the challenge, the
// signature over what the connection exports.
asio::awaitable<vq::Result<void>> prove_node_key(const Connection& conn, const tolva::KeyPair& pair,
                                                 const std::string& self_fp) {
  using vq::Error;
  auto stream = co_await conn.open_bi();
  if (!stream) co_return stream.error();
  const vq::msg::Req request = vq::msg::req::Auth{};
  if (auto w = co_await vq::msg::write_msg(*stream, request); !w) co_return w.error();
  auto reply = co_await vq::msg::read_msg_max<vq::msg::Reply>(*stream, tolva::kAuthMaxBody);
  if (!reply) co_return reply.error();
  if (!*reply || !(*reply)->ok) co_return Error::msg("auth refused");
  auto challenge = co_await vq::msg::read_msg_max<vq::msg::Challenge>(*stream, tolva::kAuthMaxBody);
  if (!challenge) co_return challenge.error();
  if (!*challenge) co_return Error::msg("no challenge");
  auto nonce = tolva::decode_hex((*challenge)->nonce);
  if (!nonce) co_return nonce.error();
  auto exported = tolva::auth_exporter(conn);
  if (!exported) co_return exported.error();
  const auto message = tolva::key_proof_input(self_fp, *nonce, *exported);
  const vq::msg::Proof proof{"", tolva::public_key_base64(pair), tolva::sign_base64(pair, message)};
  if (auto w = co_await vq::msg::write_msg(*stream, proof); !w) co_return w.error();
  stream->finish();
  auto last = co_await vq::msg::read_msg_max<vq::msg::Reply>(*stream, tolva::kAuthMaxBody);
  if (!last) co_return last.error();
  if (!*last) co_return Error::msg(kNoAnswer);
  if (!(*last)->ok) co_return Error::msg((*last)->why.value_or("proof refused"));
  co_return vq::Result<void>{};
}

// Sends the stream's pattern and checks what comes back, byte for byte.
asio::awaitable<vq::Result<void>> echo_through(Run& run, Stream& stream, std::uint64_t key) {
  using namespace vq::aio::race_operators;
  const std::uint64_t total = run.args.bytes;
  auto send = [&]() -> asio::awaitable<vq::Result<void>> {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t sent = 0;
    while (sent < total) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
      fill_pattern(key, sent, std::span(buf.data(), n));
      auto [ec, w] = co_await asio::async_write(stream, asio::buffer(buf.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return vq::Error::msg("send: " + ec.message());
      sent += n;
    }
    stream.finish();
    co_return vq::Result<void>{};
  };
  auto check = [&]() -> asio::awaitable<vq::Result<void>> {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::vector<std::uint8_t> want(buf.size());
    std::uint64_t got = 0;
    for (;;) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (got + n > total) co_return vq::Error::msg("echo longer than sent");
      fill_pattern(key, got, std::span(want.data(), n));
      const auto diff =
          std::mismatch(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), want.begin());
      if (diff.first != buf.begin() + static_cast<std::ptrdiff_t>(n)) {
        co_return vq::Error::msg("echo differs at byte " +
                                 std::to_string(got + (diff.first - buf.begin())));
      }
      got += n;
      run.totals.add_echoed(n);
      if (ec == asio::error::eof) break;
      if (ec) co_return vq::Error::msg("receive: " + ec.message());
    }
    if (got != total) {
      co_return vq::Error::msg("echo of " + std::to_string(got) + " bytes, sent " +
                               std::to_string(total));
    }
    co_return vq::Result<void>{};
  };
  auto [sent, checked] = co_await (send() && check());
  if (!sent) co_return sent.error();
  co_return checked;
}

// One forwarded stream; the first one's reply admits the connection.
asio::awaitable<bool> forward_stream(Run& run, std::shared_ptr<PeerConn> peer, int node,
                                     int index) {
  const vq::msg::Req request = vq::msg::req::Fwd{run.fwd_host, run.fwd_port};
  auto opened = co_await tolva::request_on_connection(peer, request, nullptr);
  if (!opened) {
    run.totals.error("peer " + std::to_string(node) + " fwd: " + opened.error().text());
    co_return false;
  }
  if (!opened->reply.ok) {
    run.totals.error("peer " + std::to_string(node) +
                     " fwd refused: " + opened->reply.why.value_or(""));
    co_return false;
  }
  const std::uint64_t key = (static_cast<std::uint64_t>(node) << 16) | static_cast<unsigned>(index);
  auto echoed = co_await echo_through(run, opened->stream, key);
  if (!echoed) {
    run.totals.error("peer " + std::to_string(node) + " stream " + std::to_string(index) + ": " +
                     echoed.error().text());
    co_return false;
  }
  ++run.totals.streams_ok;
  co_return true;
}

struct NodeParts {
  std::shared_ptr<Node> node;
  Endpoint endpoint;
};

vq::Result<NodeParts> make_node(Run& run, int n, const Identity& identity,
                                const asio::any_io_executor& ex) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(node_address(n), 0), ec);
  if (ec) return vq::Error::msg("bind " + node_address(n).to_string() + ": " + ec.message());
  auto sock = VqSocket::make(std::move(socket));
  if (!sock) return sock.error();
  auto endpoint = Endpoint::make(*sock, std::nullopt);
  if (!endpoint) return endpoint.error();
  NodeSettings settings;
  settings.data_dir = std::filesystem::path(run.args.dir) / ("peer-" + std::to_string(n));
  std::filesystem::create_directories(settings.data_dir, ec);
  settings.name = "peer-" + std::to_string(n);
  auto node = start_node(std::move(settings), identity, *endpoint, (*sock)->state());
  if (!node) return node.error();
  return NodeParts{*node, *endpoint};
}

// Waits for a place among the nodes of this process that are not admitted yet.
asio::awaitable<void> take_admission_slot(Run& run) {
  while (run.totals.admitting >= run.args.parallel) co_await vq::aio::sleep_for(5ms);
  ++run.totals.admitting;
}

asio::awaitable<void> run_node(Run& run, int n) {
  auto ex = co_await asio::this_coro::executor;
  auto identity = generate_identity();
  if (!identity) {
    run.totals.error(identity.error().text());
    co_return;
  }
  auto parts = make_node(run, n, *identity, ex);
  if (!parts) {
    run.totals.error(parts.error().text());
    co_return;
  }
  auto client = client_config(*identity, run.args.pin, kPeerAlpn, run.transport);
  if (!client) {
    run.totals.error(client.error().text());
    co_return;
  }
  co_await take_admission_slot(run);
  bool holding_slot = true;
  auto release = [&] {
    if (holding_slot) --run.totals.admitting;
    holding_slot = false;
  };
  // A daemon full of connections it has not admitted refuses more, and one that did not get our
  // Hello in time (a loaded machine, lost packets) closes the connection as an unknown device's:
  // either way, try again shortly, as the daemon's own dials would.
  std::optional<Connection> conn;
  std::shared_ptr<PeerConn> peer;
  bool counted = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) {
      ++run.totals.connect_retries;
      co_await vq::aio::sleep_for(std::chrono::milliseconds(100 + 37 * (n % 7)));
    }
    auto dialled = co_await parts->endpoint.connect(run.target, *client);
    if (!dialled) continue;
    conn.emplace(std::move(*dialled));
    if (!std::exchange(counted, true)) ++run.totals.connected;
    send_hello(*parts->node, *conn);
    const std::string fp = conn->peer_fingerprint().value_or("");
    peer =
        track_conn_plain(*parts->node, vq::msg::PeerInfo{"fp:" + fp, "", fp, {}}, *conn, 0, true);
    auto proved = co_await prove_node_key(*conn, node_key(n), parts->node->fingerprint());
    if (proved) break;
    // Refused while the connection stays up is a real failure; a connection that ended is
    // dialled again. So is one whose proof the daemon stopped waiting for: it gives a challenge
    // 10 s, and with packets lost and a loaded machine a proof can take longer.
    const bool unanswered = proved.error().text() == kNoAnswer;
    if (!conn->close_reason() && !unanswered) {
      release();
      run.totals.error("peer " + std::to_string(n) + " key: " + proved.error().text());
      co_return;
    }
    if (unanswered) conn->close(0, "again");
    conn.reset();
    peer.reset();
  }
  if (!conn) {
    release();
    run.totals.error("peer " + std::to_string(n) + ": no connection");
    co_return;
  }
  ++run.totals.proved;
  // The first forward admits the connection; the others follow it.
  bool first_ok = co_await forward_stream(run, peer, n, 0);
  release();
  if (first_ok) {
    int pending = run.args.streams - 1;
    for (int s = 1; s < run.args.streams; ++s) {
      asio::co_spawn(
          ex, [&run, peer, n, s]() { return forward_stream(run, peer, n, s); },
          [&pending](std::exception_ptr e, bool) {
            if (e) std::rethrow_exception(e);
            --pending;
          });
    }
    while (pending > 0) co_await vq::aio::sleep_for(10ms);
    if (run.args.hold > 0) {
      print_line({{"holding", n}});
      co_await vq::aio::sleep_for(std::chrono::seconds(run.args.hold));
    }
  }
  // A proper goodbye, so the daemon drops the connection at once.
  parts->endpoint.close(0, "bye");
  using namespace vq::aio::race_operators;
  asio::steady_timer grace(ex, 1s);
  co_await (parts->endpoint.wait_idle() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  parts->endpoint.stop();
}

int run_peers(const Args& args) {
  auto target = parse_socket_addr(args.target);
  auto fwd = parse_socket_addr(args.fwd);
  if (!target || !fwd) return usage();
  Run run{args, *target, fwd->address().to_string(), fwd->port(), transport_config(), {}};
  // Peers that vanish are noticed after this silence; the daemon takes the shorter of its own
  // and ours.
  run.transport.idle_timeout = std::chrono::seconds(args.idle);
  run.transport.keep_alive = std::chrono::seconds(std::max(1, args.idle / 4));
  run.totals.expected = static_cast<std::uint64_t>(args.count) * args.streams * args.bytes;
  const auto start = std::chrono::steady_clock::now();
  asio::io_context io;
  int running = args.count;
  for (int n = args.first; n < args.first + args.count; ++n) {
    asio::co_spawn(io, run_node(run, n), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      if (--running == 0) io.stop();
    });
  }
  if (args.count > 0) io.run();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int want = args.count * args.streams;
  print_line({{"peers", args.count},
              {"connected", run.totals.connected},
              {"proved", run.totals.proved},
              {"streams_ok", run.totals.streams_ok},
              {"streams", want},
              {"echoed", run.totals.echoed},
              {"connect_retries", run.totals.connect_retries},
              {"secs", std::round(secs * 10) / 10},
              {"errors", run.totals.errors}});
  return run.totals.streams_ok == want ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("tolva-peers"));
  spdlog::set_level(spdlog::level::warn);
  const auto args = parse_args(argc, argv);
  if (!args) return usage();
  if (args->command == "keys") return keys(*args);
  if (args->command == "echo") return echo(*args);
  if (args->command == "run") return run_peers(*args);
  return usage();
}
