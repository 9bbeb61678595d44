// The browser viewer gateway: its accept loop and idle rule, the header peek, the plain answers,
// and the WebSocket session with its three tasks between the page and the peer's stream.
#include "tolva/web/web_gateway.hpp"

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/auth/auth_exchange.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/web/socket_owner.hpp"
#include "tolva/web/web_request.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/cloexec.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/text.hpp"

namespace tolva::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vq::Error;
using vq::IoKind;
using vq::Result;
using namespace vq::aio::race_operators;

namespace {

constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kPageQueue = 8;
constexpr auto kTick = std::chrono::seconds(5);
constexpr auto kHeadWait = std::chrono::seconds(5);
constexpr auto kPeekPause = std::chrono::milliseconds(5);
// A refused page that never answers the close frame is not waited for longer.
constexpr auto kCloseWait = std::chrono::seconds(2);

std::shared_ptr<spdlog::logger> web_gateway_log() { return target_logger("tolva::web"); }

struct GatewayState {
  GatewayRequest request;
  std::string token;
  std::uint16_t port = 0;
  DesktopOpener open;
  std::mutex mutex;
  Activity activity;

  void session_started() {
    std::lock_guard lock(mutex);
    ++activity.sessions;
    activity.last_change = Clock::now();
  }
  void session_ended() {
    std::lock_guard lock(mutex);
    if (activity.sessions > 0) --activity.sessions;
    activity.last_change = Clock::now();
  }
  Activity snapshot() {
    std::lock_guard lock(mutex);
    return activity;
  }
};

// One message for the page.
struct PageMessage {
  bool text = false;
  std::string bytes;
};

using Ws = websocket::stream<beast::tcp_stream>;

// Looks at the head without taking it off the socket; none when the client closed first.
asio::awaitable<Result<std::optional<std::string>>> peek_head(tcp::socket& sock,
                                                              Clock::time_point deadline) {
  std::string buffer(kHeadPeekBytes, '\0');
  // A client that sends nothing at all is held to the same deadline.
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  for (;;) {
    std::variant<std::tuple<boost::system::error_code, std::size_t>,
                 std::tuple<boost::system::error_code>>
        peeked = co_await (sock.async_receive(asio::buffer(buffer), tcp::socket::message_peek,
                                              asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (peeked.index() == 1) co_return Error::io(IoKind::timed_out, "请求头 5 秒没收全");
    auto [ec, n] = std::get<0>(peeked);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return std::optional<std::string>();
    if (ec && ec != asio::error::interrupted) co_return vq::msg::io_error(ec);
    const std::string_view seen(buffer.data(), n);
    if (head_complete(seen)) co_return std::optional<std::string>(std::string(seen));
    if (Clock::now() >= deadline) co_return Error::io(IoKind::timed_out, "请求头 5 秒没收全");
    co_await vq::aio::sleep_for(kPeekPause);
  }
}

asio::awaitable<Result<void>> answer_plain(tcp::socket& sock, std::size_t head_bytes, Route route) {
  std::vector<char> discard(head_bytes);
  std::size_t done = 0;
  while (done < head_bytes) {
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(discard.data() + done, head_bytes - done),
                                      asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return vq::msg::io_error(ec);
    done += n;
  }
  const bool page = route == Route::page;
  const bool forbidden = route == Route::forbidden;
  const std::string_view body = page ? viewer_page() : forbidden ? kForbiddenBody : kNotFoundBody;
  std::string answer = answer_head(page        ? "200 OK"
                                   : forbidden ? "403 Forbidden"
                                               : "404 Not Found",
                                   body.size());
  answer.append(body);
  auto [ec, n] =
      co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return vq::msg::io_error(ec);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  co_return Result<void>{};
}

// ---- the session's tasks ----------------------------------------------------------------------

asio::awaitable<Result<void>> peer_to_page(vq::aio::Receiver<Result<vq::msg::TaggedFrame>> frames,
                                           vq::aio::Sender<PageMessage> out) {
  for (;;) {
    std::optional<Result<vq::msg::TaggedFrame>> item = co_await frames.receive();
    if (!item) co_return Result<void>{};
    if (!*item) co_return item->error();
    vq::msg::TaggedFrame& frame = **item;
    PageMessage m;
    if (frame.kind == vq::msg::kFrameVideo || frame.kind == vq::msg::kFrameAudio) {
      m.bytes.assign(frame.payload.begin(), frame.payload.end());
    } else if (frame.kind == vq::msg::kFrameControl) {
      m.text = true;
      m.bytes = vq::lossy_utf8(std::string_view(reinterpret_cast<const char*>(frame.payload.data()),
                                                frame.payload.size()));
    } else {
      continue;
    }
    if (!co_await out.send(std::move(m))) co_return Result<void>{};
  }
}

asio::awaitable<Result<void>> datagram_to_page(std::shared_ptr<SidSubscription> sub,
                                               vq::aio::Sender<PageMessage> out) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> payload = co_await sub->receive();
    if (!payload) co_return Result<void>{};
    if (out.try_send(PageMessage{false, std::string(payload->begin(), payload->end())}) ==
        vq::aio::Sent::closed) {
      co_return Result<void>{};
    }
  }
}

asio::awaitable<Result<void>> page_writer(std::shared_ptr<Ws> ws,
                                          vq::aio::Receiver<PageMessage> queue) {
  for (;;) {
    std::optional<PageMessage> m = co_await queue.receive();
    if (!m) co_return Result<void>{};
    ws->text(m->text);
    auto [ec, n] =
        co_await ws->async_write(asio::buffer(m->bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::io(IoKind::other, ec.message());
  }
}

// Until the page closes or its stream fails; each text goes to the peer before the next is read.
asio::awaitable<Result<void>> page_to_peer(std::shared_ptr<Ws> ws, FrameWrite write,
                                           std::uint32_t sid, bool datagrams) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      co_return Result<void>{};
    }
    if (ec) co_return Error::io(IoKind::other, ec.message());
    if (!ws->got_text()) continue;
    const auto data = buffer.cdata();
    std::string text(static_cast<const char*>(data.data()), data.size());
    text = with_audio_sid(std::move(text), sid, datagrams);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (Result<void> w = co_await write(vq::msg::kFrameControl, {bytes, text.size()}); !w) {
      co_return w;
    }
  }
}

