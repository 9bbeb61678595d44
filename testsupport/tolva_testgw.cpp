// A vehicle-link gateway for the end-to-end tests: accepts `link`, prints the hello and every
// status as JSON lines, answers pings at once unless silenced, drives the vehicle with Ctl
// records from a script on standard input, writes each video track's access units to a file and
// sends gamepad packets on datagram channel 2 with a chosen sender time.
//
//   tolva-testgw --dir DIR --port P [--server 127.0.0.1:S --server-fp FP] [--refuse WHY]
//                [--no-answer]
//
// Script lines: a JSON Ctl record is sent as it is; "silence" stops the pongs; "talk" resumes
// them; "joy AGE_MS" sends one gamepad packet stamped AGE_MS before now; "joyraw HEX" sends the
// body given in hex; "close" finishes the control stream.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "vq-asio/log_failure.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_link.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"

namespace {

namespace asio = boost::asio;
using vq::net::PeerConn;
using vq::net::Stream;

// The optional fields keep an option left out apart from one given as empty text. dir is the one
// field parse_args insists on, and port stays 0 without --port.
struct Args {
  std::filesystem::path dir;
  std::uint16_t port = 0;
  std::optional<std::string> server;
  std::string server_fp;
  std::optional<std::string> refuse;
  bool no_answer = false;
};

// Gives nullopt on an unknown option or a missing --dir, upon which main prints the usage and
// returns 2.
std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  // An option with a value needs another argument after it, hence i + 1 < argc; the second half
  // lets --no-answer stand last. With "--dir d --no-answer" argc is 4, and at i = 3 only the
  // second half keeps the loop going.
  for (int i = 1; i + 1 < argc || (i < argc && std::strcmp(argv[i], "--no-answer") == 0); ++i) {
    const std::string k = argv[i];
    if (k == "--no-answer") {
      a.no_answer = true;
      continue;
    }
    // Steps onto the value, so that the loop's own ++i lands on the next option.
    const std::string v = argv[++i];
    if (k == "--dir")
      a.dir = v;
    else if (k == "--port")
      a.port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--server")
      a.server = v;
    else if (k == "--server-fp")
      a.server_fp = v;
    else if (k == "--refuse")
      a.refuse = v;
    else
      return std::nullopt;
  }
  if (a.dir.empty()) return std::nullopt;
  return a;
}

// std::endl flushes each line, so a test reading through a pipe sees the event at once. The
// ordered JSON type keeps the keys in the order of the call.
void print_line(const nlohmann::ordered_json& line) { std::cout << line.dump() << std::endl; }
// For bodies from the vehicle: they go out as received, without a parse and dump that could
// reorder their keys.
void print_raw(std::string_view text) { std::cout << text << std::endl; }

// Wall-clock microseconds since the Unix epoch. The values go to another process in pongs and
// gamepad packets, and a steady clock's epoch is unspecified.
std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Two lowercase digits per byte, high half first: 0x1F gives "1f".
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The reverse of hex: "0aff" gives 0x0A and 0xFF. The i + 1 bound leaves out a lone last digit, so
// "0af" gives just 0x0A.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// State that the coroutines share. main runs them on one thread, so there are no locks, but the
// fields can change across a co_await: serve_link sets and clears control while read_script uses
// it.
struct Gateway {
  Args args;
  bool silent = false;
  // The current session's control stream and connection.
  std::shared_ptr<Stream> control;
  // Set together with control but not cleared at the session's end, so joy lines still go to the
  // last linked connection.
  std::shared_ptr<PeerConn> conn;
};

// Without a session the text is dropped silently. The body is taken by value so that the coroutine
// owns it during the write.
asio::awaitable<void> send_body(Gateway& gw, std::string body) {
  if (!gw.control) co_return;
  // This copy of the pointer keeps the stream alive through the write even if serve_link clears
  // gw.control meanwhile.
  std::shared_ptr<Stream> s = gw.control;
  auto w = co_await vq::msg::write_msg_body(*s, body);
  if (!w) print_line({{"ev", "write_error"}, {"why", w.error().text()}});
}

