// The rendezvous session task, the handling of the server's messages and the tables they feed.
#include "vq-net/node_rendezvous.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "vq-asio/channel.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/lan.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_rebind.hpp"
#include "vq-net/node_relay.hpp"
#include "vq-net/relay2.hpp"

namespace vq::net {

namespace asio = boost::asio;
namespace aio = vq::aio;
using boost::system::error_code;

struct DialSlot::Impl {
  explicit Impl(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code, DialAnswer)> channel;
};

DialSlot::DialSlot(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
DialSlot::~DialSlot() = default;

bool DialSlot::answer(DialAnswer answer) {
  return impl_->channel.try_send(error_code{}, std::move(answer));
}

asio::awaitable<DialAnswer> DialSlot::wait() {
  auto [ec, answer] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::string("服务器连接断了");
  co_return answer;
}

struct UpChannel::Impl {
  explicit Impl(const asio::any_io_executor& ex) : channel(ex, kCapacity) {}
  asio::experimental::concurrent_channel<void(error_code, msg::Up)> channel;
};

UpChannel::UpChannel(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
UpChannel::~UpChannel() = default;

bool UpChannel::try_send(msg::Up up) {
  return impl_->channel.try_send(error_code{}, std::move(up));
}

asio::awaitable<bool> UpChannel::send(msg::Up up) {
  auto [ec] = co_await impl_->channel.async_send(error_code{}, std::move(up),
                                                 asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<std::optional<msg::Up>> UpChannel::receive() {
  auto [ec, up] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(up);
}

void UpChannel::close() { impl_->channel.close(); }

std::chrono::milliseconds next_pause(std::chrono::milliseconds pause) {
  return std::min(pause * 2, std::chrono::milliseconds(10000));
}

std::vector<std::string> hello_addrs(const std::vector<udp::endpoint>& advertise,
                                     const std::vector<udp::endpoint>& local) {
  std::vector<std::string> out;
  auto add = [&](const udp::endpoint& e) {
    std::string text = addr_text(canonical_addr(e));
    if (out.size() < 16 && std::find(out.begin(), out.end(), text) == out.end()) {
      out.push_back(std::move(text));
    }
  };
  for (const auto& e : advertise) add(e);
  for (const auto& e : local) add(e);
  return out;
}

namespace {

constexpr std::string_view kDirAlpn = "tolva-dir/1";

struct AttemptEnd {
  std::optional<Error> error;  // none: the session ended cleanly
  bool handshake_timeout = false;
};

// Frames of the server stream, read by one task so that no read is ever cut half-way.
using DownItem = Result<std::optional<msg::Down>>;

// Holds the stream itself: it may still be reading when the session loop has ended.
asio::awaitable<void> read_downs(std::shared_ptr<Stream> stream, aio::Sender<DownItem> out) {
  for (;;) {
    DownItem item = co_await msg::read_msg<msg::Down>(*stream);
    const bool last = !item || !*item;
    if (!co_await out.send(std::move(item)) || last) co_return;
  }
}

// Handles a frame read; what ended the stream, once it has ended.
std::optional<AttemptEnd> handle_item(Node& node, std::optional<DownItem> item) {
  if (!item) {
    return AttemptEnd{Error::msg(error_code(asio::experimental::error::channel_closed).message())};
  }
  if (!*item) return AttemptEnd{item->error()};
  if (!**item) return AttemptEnd{};  // the server ended the stream between frames
  handle_down(node, ***item);
  return std::nullopt;
}

// Writes what the node queues. Its receive is never cancelled while the session lives: a
// cancelled receive leaves the channel refusing try_send until the next receive starts.
asio::awaitable<AttemptEnd> write_ups(std::shared_ptr<Stream> stream,
                                      std::shared_ptr<UpChannel> tx) {
  for (;;) {
    std::optional<msg::Up> up = co_await tx->receive();
    if (!up) co_return AttemptEnd{};
    if (auto w = co_await msg::write_msg(*stream, *up); !w) co_return AttemptEnd{w.error()};
  }
}

// A frame that comes in the turn of the tick or the close stays queued for the next pass.
asio::awaitable<AttemptEnd> handle_downs(std::shared_ptr<Node> node, Connection conn,
                                         std::shared_ptr<Stream> stream) {
  using namespace vq::aio::race_operators;
  auto ex = co_await asio::this_coro::executor;
  auto [to_loop, downs] = aio::make_channel<DownItem>(16);
  asio::co_spawn(ex, read_downs(stream, std::move(to_loop)),
                 vq::aio::LogFailure("服务器消息的读取"));
  const auto period = node->settings().server_link_tick;
  asio::steady_timer tick(ex);
  tick.expires_after(period);
  for (;;) {
    auto event = co_await (downs.receive() ||
                           tick.async_wait(asio::as_tuple(asio::use_awaitable)) || conn.closed());
    switch (event.index()) {
      case 0:
        if (auto end = handle_item(*node, std::move(std::get<0>(event)))) co_return std::move(*end);
        break;
      case 1:
        node->set_server_link(true, conn.stats().rtt);
        tick.expires_after(period);
        break;
      default:
        // Frames that came before the close are still the server's word.
        while (std::optional<DownItem> item = downs.try_receive().item) {
          if (handle_item(*node, std::move(item))) break;
        }
        co_return AttemptEnd{Error::msg(std::get<2>(event).text())};
    }
  }
}

asio::awaitable<AttemptEnd> session_loop(std::shared_ptr<Node> node, Connection conn,
                                         std::shared_ptr<Stream> stream,
                                         std::shared_ptr<UpChannel> tx) {
  using namespace vq::aio::race_operators;
  auto ended = co_await (write_ups(stream, tx) || handle_downs(node, conn, stream));
  co_return std::visit([](AttemptEnd& e) { return std::move(e); }, ended);
}

asio::awaitable<AttemptEnd> one_attempt(std::shared_ptr<Node> node) {
  using namespace vq::aio::race_operators;
  const std::optional<udp::endpoint> server_addr = node->server_addr();
  if (!server_addr) co_return AttemptEnd{Error::msg("服务器连接断了")};
  const udp::endpoint server = *server_addr;
  auto config = client_config(node->identity(), node->settings().server_fp, kDirAlpn,
                              server_transport_config());
  if (!config) co_return AttemptEnd{config.error()};
  spdlog::debug("连服务器 {}", addr_text(canonical_addr(server)));
  spdlog::debug("握手包已交给 QUIC");
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(4));
  auto dialled = co_await (node->endpoint().connect(server, *config) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (dialled.index() != 0) {
    co_return AttemptEnd{Error::io(IoKind::timed_out, "连服务器 4 秒没有回音"), true};
  }
  auto& conn = std::get<0>(dialled);
  if (!conn) co_return AttemptEnd{conn.error()};
  spdlog::debug("跟服务器握手完成");
  auto opened = co_await conn->open_bi();
  if (!opened) co_return AttemptEnd{opened.error()};
  auto stream = std::make_shared<Stream>(std::move(*opened));

  const auto local = node->endpoint().local_address();
  const msg::Up hello = msg::make_hello(
      node->memory().load_saved_id(), node->settings().want_id, node->settings().name,
      hello_addrs(node->settings().advertise,
                  local_addrs(local ? std::optional<std::uint16_t>(local->port()) : std::nullopt)));
  if (auto w = co_await msg::write_msg(*stream, hello); !w) co_return AttemptEnd{w.error()};

  auto first = co_await msg::read_msg<msg::Down>(*stream);
  if (!first) co_return AttemptEnd{first.error()};
  if (!*first) co_return AttemptEnd{Error::msg("服务器没回就关了")};
  const msg::Down& down = **first;
  if (const auto* rejected = std::get_if<msg::down::Rejected>(&down)) {
    co_return AttemptEnd{Error::msg("服务器不认：" + rejected->why)};
  }
  const auto* welcome = std::get_if<msg::down::Welcome>(&down);
  if (welcome == nullptr) co_return AttemptEnd{Error::msg("服务器先回了 " + rec::debug_text(down))};

  spdlog::info("服务器认了：本机 ID {}，公网地址 {}", welcome->id, welcome->seen);
  node->memory().save_id(welcome->id);
  auto tx = std::make_shared<UpChannel>(co_await asio::this_coro::executor);
  node->server_welcomed(welcome->id, welcome->seen, tx);
  node->set_server_link(true, conn->stats().rtt);
  AttemptEnd end = co_await session_loop(node, *conn, stream, tx);
  conn->close(0, "bye");
  co_return end;
}

// Moves the node to a fresh UDP port; its connections go on from the new one.
void move_to_fresh_port(Node& node) {
  Result<udp::endpoint> moved = rebind_socket(node);
  if (!moved) {
    spdlog::warn("换 UDP 口失败：{}", moved.error().text());
    return;
  }
  spdlog::info("换了本机 UDP 口：{}", addr_text(*moved));
}

}  // namespace

asio::awaitable<void> server_session(std::shared_ptr<Node> node) {
  spdlog::debug("服务器循环起来了");
  if (!node->server_addr()) co_return;
  std::chrono::milliseconds pause(1000);
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    const auto start = Clock::now();
    AttemptEnd end = co_await one_attempt(node);
    std::optional<std::string> text;
    if (end.error) text = end.error->text();
    node->server_ended(text);
    spdlog::warn("服务器连接断了：{}", text.value_or("对方关了"));
    if (Clock::now() - start > std::chrono::seconds(30)) pause = std::chrono::milliseconds(1000);
    if (end.handshake_timeout && node->settings().fixed_port == 0) {
      move_to_fresh_port(*node);
      wait.expires_after(std::chrono::milliseconds(200));
    } else {
      wait.expires_after(pause);
      pause = next_pause(pause);
    }
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool start_server_session(const std::shared_ptr<Node>& node, udp::endpoint server) {
  if (!node->set_server_addr(server)) return false;
  asio::co_spawn(node->endpoint().get_executor(), server_session(node),
                 vq::aio::LogFailure("服务器会话"));
  return true;
}

void handle_down(Node& node, const msg::Down& down) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::down::Seen>) {
          spdlog::info("公网地址变了：{}", m.seen);
          node.set_public_addr(m.seen);
          // Every path is worth trying again from the new address.
          node.socket_state()->routes().reset_all_route_tries();
          node.socket_state()->raise_route_change();
        } else if constexpr (std::is_same_v<M, msg::down::DialOk>) {
          if (auto slot = node.take_pending_dial(m.req)) slot->answer(m);
        } else if constexpr (std::is_same_v<M, msg::down::DialErr>) {
          if (auto slot = node.take_pending_dial(m.req)) slot->answer(m.why);
        } else if constexpr (std::is_same_v<M, msg::down::Latest>) {
          if (node.publish_latest(m.version)) spdlog::info("服务器说官网最新是 {}", m.version);
        } else if constexpr (std::is_same_v<M, msg::down::Incoming>) {
          std::string relays;
          for (const auto& grant : m.relays) {
            if (!relays.empty()) relays += "、";
            relays += grant.name;
          }
          spdlog::info("{}（{}）要连我，中继会话 {}{}{}", m.from.id, m.from.name, m.session,
                       m.backup ? "（备用）" : "",
                       relays.empty() ? std::string() : "，外置中继 " + relays);
          node.memory().remember_known_peer(m.from);
          if (const auto server = node.server_addr()) {
            node.socket_state()->routes().add_route(m.session, *server);
            if (set_up_route_relays(node, m.session, kRoleResponder, m.relays, m.relay_order)) {
              send_route_registrations(node, m.session, std::nullopt);
              if (auto self = node.self()) start_relay_route_upkeep(self, m.from.id, m.session);
            }
          }
          node.add_incoming(m.session, IncomingSession{m.from, Clock::now(), m.backup});
        }
        // A welcome or a rejection after the first message means nothing.
      },
      static_cast<const msg::Down::variant&>(down));
}

std::optional<IncomingSession> take_incoming(Node& node, std::uint32_t session) {
  return node.take_incoming(session);
}

void prune_connections(Node& node) {
  node.prune_closed_connections();
  for (std::uint32_t session : node.expire_incoming(Clock::now() - std::chrono::seconds(30))) {
    node.socket_state()->routes().remove_route(session);
  }
}

}  // namespace vq::net