// Until one of the session's tasks ends; the page's pending read is then cut off, as a read of
// the WebSocket may not stop at a cancellation.
asio::awaitable<void> wait_task_end(std::shared_ptr<vq::aio::Notify> ended,
                                    std::shared_ptr<Ws> ws) {
  co_await ended->wait();
  beast::get_lowest_layer(*ws).cancel();
}

Result<std::uint32_t> random_sid() {
  Result<Bytes> b = random_bytes(4);
  if (!b) return b.error();
  const std::uint32_t v = (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) |
                          (std::uint32_t{(*b)[2]} << 8) | std::uint32_t{(*b)[3]};
  return v | 1u;
}

// A session that opened: bridges until one side ends; the socket is then dropped without a close
// frame.
asio::awaitable<Result<void>> bridge(std::shared_ptr<Ws> ws, DesktopLink link,
                                     std::string_view peer) {
  web_gateway_log()->info("远程桌面：看 {} 的 {}", peer, link.why);
  const auto ex = co_await asio::this_coro::executor;
  Result<std::uint32_t> sid = random_sid();
  if (!sid) co_return sid.error();
  std::shared_ptr<SidSubscription> sub;
  if (link.subscribe) sub = std::make_shared<SidSubscription>(link.subscribe(*sid));
  auto [out, queue] = vq::aio::make_channel<PageMessage>(kPageQueue);
  auto ended = std::make_shared<vq::aio::Notify>(ex);
  FrameReader reader = spawn_frame_reader(ex, link.read, nullptr);
  auto to_page = vq::aio::Task<Result<void>>::spawn(ex, peer_to_page(std::move(reader.frames), out),
                                                    {"", nullptr, ended});
  vq::aio::Task<Result<void>> dgrams;
  if (sub) dgrams = vq::aio::Task<Result<void>>::spawn(ex, datagram_to_page(sub, out));
  out.reset();
  auto writer = vq::aio::Task<Result<void>>::spawn(ex, page_writer(ws, std::move(queue)),
                                                   {"", nullptr, ended});

  Result<void> outcome;
  std::variant<Result<void>, std::monostate> first = co_await (
      page_to_peer(ws, link.write, *sid, link.subscribe != nullptr) || wait_task_end(ended, ws));
  if (first.index() == 0) {
    outcome = std::get<0>(first);
  } else {
    outcome = to_page.finished() ? task_result(to_page) : task_result(writer);
  }
  // Dropped without a close frame: the page sees the connection go.
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
  reader.task.cancel();
  to_page.cancel();
  writer.cancel();
  dgrams.cancel();
  co_await reader.task.join();
  co_await to_page.join();
  co_await writer.join();
  if (dgrams) co_await dgrams.join();
  sub.reset();
  co_return outcome;
}

