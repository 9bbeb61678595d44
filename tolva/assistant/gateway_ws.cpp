// The WebSocket client to the voice gateway, straight over the QUIC stream of the `fwd` request.
#include "tolva/assistant/gateway_ws.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "vq-asio/race.hpp"
#include "vq-asio/task.hpp"

// Beast ends a WebSocket by tearing its next layer down; for a QUIC stream that is the end of
// our sending side (the peer's own end follows from its close reply).
namespace vq::net {

void teardown(boost::beast::role_type, Stream& stream, boost::beast::error_code& ec) {
  stream.finish();
  ec = {};
}

// A close cut short: both directions of the stream stop at once.
void beast_close_socket(Stream& stream) {
  stream.reset(0);
  stream.stop_sending(0);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, Stream& stream, TeardownHandler&& handler) {
  stream.finish();
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                     boost::beast::error_code{}));
}

}  // namespace vq::net

namespace tolva::assistant {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using vq::Error;
using vq::Result;
using namespace vq::aio::race_operators;

namespace {

using Ws = websocket::stream<vq::net::Stream>;

constexpr auto kCloseLimit = std::chrono::seconds(2);

bool bad_url_byte(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Every read of the WebSocket happens here: a read cancelled half-way could leave it unusable.
asio::awaitable<void> read_gateway(std::shared_ptr<Ws> ws, vq::aio::Sender<GatewayMsg> tx) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      GatewayMsg end;
      if (ec == websocket::error::closed) {
        end.kind = GatewayMsg::Kind::closed;
        const websocket::close_reason& why = ws->reason();
        if (why.code != websocket::close_code::none) {
          end.close = CloseFrame{static_cast<std::uint16_t>(why.code),
                                 std::string(why.reason.data(), why.reason.size())};
        }
      } else if (ec == asio::error::eof || ec == asio::error::operation_aborted) {
        co_return;  // the stream's end (or ours): the channel's close says it
      } else {
        end.kind = GatewayMsg::Kind::failed;
        end.text = ec.message();
      }
      co_await tx.send(std::move(end));
      co_return;
    }
    GatewayMsg msg;
    const asio::const_buffer data = buffer.data();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    if (ws->got_text()) {
      msg.kind = GatewayMsg::Kind::text;
      msg.text.assign(reinterpret_cast<const char*>(bytes), data.size());
    } else {
      msg.kind = GatewayMsg::Kind::binary;
      msg.bytes.assign(bytes, bytes + data.size());
    }
    buffer.consume(n);
    if (!co_await tx.send(std::move(msg))) co_return;
  }
}

class BeastGateway final : public GatewayLink {
 public:
  BeastGateway(std::shared_ptr<Ws> ws, const asio::any_io_executor& ex) : ws_(std::move(ws)) {
    auto [tx, rx] = vq::aio::make_channel<GatewayMsg>(kGatewayQueue);
    rx_ = std::move(rx);
    reader_ = vq::aio::Task<>::spawn(ex, read_gateway(ws_, std::move(tx)));
  }

  asio::awaitable<Result<void>> send_text(std::string text) override {
    ws_->text(true);
    co_return co_await send(asio::buffer(text));
  }
  asio::awaitable<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override {
    ws_->binary(true);
    co_return co_await send(asio::buffer(bytes));
  }
  vq::aio::Receiver<GatewayMsg>& messages() override { return rx_; }

  // Sent beside the reader's pending read, which then ends with the close; the gateway's reply
  // is awaited for a bounded time only.
  asio::awaitable<void> close() override {
    if (!closed_) {
      closed_ = true;
      asio::steady_timer limit(co_await asio::this_coro::executor, kCloseLimit);
      const websocket::close_reason none;
      co_await (ws_->async_close(none, asio::as_tuple(asio::use_awaitable)) ||
                limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    reader_.cancel();
  }

 private:
  asio::awaitable<Result<void>> send(asio::const_buffer bytes) {
    auto [ec, n] = co_await ws_->async_write(bytes, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::msg(ec.message());
    co_return Result<void>{};
  }

  std::shared_ptr<Ws> ws_;
  vq::aio::Receiver<GatewayMsg> rx_;
  vq::aio::Task<> reader_;
  bool closed_ = false;
};

}  // namespace

Result<std::string> ws_target(std::string_view host, std::uint16_t port, std::string_view path) {
  bool ok = !host.empty() && (path.empty() || path.front() == '/');
  for (unsigned char c : host) ok = ok && !bad_url_byte(c) && c != '/';
  for (unsigned char c : path) ok = ok && !bad_url_byte(c);
  if (!ok) return Error::msg(fmt::format("invalid URL: ws://{}:{}{}", host, port, path));
  return path.empty() ? std::string("/") : std::string(path);
}

Result<void> check_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return Error::msg("failed to parse header value");
  }
  return {};
}

asio::awaitable<Result<std::shared_ptr<GatewayLink>>> open_gateway_ws(vq::net::Stream stream,
                                                                      GatewayRequest request) {
  using Out = Result<std::shared_ptr<GatewayLink>>;
  Result<std::string> target = ws_target(request.host, request.port, request.path);
  if (!target) co_return Out(boost::system::in_place_error, target.error());
  const std::string authorization = "Bearer " + request.token;
  const std::string device = "tolva:" + request.device_id;
  const std::string client = "tolva-" + request.client_id;
  for (const std::string* value : {&authorization, &device, &client}) {
    if (Result<void> ok = check_header_value(*value); !ok) {
      co_return Out(boost::system::in_place_error, ok.error());
    }
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<Ws>(std::move(stream));
  ws->set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
    req.set("Authorization", authorization);
    req.set("Protocol-Version", "1");
    req.set("Device-Id", device);
    req.set("Client-Id", client);
  }));
  const std::string host = fmt::format("{}:{}", request.host, request.port);
  websocket::response_type response;
  auto [ec] =
      co_await ws->async_handshake(response, host, *target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (response.result() == beast::http::status::unauthorized) {
      co_return Out(boost::system::in_place_error, Error::msg("语音网关的令牌不对"));
    }
    co_return Out(boost::system::in_place_error,
                  Error::msg(ec.message()).context("跟语音网关握手"));
  }
  co_return std::shared_ptr<GatewayLink>(std::make_shared<BeastGateway>(std::move(ws), ex));
}

}  // namespace tolva::assistant
