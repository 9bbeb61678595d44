// A scripted voice gateway for the end-to-end tests: a WebSocket server that wants a bearer
// token, records every request head and message, answers the hello as told and sends what a
// control FIFO asks for (speech as 24 kHz PCM, texts, pings, a close).
//
//   tolva-testvoice --dir OUT --token T [--port 20100] [--hello MODE] [--prelude] [--control FIFO]
//
// MODE: "sid:S" (a hello with session_id S, the default "sid:s1"), "nosid" (a hello without
// session_id), "never" (only {"type":"Hello"}), "error:TEXT" (an error message), "status:N"
// (the upgrade answered with HTTP status N). --prelude sends a binary message, a ping and a text
// that is not JSON before the hello reply. Control lines: "tone HZ MS", "text JSON", "ping",
// "close CODE REASON". OUT gets head-N.txt (the raw request head of connection N),
// uplink-N.raw (the binary messages' bytes) and messages.jsonl (one line per connection event
// and message).
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "vq-asio/log_failure.hpp"
#include "vq-net/json_text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using json = nlohmann::json;

namespace {

// An empty control means that no FIFO is read; the server then only reacts to its clients.
struct Options {
  std::string dir = ".";
  std::string token;
  unsigned short port = 20100;
  std::string hello = "sid:s1";
  bool prelude = false;
  std::string control;
};

using Ws = websocket::stream<tcp::socket>;
using Lines = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// State shared by the connections and the control loop, touched only from the io_context's thread.
// The FIFO thread stays away from it and just posts lines.
struct Gateway {
  Options o;
  int connections = 0;
  // Set once a connection's hello has been handled, so an open connection that has sent none
  // cannot be reached by control lines.
  std::shared_ptr<Ws> current;  // the connection that control lines act on
  int current_n = 0;
  std::ofstream log;