// Handles one unidirectional stream: a header that names the track, then frames, each a fixed-size
// head and its data, until a read fails. track_end then reports how many whole frames were
// written.
asio::awaitable<void> serve_track(Gateway& gw, Stream s) {
  auto header = co_await vq::msg::read_msg<vq::msg::VideoTrackHeader>(s);
  if (!header || !*header) {
    co_return;  // not a track: the vehicle's path records, say
  }
  const std::string track = (*header)->track;
  print_line({{"ev", "track"}, {"track", track}, {"codec", (*header)->codec}});
  // Track "front" goes to front.h264. Because of the truncation, a second stream for the same
  // track starts the file again.
  std::ofstream file(gw.args.dir / (track + ".h264"), std::ios::binary | std::ios::trunc);
  std::uint64_t frames = 0;
  for (;;) {
    std::uint8_t head[vq::msg::track_frame_header_len];
    auto [ec, n] =
        co_await asio::async_read(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Big-endian length, which counts 33 bytes besides the access unit: 00 00 04 09 is 1033 and
    // leaves 1000 bytes of data to read.
    const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | head[3];
    std::uint64_t number = 0;
    // Bytes 4 to 11 hold the frame number, high byte first.
    for (int i = 4; i < 12; ++i) number = (number << 8) | head[i];
    std::vector<std::uint8_t> data(len - 33);
    auto [ec2, n2] =
        co_await asio::async_read(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec2) break;
    file.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    // Flushed before the frame line is printed, so a test that has seen the line finds the whole
    // unit in the file.
    file.flush();
    ++frames;
    bool aud = false;
    // Looks for the start code 00 00 01 followed by NAL unit type 9, H.264's access unit
    // delimiter; the type is the low five bits. In 00 00 00 01 09 F0 the match is at i = 1. The
    // bound keeps data[i + 3] inside the buffer, and data under five bytes skips the loop.
    for (std::size_t i = 0; i + 4 < data.size(); ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 9)
        aud = true;
    }
    print_line({{"ev", "frame"},
                {"track", track},
                {"n", number},
                {"len", len},
                {"flags", head[36]},
                {"head", hex(std::span(data.data(), std::min<std::size_t>(4, data.size())))},
                {"aud", aud}});
  }
  print_line({{"ev", "track_end"}, {"track", track}, {"frames", frames}});
}

asio::awaitable<void> read_datagrams(std::shared_ptr<PeerConn> conn) {
  auto sub = conn->subscribe_channel(2);
  for (;;) {
    auto body = co_await sub->receive();
    if (!body) co_return;
    nlohmann::ordered_json line = {{"ev", "joy_reply"}, {"len", body->size()}};
    if (!body->empty()) line["sub"] = (*body)[0];
    // Skips nine bytes, as many as the leading byte and timestamp that read_script puts before its
    // own payload. A body of nine bytes or fewer gets no data key.
    if (body->size() > 9) line["data"] = hex(std::span(body->data() + 9, body->size() - 9));
    print_line(line);
  }
}