asio::awaitable<Result<void>> serve_websocket(tcp::socket sock,
                                              std::shared_ptr<GatewayState> state) {
  auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(sock)));
  auto [ec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::io(IoKind::other, ec.message());
  state->session_started();
  struct Ended {
    GatewayState& s;
    ~Ended() { s.session_ended(); }
  } ended{*state};

  vq::msg::req::Desktop desktop;
  desktop.display = state->request.display;
  desktop.view_only = state->request.view_only;
  Result<DesktopLink> link = co_await state->open(vq::msg::Req{std::move(desktop)});
  if (!link) {
    const std::string reason = close_reason(link.error().text());
    beast::get_lowest_layer(*ws).expires_after(kCloseWait);
    co_await ws->async_close(
        websocket::close_reason(static_cast<websocket::close_code>(kCloseRefused), reason),
        asio::as_tuple(asio::use_awaitable));
    co_return link.error();
  }
  co_return co_await bridge(ws, std::move(*link), state->request.peer);
}

asio::awaitable<Result<void>> web_gateway(tcp::socket sock, std::shared_ptr<GatewayState> state) {
  const Clock::time_point deadline = Clock::now() + kHeadWait;
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (ec) co_return vq::msg::io_error(ec);
  const tcp::endpoint from = sock.remote_endpoint(ec);
  if (ec) co_return vq::msg::io_error(ec);
  const tcp::endpoint to = sock.local_endpoint(ec);
  if (ec) co_return vq::msg::io_error(ec);
  const std::optional<unsigned> owner = tcp_socket_uid(from, to);
  if (!owner) co_return Error::msg("查不到连接属于哪个 uid，没理");
  if (*owner != state->request.owner_uid) {
    co_return Error::msg(
        fmt::format("连接属于 uid {}，不是 uid {}，没理", *owner, state->request.owner_uid));
  }

  Result<std::optional<std::string>> head = co_await peek_head(sock, deadline);
  if (!head) co_return head.error();
  if (!*head) co_return Result<void>{};
  const RequestHead request = parse_request_head(**head);
  const Route route = route_request(request, state->token, state->port);
  if (route == Route::websocket) co_return co_await serve_websocket(std::move(sock), state);
  if (route == Route::forbidden) {
    web_gateway_log()->warn("远程桌面网页：请求不是本机这个页面发的（Host 或 Origin 不对），没给");
  }
  co_return co_await answer_plain(sock, head_length(**head), route);
}

asio::awaitable<void> gateway_connection_task(tcp::socket sock,
                                              std::shared_ptr<GatewayState> state) {
  Result<void> done = co_await web_gateway(std::move(sock), std::move(state));
  if (!done) web_gateway_log()->warn("远程桌面网页：{}", done.error().text());
}