  // Each note is flushed as one line, so a test can follow the file while the server runs.
  void note(const json& line) { log << line.dump() << std::endl; }
  void note_event(int n, const std::string& event) { note({{"conn", n}, {"event", event}}); }
  void note_text(int n, const std::string& key, const std::string& value) {
    note({{"conn", n}, {key, value}});
  }
  void note_binary(int n, std::size_t size) { note({{"conn", n}, {"binary", size}}); }
  // The code key is present only when the peer closed with a close frame; a dropped connection has
  // the error text alone.
  void note_end(int n, const std::string& error, std::optional<int> code) {
    json end = {{"conn", n}, {"event", "end"}, {"error", error}};
    if (code) end["code"] = *code;
    note(end);
  }
};

// rfind with position 0 can match only at the start, so the rest of the string is not searched.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Answers a refused upgrade in plain HTTP/1.1, before any WebSocket exists on the socket.
// prepare_payload sets the Content-Length from the body, so it has to follow the body. Write and
// shutdown errors are dropped, as the connection is over either way.
asio::awaitable<void> answer_status(tcp::socket& sock, unsigned status) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain");
  res.body() = "no\n";
  res.prepare_payload();
  co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

// The text is held by reference, so it must outlive the write. Callers await the call at once,
// which keeps even a temporary such as line.substr(5) alive until it is done.
asio::awaitable<void> send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// Case matters: "Hello" is not a hello. contains comes before the lookup because operator[] on a
// const object must not be given a missing key.
bool is_hello(const json& msg) {
  return msg.is_object() && msg.contains("type") && msg["type"] == "hello";
}

// The parser sees the head alone, so a request that announces a body, say with Content-Length: 5,
// is not done and gives nullopt like a malformed one.
std::optional<http::request<http::empty_body>> parse_head(const std::string& head) {
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(asio::buffer(head), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

// Takes one connection from the raw request head to its end. The head is read by hand so that it
// can be stored byte for byte before the HTTP parser touches it.
asio::awaitable<void> serve(tcp::socket sock, std::shared_ptr<Gateway> g) {
  const int n = ++g->connections;
  std::string raw;
  const std::string blank_line = "\r\n\r\n";
  auto [rec, got] = co_await asio::async_read_until(sock, asio::dynamic_buffer(raw), blank_line,
                                                    asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  // The read can fetch bytes beyond the delimiter; got ends right after the blank line and cuts
  // them off.
  const std::string head = raw.substr(0, got);
  // Written before the checks below, so refused requests leave their head file too.
  std::ofstream(g->o.dir + "/head-" + std::to_string(n) + ".txt", std::ios::binary) << head;
  std::optional<http::request<http::empty_body>> parsed = parse_head(head);
  if (!parsed) {
    g->note_event(n, "bad request");
    co_return;
  }
  const http::request<http::empty_body> req = std::move(*parsed);
  // A missing header reads as empty text and gets the 401 as well. This comes before the status
  // mode, so a wrong token is answered with 401 there too.
  if (req[http::field::authorization] != "Bearer " + g->o.token) {
    g->note_event(n, "401");
    co_await answer_status(sock, 401);
    co_return;
  }
  if (starts_with(g->o.hello, "status:")) {
    g->note_event(n, "status");
    co_await answer_status(sock, static_cast<unsigned>(std::stoi(g->o.hello.substr(7))));
    co_return;
  }
  auto ws = std::make_shared<Ws>(std::move(sock));
  // The upgrade request has already been taken off the socket, so the parsed copy is handed in; a
  // plain accept would wait for another one.
  auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  g->note_event(n, "open");
  std::ofstream uplink(g->o.dir + "/uplink-" + std::to_string(n) + ".raw", std::ios::binary);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::optional<int> code;
      // Only a close frame from the peer sets a reason; for other errors there is no code to
      // report.
      if (ec == websocket::error::closed) code = static_cast<int>(ws->reason().code);
      g->note_end(n, ec.message(), code);
      break;
    }
    const std::string data = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so without this the next message would start with the old
    // one.
    buffer.consume(size);
    if (!ws->got_text()) {
      uplink.write(data.data(), static_cast<std::streamsize>(data.size()));
      uplink.flush();
      g->note_binary(n, data.size());
      continue;
    }
    g->note_text(n, "text", data);
    const json msg = vq::parse_json_or_discarded(data);
    // Other texts are recorded and get no answer. Each hello is answered, a repeated one included.
    if (!is_hello(msg)) continue;
    if (g->o.prelude) {
      std::vector<std::uint8_t> noise(640, 1);
      ws->binary(true);
      co_await ws->async_write(asio::buffer(noise), asio::as_tuple(asio::use_awaitable));
      const websocket::ping_data empty_ping;
      co_await ws->async_ping(empty_ping, asio::as_tuple(asio::use_awaitable));
      const std::string not_json = "this is not json";
      co_await send_text(*ws, not_json);
    }
    // The modes are tried in turn. One that matches none leaves the reply empty, and nothing is
    // sent.
    const std::string& mode = g->o.hello;
    std::string reply;
    if (starts_with(mode, "sid:")) {
      reply = json{{"type", "hello"}, {"session_id", mode.substr(4)}, {"transport", "websocket"}}
                  .dump();
    } else if (mode == "nosid") {
      reply = R"({"type":"hello"})";
    } else if (mode == "never") {
      reply = R"({"type":"Hello"})";
    } else if (starts_with(mode, "error:")) {
      reply = json{{"type", "error"}, {"message", mode.substr(6)}}.dump();
    }
    if (!reply.empty()) co_await send_text(*ws, reply);
    // Comes after the reply, so control lines cannot put a message ahead of it on a new
    // connection. A hello on another connection takes the place over, and the latest one wins.
    g->current = ws;
    g->current_n = n;
  }
  // Cleared only if it is still this connection, as a newer one may have taken its place.
  if (g->current == ws) g->current.reset();
}

// Speech as the gateway sends it: 24 kHz mono 16-bit little-endian, in 100 ms messages.
asio::awaitable<void> send_tone(Ws& ws, double hz, int ms) {
  // 24 samples per millisecond, two bytes each, so 100 ms fill 4800 bytes. A tone of 250 ms has
  // 6000 samples and goes out as messages of 4800, 4800 and 2400 bytes. Nothing paces them: each
  // follows as soon as the write before it completes.
  const int total = 24 * ms;
  std::vector<std::uint8_t> chunk;
  for (int i = 0; i < total; ++i) {
    // The phase comes from the running index i, so the wave goes on without a jump from one
    // message to the next. The peak of 10000 stays well inside the 16-bit range.
    const auto v =
        static_cast<std::int16_t>(10000 * std::sin(2 * std::numbers::pi * hz * i / 24000.0));
    chunk.push_back(static_cast<std::uint8_t>(v));
    // The low byte goes first. The cast to unsigned makes the shift work on the bit pattern: -2 is
    // 0xFFFE and is sent as FE FF.
    chunk.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    if (chunk.size() == 4800 || i + 1 == total) {
      ws.binary(true);
      co_await ws.async_write(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      chunk.clear();
    }
  }
}

// Carries out control lines one at a time, so a line waits until the one before it has finished.
// An unknown line is noted and has no other effect.
asio::awaitable<void> run_control(std::shared_ptr<Gateway> g, std::shared_ptr<Lines> lines) {
  for (;;) {
    auto [ec, line] = co_await lines->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // A copy, since serve may clear g->current while an action below is waiting.
    std::shared_ptr<Ws> ws = g->current;
    if (!ws) {
      // Connection numbers start at 1, so 0 marks a line that came while there was nobody to act
      // on.
      g->note_text(0, "no connection", line);
      continue;
    }
    g->note_text(g->current_n, "control", line);
    if (starts_with(line, "tone ")) {
      double hz = 0;
      int ms = 0;
      std::sscanf(line.c_str() + 5, "%lf %d", &hz, &ms);
      co_await send_tone(*ws, hz, ms);
    } else if (starts_with(line, "text ")) {
      co_await send_text(*ws, line.substr(5));
    } else if (line == "ping") {
      const websocket::ping_data no_payload;
      co_await ws->async_ping(no_payload, asio::as_tuple(asio::use_awaitable));
    } else if (starts_with(line, "close ")) {
      const std::string rest = line.substr(6);
      // "close 1000 bye" splits into code 1000 and reason "bye". Without a space, as in "close
      // 1001", substr takes the whole rest as the code and the reason is empty.
      const std::size_t space = rest.find(' ');
      const auto code = static_cast<std::uint16_t>(std::stoi(rest.substr(0, space)));
      const std::string reason = space == std::string::npos ? "" : rest.substr(space + 1);
      const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
      co_await ws->async_close(why, asio::as_tuple(asio::use_awaitable));
    }
    // Tells a test that the action has returned, not that it succeeded: the results of the writes
    // are not looked at.
    g->note_text(g->current_n, "done", line);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Gateway> g) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection runs in its own coroutine, so several can be open at once and share g.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(sock), g),
                   vq::aio::LogFailure("serve"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto g = std::make_shared<Gateway>();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i onto the value, so the loop goes on with the next option. A last option without a
    // value gets empty text.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--dir")
      g->o.dir = next();
    else if (a == "--token")
      g->o.token = next();
    else if (a == "--port")
      g->o.port = static_cast<unsigned short>(std::stoi(next()));
    else if (a == "--hello")
      g->o.hello = next();
    else if (a == "--prelude")
      g->o.prelude = true;
    else if (a == "--control")
      g->o.control = next();
    else {
      std::cerr << "tolva-testvoice: unknown argument " << a << "\n";
      return 2;
    }
  }
  // Opened after the options are read, since the path depends on --dir. It appends, so the lines
  // of earlier runs stay, while head and uplink files are written anew.
  g->log.open(g->o.dir + "/messages.jsonl", std::ios::app);
  asio::io_context io;
  // Binds and listens right here, before the "listening" line is printed, so a test that waits for
  // that line can connect. Only the local machine can reach it.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), g->o.port));
  // Holds up to 64 lines while run_control is busy, for instance with a long tone.
  auto lines = std::make_shared<Lines>(io, 64);
  asio::co_spawn(io, accept_loop(acceptor, g), vq::aio::LogFailure("accept_loop"));
  asio::co_spawn(io, run_control(g, lines), vq::aio::LogFailure("run_control"));
  if (!g->o.control.empty()) {
    // Blocking reads of the FIFO stay off the loop; each line is handed over to it.
    std::thread([&io, lines, path = g->o.control] {
      // Opening a FIFO blocks until a writer comes, and getline ends when the last writer has
      // closed it. Opening it again lets a test write each command with a separate open and close.
      for (;;) {
        std::ifstream fifo(path);
        std::string line;
        while (std::getline(fifo, line)) {
          // The channel is not made for use from several threads, so the send itself runs on the
          // loop's thread. The line is copied because the next getline overwrites it.
          asio::post(io, [lines, line] { lines->try_send(boost::system::error_code{}, line); });
        }
      }
    }).detach();
  }
  std::cout << "listening " << g->o.port << std::endl;
  io.run();
  return 0;
}
