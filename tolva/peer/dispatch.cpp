// Serving one incoming peer stream: its request, standing offers, admission, refusal and log entry.
#include "tolva/peer/dispatch.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/auth/auth_web.hpp"
#include "tolva/auth/service_key.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/files/beneath.hpp"
#include "tolva/peer/services.hpp"
#include "tolva/run/connlog.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/exports.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace req = vq::msg::req;
using vq::Error;
using vq::Result;
using vq::net::PeerConn;
using vq::net::Stream;

namespace {

std::shared_ptr<spdlog::logger> dispatch_log() { return target_logger("tolva::serve"); }

std::string strip_brackets(std::string_view s) {
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return std::string(s);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// How long a new stream may take to bring its request: a stream that says nothing holds a slot.
constexpr std::chrono::seconds kRequestLimit{10};

asio::awaitable<Result<std::optional<vq::msg::Req>>> read_request(Stream& stream) {
  using namespace vq::aio::race_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kRequestLimit);
  auto first = co_await (vq::msg::read_msg_max<vq::msg::Req>(stream, kPeerRequestMax) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    co_return Result<std::optional<vq::msg::Req>>(
        boost::system::in_place_error,
        Error::io(vq::IoKind::timed_out, fmt::format("{} 秒内没收到请求", kRequestLimit.count())));
  }
  co_return std::get<0>(std::move(first));
}

// The offer rules: true when the request goes in without asking.
bool admitted_by_offer(const vq::msg::Req& request, std::string_view key, const PeerConn& conn,
                       const PeerGate& gate) {
  const std::string& id = conn.peer().id;
  const bool app = gate.app_source && gate.app_source(id);
  std::vector<std::string> offers;
  if (gate.list_offers) offers = gate.list_offers(id);
  auto offered = [&](std::string_view what) {
    return std::find(offers.begin(), offers.end(), what) != offers.end();
  };
  if (key == "call") return app || offered("camera");
  if (key == "desktop" && std::holds_alternative<req::Desktop>(request)) {
    const bool shared = gate.app_screen_shared && gate.app_screen_shared();
    return (app && shared) || offered("screen");
  }
  if (key == "file") return offered_dir_covers(request, offers);
  if (key == "present") return app;
  return false;
}

}  // namespace

bool path_in_dir(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A trailing separator leaves an empty last component.
    if (d->empty() && std::next(d) == dir.end()) return true;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool offered_dir_covers(const vq::msg::Req& request, const std::vector<std::string>& offers) {
  std::string_view wanted;
  if (const auto* get = std::get_if<req::Get>(&request)) {
    wanted = get->path;
  } else if (const auto* list = std::get_if<req::List>(&request)) {
    wanted = list->path;
  } else {
    return false;
  }
  const fs::path path = normalize_path(expand_home(wanted));
  for (const std::string& offer : offers) {
    if (!offer.starts_with("dir:")) continue;
    const fs::path dir = normalize_path(expand_home(std::string_view(offer).substr(4)));
    if (path_in_dir(path, dir)) return true;
  }
  return false;
}

std::optional<Beneath> open_offered(const vq::msg::Req& request,
                                    const std::vector<std::string>& offers) {
  // The paths as the services open them: a transfer takes a final link as itself, a listing
  // follows it and reads the path normalised.
  fs::path path;
  bool listing = false;
  if (const auto* get = std::get_if<req::Get>(&request)) {
    path = expand_home(get->path);
  } else if (const auto* list = std::get_if<req::List>(&request)) {
    path = normalize_path(expand_home(list->path));
    listing = true;
  } else {
    return std::nullopt;
  }
  const fs::path lexical = normalize_path(path);
  for (const std::string& offer : offers) {
    if (!offer.starts_with("dir:")) continue;
    const fs::path dir = normalize_path(expand_home(std::string_view(offer).substr(4)));
    if (!path_in_dir(lexical, dir)) continue;
    if (std::optional<Beneath> opened = open_beneath(dir, path, listing)) return opened;
  }
  return std::nullopt;
}

bool tunnel_target_matches(std::string_view entry, std::string_view host, std::uint16_t port) {
  entry = vq::trim_white(entry);
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port_text = entry.substr(colon + 1);
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty()) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
    return false;
  }
  if (value != port) return false;
  return ascii_iequal(strip_brackets(entry.substr(0, colon)), strip_brackets(host));
}

bool link_tunnel_allowed(const Config& config, std::string_view peer, std::string_view host,
                         std::uint16_t port) {
  if (!config.link || config.link->gateway != peer) return false;
  return std::any_of(config.link->tunnels.begin(), config.link->tunnels.end(),
                     [&](const std::string& t) { return tunnel_target_matches(t, host, port); });
}

vq::msg::Reply compose_refusal(const AdmissionOutcome& outcome, const Config& config,
                               const PeerConn& conn, std::string_view what) {
  if (const auto* refused = std::get_if<AdmitRefused>(&outcome)) {
    return vq::msg::Reply{false, refused->why, refused->auth};
  }
  vq::msg::Reply reply;
  reply.ok = false;
  reply.why = fmt::format("{} 没允许 {}（{}）用 {}", effective_name(config),
                          vq::net::short_label(conn.peer().id), conn.peer().name, what);
  return reply;
}

asio::awaitable<Result<void>> refuse_fs(Stream& stream, std::shared_ptr<PeerConn>, SharedConfig,
                                        const req::Fs&) {
  co_return co_await refuse_in_service(stream, not_in_this_version("fs"));
}