// Runs one link stream up to the end of its session. serve_conn has already read the hello from
// it, so the text is passed in. no_answer is tested before refuse: with both set, no reply goes
// out.
asio::awaitable<void> serve_link(Gateway& gw, std::shared_ptr<PeerConn> conn, Stream s,
                                 std::string hello_body) {
  print_raw(hello_body);
  if (gw.args.no_answer) {
    // Holds the stream open and says nothing.
    std::vector<std::uint8_t> sink(4096);
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  // The first field is true just when no --refuse text was given; the second carries that text.
  vq::msg::Reply reply{!gw.args.refuse, gw.args.refuse, std::nullopt};
  if (!co_await vq::msg::write_msg(s, reply)) co_return;
  if (gw.args.refuse) {
    s.finish();
    co_return;
  }
  // Shared from here on, because read_script writes to the stream while this loop reads it. s is
  // moved from and must not be used below.
  auto control = std::make_shared<Stream>(std::move(s));
  gw.control = control;
  gw.conn = conn;
  print_line({{"ev", "session"}});
  for (;;) {
    auto body = co_await vq::msg::read_msg_body(*control, 65536);
    if (!body || !*body) break;
    nlohmann::json j = vq::parse_json_or_discarded(**body);
    // A message that is not an object, or has no string under t, gets an empty kind and is printed
    // like other records.
    const std::string t =
        j.is_object() && j.contains("t") && j["t"].is_string() ? j["t"].get<std::string>() : "";
    if (t == "ping") {
      // The ping is still read, so a silenced gateway keeps draining the stream and only the
      // answer is missing.
      if (gw.silent) continue;
      const std::uint64_t t2 = now_us();
      const std::uint64_t t3 = now_us();
      // t1 goes back as it came, so the sender can match the pong to its ping. t2 and t3 are read
      // back to back, which leaves next to no time between them.
      nlohmann::json pong = {{"t", "pong"}, {"t1", j["t1"]}, {"t2", t2}, {"t3", t3}};
      auto w = co_await vq::msg::write_msg_body(*control, pong.dump());
      if (!w) break;
    } else if (t == "pong") {
      print_raw(**body);
    } else {
      print_raw(**body);
    }
  }
  print_line({{"ev", "session_end"}});
  // A later link may have put its own stream here by now; clearing that would cut the new session
  // off from the script.
  if (gw.control == control) gw.control.reset();
}

// Splits a connection into concurrent jobs: datagrams, unidirectional streams as tracks and, in
// this coroutine itself, bidirectional streams as requests.
asio::awaitable<void> serve_conn(Gateway& gw, std::shared_ptr<PeerConn> conn) {
  const auto ex = co_await asio::this_coro::executor;
  // The gateway takes every vehicle in: no limits of a stranger on its streams.
  conn->main().admit();
  asio::co_spawn(ex, read_datagrams(conn), vq::aio::LogFailure("read_datagrams"));
  // The lambda is handed over uncalled, so co_spawn keeps its captures while the coroutine runs.
  // Calling it here would leave the coroutine with a destroyed closure.
  asio::co_spawn(
      ex,
      [&gw, conn]() -> asio::awaitable<void> {
        for (;;) {
          auto uni = co_await conn->main().accept_uni();
          if (!uni) {
            co_return;
          }
          const auto track_ex = co_await asio::this_coro::executor;
          asio::co_spawn(track_ex, serve_track(gw, std::move(*uni)),
                         vq::aio::LogFailure("serve_track"));
        }
      },
      vq::aio::LogFailure("track accept"));
  for (;;) {
    auto bi = co_await conn->main().accept_bi();
    if (!bi) co_return;
    auto body = co_await vq::msg::read_msg_body(*bi, 65536);
    if (!body || !*body) continue;
    nlohmann::json j = vq::parse_json_or_discarded(**body);
    if (j.is_object() && j.value("svc", "") == "link") {
      // Spawned because a link lasts as long as its session and this loop must go on accepting. A
      // further link is served too and takes over gw.control.
      asio::co_spawn(ex, serve_link(gw, conn, std::move(*bi), **body),
                     vq::aio::LogFailure("serve_link"));
    } else {
      vq::msg::Reply no{false, std::string("网关只收 link"), std::nullopt};
      auto refused = co_await vq::msg::write_msg(*bi, no);
      (void)refused;
    }
  }
}

// A line takes effect only once its newline has arrived. The end of input ends this coroutine
// alone, and the gateway goes on serving.
asio::awaitable<void> read_script(Gateway& gw) {
  // The descriptor closes what it owns, so it gets a duplicate and standard input itself stays
  // open.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(0));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(buf.data()),
                     asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    // The read may have fetched more than one line. Only the first n bytes go, and the rest waits
    // for the next turn.
    buf.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    if (line == "silence") {
      gw.silent = true;
    } else if (line == "talk") {
      gw.silent = false;
    } else if (line == "close") {
      if (gw.control) gw.control->finish();
    } else if (line.starts_with("joy ") || line.starts_with("joyraw ")) {
      if (!gw.conn) continue;
      std::vector<std::uint8_t> body;
      if (line.starts_with("joyraw ")) {
        body = unhex(line.substr(7));
      } else {
        // Milliseconds to microseconds: "joy 250" puts the stamp 250000 before now.
        const std::uint64_t age = std::stoull(line.substr(4)) * 1000;
        const std::uint64_t t = now_us() - age;
        // The body has 81 bytes: a 1, the time in eight bytes with the high one first, then 72 of
        // payload. Past the four letters each payload byte equals its own offset, 4 to 71, so a
        // shift or a cut shows up in the data.
        body.push_back(1);
        for (int i = 7; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
        const char* magic = "FJOY";
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(magic[i]));
        for (int i = 4; i < 72; ++i) body.push_back(static_cast<std::uint8_t>(i));
      }
      const bool sent = gw.conn->send_channel_datagram(2, body);
      print_line({{"ev", "joy_sent"}, {"ok", sent}});
    } else {
      co_await send_body(gw, line);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    std::cerr << "usage: tolva-testgw --dir DIR --port P [--server H:P --server-fp FP] "
                 "[--refuse WHY] [--no-answer]\n";
    return 2;
  }
  // Log output goes to stderr, since stdout carries the JSON lines that the tests read.
  spdlog::set_default_logger(spdlog::stderr_color_mt("testgw"));
  // Comes before the first use of the directory: opening a track file would not create it.
  std::filesystem::create_directories(parsed->dir);
  asio::io_context io;
  auto identity = vq::net::load_or_create_identity(parsed->dir);
  if (!identity) {
    std::cerr << identity.error().text() << "\n";
    return 1;
  }
  auto udp_socket = vq::net::bind_udp_v6(io.get_executor(), parsed->port);
  if (!udp_socket) {
    std::cerr << udp_socket.error().text() << "\n";
    return 1;
  }
  auto sock = vq::net::VqSocket::make(std::move(*udp_socket));
  if (!sock) return 1;
  auto server = vq::net::server_config(*identity, vq::net::kPeerAlpn, vq::net::transport_config());
  if (!server) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  auto endpoint = vq::net::Endpoint::make(*sock, *server);
  if (!endpoint) return 1;
  vq::net::NodeSettings settings;
  settings.data_dir = parsed->dir;
  settings.name = "testgw";
  settings.server_fp = parsed->server_fp;
  settings.fixed_port = parsed->port;
  if (parsed->server) {
    const auto colon = parsed->server->rfind(':');
    settings.server_addr = vq::net::udp::endpoint(
        asio::ip::make_address(parsed->server->substr(0, colon)),
        static_cast<std::uint16_t>(std::stoi(parsed->server->substr(colon + 1))));
  }
  auto node = vq::net::start_node(std::move(settings), *identity, *endpoint, (*sock)->state());
  if (!node) {
    std::cerr << node.error().text() << "\n";
    return 1;
  }
  // Every unidirectional stream is the gateway's own: no path manager competes for them.
  (*node)->set_sock_paths(nullptr);
  // The coroutines hold this by reference. It lives in main's frame, which lasts for the whole of
  // io.run().
  Gateway gw;
  gw.args = *parsed;
  print_line({{"ev", "up"}, {"fp", (*node)->fingerprint()}});
  asio::co_spawn(
      io,
      [&gw, n = *node]() -> asio::awaitable<void> {
        // The device ID, once the directory gives one.
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Up to 100 tries with 100 ms between them, about ten seconds; after that no id line is
        // printed.
        for (int i = 0; i < 100; ++i) {
          if (auto id = n->my_id()) {
            print_line({{"ev", "id"}, {"id", *id}});
            break;
          }
          t.expires_after(std::chrono::milliseconds(100));
          co_await t.async_wait(asio::use_awaitable);
        }
        (void)gw;
      },
      vq::aio::LogFailure("device"));
  asio::co_spawn(
      io,
      [&gw, n = *node]() -> asio::awaitable<void> {
        for (;;) {
          auto conn = co_await n->conn_queue().pop();
          if (!conn) co_return;
          const auto conn_ex = co_await asio::this_coro::executor;
          // Each connection gets its own coroutine, so the queue is emptied while earlier vehicles
          // are still served.
          asio::co_spawn(conn_ex, serve_conn(gw, conn), vq::aio::LogFailure("serve_conn"));
        }
      },
      vq::aio::LogFailure("conn accept"));
  asio::co_spawn(io, read_script(gw), vq::aio::LogFailure("read_script"));
  io.run();
  return 0;
}