asio::awaitable<void> gateway_accept_loop(tcp::acceptor listener,
                                          std::shared_ptr<GatewayState> state, std::uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  bool seen_open = false;
  asio::steady_timer tick(ex);
  Clock::time_point next_tick = Clock::now() + kTick;
  for (;;) {
    tick.expires_at(next_tick);
    // Each socket's tasks take turns on its own strand: the WebSocket is not thread-safe.
    const asio::any_io_executor strand = asio::make_strand(ex);
    std::variant<std::tuple<boost::system::error_code, tcp::socket>,
                 std::tuple<boost::system::error_code>>
        first = co_await (listener.async_accept(strand, asio::as_tuple(asio::use_awaitable)) ||
                          tick.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
      auto& [ec, sock] = std::get<0>(first);
      if (!ec) {
        vq::aio::close_on_exec(sock);
        asio::co_spawn(strand, gateway_connection_task(std::move(sock), state),
                       vq::aio::LogFailure("网页的连接", web_gateway_log()));
      }
      continue;
    }
    next_tick = Clock::now() + kTick;
    const IdleVerdict verdict = idle_verdict(state->snapshot(), seen_open, Clock::now());
    seen_open = verdict.seen_open;
    if (verdict.stop) {
      web_gateway_log()->info("远程桌面网页 127.0.0.1:{} 没人用了，关掉", port);
      co_return;
    }
  }
}

}  // namespace

DesktopOpener node_desktop_opener(std::shared_ptr<vq::net::Node> node,
                                  std::shared_ptr<AuthState> auth, ConnNotes notes,
                                  std::shared_ptr<SidRouters> routers, std::string peer) {
  return [node = std::move(node), auth = std::move(auth), notes = std::move(notes),
          routers = std::move(routers),
          peer = std::move(peer)](vq::msg::Req request) -> asio::awaitable<Result<DesktopLink>> {
    Result<std::shared_ptr<vq::net::PeerConn>> conn =
        co_await connect_authenticated(node, peer, auth, notes);
    if (!conn) co_return conn.error();
    Result<RequestOnConn> opened = co_await request_on_connection(*conn, request, notes.log);
    if (!opened) co_return opened.error();
    if (!opened->reply.ok) co_return Error::msg(opened->reply.why.value_or(""));
    auto stream = std::make_shared<vq::net::Stream>(std::move(opened->stream));
    DesktopLink link;
    link.why = opened->reply.why.value_or("");
    link.read = [stream] { return vq::msg::read_tagged_frame(*stream); };
    link.write = [stream](std::uint8_t kind, std::span<const std::uint8_t> payload) {
      return vq::msg::write_tagged_frame(*stream, kind, payload);
    };
    if (max_datagram_payload((*conn)->main())) {
      link.subscribe = [routers, c = *conn](std::uint32_t sid) {
        return subscribe_sid_datagrams(*routers, c, sid);
      };
    }
    link.keep = std::make_shared<
        std::pair<std::shared_ptr<vq::net::Stream>, std::shared_ptr<vq::net::PeerConn>>>(stream,
                                                                                         *conn);
    co_return link;
  };
}

Result<std::string> start_web_gateway(const asio::any_io_executor& ex, DesktopOpener open,
                                      GatewayRequest request) {
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  listener.open(where.protocol(), ec);
  vq::aio::close_on_exec(listener);
  if (!ec) listener.bind(where, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vq::msg::io_error(ec);
  const std::uint16_t port = listener.local_endpoint(ec).port();
  if (ec) return vq::msg::io_error(ec);
  Result<Bytes> secret = random_bytes(kTokenBytes);
  if (!secret) return secret.error();

  auto state = std::make_shared<GatewayState>();
  state->request = std::move(request);
  state->token = hex_token(secret->data(), secret->size());
  state->port = port;
  state->open = std::move(open);
  state->activity.last_change = Clock::now();
  std::string address = page_address(port, state->token);
  asio::co_spawn(ex, gateway_accept_loop(std::move(listener), std::move(state), port),
                 vq::aio::LogFailure("网页的监听", web_gateway_log()));
  return address;
}

}  // namespace tolva::web