asio::awaitable<Result<void>> serve_peer_request(DaemonContext& ctx, Stream stream,
                                                 std::shared_ptr<PeerConn> conn,
                                                 SharedConfig config,
                                                 std::shared_ptr<vq::net::Node> node,
                                                 const PeerGate& gate) {
  Result<std::optional<vq::msg::Req>> read = co_await read_request(stream);
  if (!read) co_return read.error();
  if (!*read) co_return Error::msg("流上什么都没发");
  const vq::msg::Req request = std::move(**read);

  if (const auto* fs_req = std::get_if<req::Fs>(&request)) {
    if (!gate.fs) co_return co_await refuse_fs(stream, conn, config, *fs_req);
    // A mount the gate lets in is an admitted request like any other.
    std::function<void()> admitted = [node, main = conn->main()] {
      if (node) node->admit_conn(main);
    };
    co_return co_await gate.fs(stream, conn, config, *fs_req, std::move(admitted));
  }
  if (const auto* web = std::get_if<req::Web>(&request)) {
    set_claimed_name(ctx.peers.claimed_names, *conn, web->client);
    Result<void> written = co_await write_resp(stream, true, std::nullopt);
    if (written) stream.finish();
    co_return written;
  }

  const std::string key(service_key(request));
  const bool web = is_registered_conn(*ctx.peers.claimed_names, *conn);
  bool admitted = false;
  bool by_offer = false;
  std::shared_ptr<const Beneath> offered;
  if (key == "ping") {
    admitted = true;
  } else if (!web) {
    if (const auto* fwd = std::get_if<req::Fwd>(&request)) {
      admitted = link_tunnel_allowed(*config, conn->peer().id, fwd->host, fwd->port);
    } else {
      by_offer = admitted_by_offer(request, key, *conn, gate);
      // The offer's words are checked; now the way the kernel walks the path: a link or ".."
      // that leads out of the directory is no part of the offer, and admission decides. What
      // that walk opened is what the service serves: the path is not opened by name again.
      if (by_offer && key == "file") {
        std::vector<std::string> offers = gate.list_offers(conn->peer().id);
        std::optional<Beneath> opened = co_await run_blocking(
            peer_blocking_pool(ctx), [&] { return open_offered(request, offers); });
        if (opened) offered = std::make_shared<const Beneath>(std::move(*opened));
        by_offer = offered != nullptr;
      }
      admitted = by_offer;
    }
  }
  // A proof, or an admission that waits for the local user, runs as long as it needs: the
  // connection is not closed meanwhile for having no admitted request yet. Waiting leaves the
  // connection as idle as silence: a proof that is yet to come, or a prompt that another
  // connection of the certificate raised. The exchange and the prompt mark their own work on
  // this device.
  vq::net::UnadmittedConns* unadmitted = node ? &node->unadmitted() : nullptr;
  std::optional<vq::net::AdmissionExchange> exchange;
  if (key == "auth") {
    exchange.emplace(unadmitted, conn->main().id(), vq::net::ExchangeWait::peer);
  }
  if (!admitted) {
    std::optional<vq::net::AdmissionExchange> waiting(std::in_place, unadmitted, conn->main().id(),
                                                      vq::net::ExchangeWait::peer);
    AdmissionOutcome outcome = co_await gate.admit(conn, request, unadmitted);
    waiting.reset();
    if (std::holds_alternative<Admitted>(outcome)) {
      admitted = true;
    } else {
      std::string what = key;
      if (const auto* fwd = std::get_if<req::Fwd>(&request)) {
        what = fmt::format("fwd 到 {}:{}", fwd->host, fwd->port);
      }
      vq::msg::Reply reply = compose_refusal(outcome, *config, *conn, what);
      dispatch_log()->warn("{}", reply.why.value_or(""));
      append_conn_event(*ctx.peers.conn_log, conn, ConnDir::incoming, key, false,
                        admitted_by(ctx.peers.auth.get(), *conn));
      Result<void> written = co_await vq::msg::write_msg(stream, reply);
      if (written) stream.finish();
      co_return written;
    }
  }
  // Anyone may ping or try a proof; any other request let in frees the connection from the
  // limits of peers that proved nothing.
  if (node && key != "ping" && key != "auth") node->admit_conn(conn->main());
  append_conn_event(*ctx.peers.conn_log, conn, ConnDir::incoming, key, true,
                    admitted_by(ctx.peers.auth.get(), *conn));
  PeerRequest served{ctx, stream, conn, config, node, by_offer, std::move(offered)};
  co_return co_await serve_admitted(served, request);
}

namespace {

class DispatchHandler : public PeerRequestHandler {
 public:
  explicit DispatchHandler(PeerGate gate) : gate_(std::move(gate)) {}
  asio::awaitable<Result<void>> serve(std::shared_ptr<DaemonContext> ctx,
                                      std::shared_ptr<PeerConn> conn, SharedConfig config,
                                      std::shared_ptr<vq::net::Node> node, Stream stream) override {
    co_return co_await serve_peer_request(*ctx, std::move(stream), std::move(conn),
                                          std::move(config), std::move(node), gate_);
  }

 private:
  PeerGate gate_;
};

}  // namespace

std::shared_ptr<PeerRequestHandler> make_peer_request_handler(PeerGate gate) {
  return std::make_shared<DispatchHandler>(std::move(gate));
}

}  // namespace tolva
