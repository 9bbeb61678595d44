// The control requests `open` and `fs`: a peer service stream relayed over the control connection.
#include "tolva/daemon/ctl_relay.hpp"

#include <exception>
#include <span>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/camera/share.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/desktop/app_gui.hpp"
#include "tolva/peer/relay_pump.hpp"
#include "tolva/run/connlog.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_gui_reply.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Result;

namespace {

struct RelayBroken : std::exception {};

bool stream_end(const boost::system::error_code& ec) {
  return vq::msg::io_kind(ec) == vq::IoKind::unexpected_eof;
}

template <class From, class To, class Shutdown>
asio::awaitable<void> pump(From& from, To& to, Shutdown shutdown) {
  PumpEnd end = co_await pump_bytes(from, to);
  if (end.write_failed || !stream_end(end.read)) throw RelayBroken{};
  shutdown(to);
}

asio::awaitable<void> client_to_peer(CtlStream& client, vq::net::Stream& peer) {
  co_await pump(client, peer, [](vq::net::Stream& s) { s.finish(); });
}

asio::awaitable<void> peer_to_client(vq::net::Stream& peer, CtlStream& client) {
  co_await pump(peer, client, [](CtlStream& s) { s.shutdown_send(); });
}

bool calls_back(const vq::msg::Req& req) {
  if (const auto* desktop = std::get_if<vq::msg::req::Desktop>(&req)) {
    return desktop->display == "camera";
  }
  return std::holds_alternative<vq::msg::req::Meet>(req);
}

asio::awaitable<Result<void>> refuse_local(CtlStream& stream, std::string why) {
  const vq::msg::Resp resp{false, std::move(why)};
  Result<void> w = co_await vq::msg::write_msg(stream, resp);
  stream.shutdown_send();
  co_return w;
}

// One GUI operation of this machine through the local app: its answer, then the end of stream.
asio::awaitable<Result<void>> serve_local_gui(CtlStream& stream, const LocalApp& local,
                                              const vq::msg::req::Gui& gui) {
  Result<AppAnswer> answer = co_await app_gui_op(local.link, local.pool, gui.display, gui.op, "");
  Result<void> written = Result<void>{};
  if (!answer) {
    written = co_await vq::msg::write_gui_failure(stream, answer.error());
  } else {
    std::span<const std::uint8_t> payload;
    if (answer->payload) payload = *answer->payload;
    written = co_await vq::msg::write_gui_result(stream, answer->value, payload,
                                                 answer->payload.has_value());
  }
  stream.shutdown_send();
  co_return written;
}

}  // namespace

asio::awaitable<void> relay_streams(CtlStream& client, vq::net::Stream& peer) {
  try {
    co_await (client_to_peer(client, peer) && peer_to_client(peer, client));
  } catch (const RelayBroken&) {
  } catch (const boost::system::system_error&) {
    // the other direction was stopped
  }
}

asio::awaitable<Result<void>> serve_open(std::shared_ptr<vq::net::Node> node,
                                         std::shared_ptr<AuthState> auth, ConnNotes notes,
                                         CtlStream& stream, const ipc::Open& req,
                                         const LocalApp& local,
                                         std::shared_ptr<AppSources> sources) {
  if (req.peer == "local") {
    // GUI operations of this machine go to the app behind the link (refused without one);
    // everything else is the local camera view, which refuses what is not a camera.
    if (const auto* gui = std::get_if<vq::msg::req::Gui>(&req.req)) {
      if (!local.link) co_return co_await refuse_local(stream, "这个版本的 tolva 没有本机界面操作");
      co_return co_await serve_local_gui(stream, local, *gui);
    }
    co_return co_await open_local_camera(stream, req.req, local.pool, std::move(sources));
  }
  std::optional<AppSourceGuard> registration;
  if (sources && calls_back(req.req)) registration.emplace(register_app_source(*sources, req.peer));
  PeerStreamResult opened =
      co_await open_peer_stream(node, req.peer, req.req, std::move(auth), std::move(notes));
  if (auto* refusal = std::get_if<PeerRefusal>(&opened)) {
    const vq::msg::Reply reply{false, refusal->why, refusal->auth};
    static_cast<void>(co_await vq::msg::write_msg(stream, reply));
    co_return Result<void>{};
  }
  PeerStream& peer = std::get<PeerStream>(opened);
  const vq::msg::Resp accepted{true, peer.note};
  if (Result<void> w = co_await vq::msg::write_msg(stream, accepted); !w) co_return w;
  co_await relay_streams(stream, peer.stream);
  co_return Result<void>{};
}

asio::awaitable<Result<vq::net::Stream>> open_fs_stream(std::shared_ptr<vq::net::Node> node,
                                                        std::shared_ptr<AuthState> auth,
                                                        ConnNotes notes, std::string peer,
                                                        std::string path) {
  Result<std::shared_ptr<vq::net::PeerConn>> conn =
      co_await connect_authenticated(node, std::move(peer), std::move(auth), notes);
  if (!conn) co_return conn.error();
  if (notes.log) append_conn_event(*notes.log, *conn, ConnDir::outgoing, "mount", true);
  Result<vq::net::Stream> stream = co_await (*conn)->main().open_bi();
  if (!stream) co_return stream;
  const vq::msg::Req request{vq::msg::req::Fs{std::move(path)}};
  if (Result<void> w = co_await vq::msg::write_msg(*stream, request); !w) co_return w.error();
  co_return stream;
}

asio::awaitable<Result<void>> serve_fs(std::shared_ptr<vq::net::Node> node,
                                       std::shared_ptr<AuthState> auth, ConnNotes notes,
                                       CtlStream& stream, const ipc::Fs& req) {
  Result<vq::net::Stream> peer =
      co_await open_fs_stream(node, std::move(auth), std::move(notes), req.peer, req.path);
  if (!peer) {
    const vq::msg::Resp failed{false, full_text(peer.error())};
    static_cast<void>(co_await vq::msg::write_msg(stream, failed));
    co_return Result<void>{};
  }
  const vq::msg::Resp ok{true, std::nullopt};
  if (Result<void> w = co_await vq::msg::write_msg(stream, ok); !w) co_return w;
  co_await relay_streams(stream, *peer);
  co_return Result<void>{};
}

}  // namespace tolva
