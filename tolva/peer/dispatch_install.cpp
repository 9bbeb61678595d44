// The daemon's own gate, kept apart so that users of the dispatch with a gate of their own do
// not need the authorisation state.
#include "tolva/clip/clip_serve.hpp"
#include "tolva/joy/joy.hpp"
#include "tolva/media/media.hpp"
#include "tolva/peer/dispatch.hpp"
#include "tolva/peer/fs_service.hpp"
#include "tolva/peer/offers.hpp"
#include "tolva/peer/services.hpp"
#include "tolva/peer/usb_share.hpp"
#include "tolva/relay/meet.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/vpn/vpn_session.hpp"

namespace tolva {

void install_peer_services(DaemonContext& ctx) {
  PeerGate gate;
  gate.admit = [auth = ctx.peers.auth](std::shared_ptr<vq::net::PeerConn> conn,
                                       const vq::msg::Req& request,
                                       vq::net::UnadmittedConns* unadmitted) {
    return admit_peer(auth, std::move(conn), request, unadmitted);
  };
  gate.fs = [deps = FsServiceDeps{ctx.peers.auth, ctx.peers.conn_log, ctx.storage.exports,
                                  ctx.blocking.get_executor(), std::make_shared<FsAdmittedRoots>(),
                                  ctx.storage.data_dir}](
                vq::net::Stream& stream, std::shared_ptr<vq::net::PeerConn> conn,
                SharedConfig config, const vq::msg::req::Fs& request,
                std::function<void()> admitted) {
    return serve_fs_request(deps, stream, std::move(conn), std::move(config), request,
                            std::move(admitted));
  };
  gate.list_offers = [table = ctx.peers.offers.get()](std::string_view peer) {
    std::vector<std::string> offers;
    for (std::string_view item : {"camera", "screen"}) {
      if (is_offered(*table, peer, item)) offers.emplace_back(item);
    }
    for (const std::string& dir : offered_dirs(*table, peer)) offers.push_back("dir:" + dir);
    return offers;
  };
  gate.app_source = [sources = ctx.media.app_sources](std::string_view peer) {
    return app_source_registered(*sources, peer) || app_source_fresh(*sources, peer);
  };
  gate.app_screen_shared = [sources = ctx.media.app_sources] { return screen_allowed(*sources); };
  ctx.serving.services->usb = serve_usb_peer;
  ctx.serving.services->vpn = serve_vpn_peer;
  ctx.serving.services->audio = serve_audio_peer;
  ctx.serving.services->meet = serve_meet_peer;
  ctx.serving.handler = make_peer_request_handler(std::move(gate));
  ctx.serving.services->clip = serve_clip;
  // The dispatch has checked that a target is configured.
  ctx.serving.services->joy = [](PeerRequest& r, const vq::msg::req::Joy&) {
    const Config& cfg = *r.config;
    std::string target = cfg.joy ? *cfg.joy : cfg.link && cfg.link->joy ? *cfg.link->joy : "";
    return serve_joy(r.conn, r.stream, std::move(target));
  };
}

}  // namespace tolva
