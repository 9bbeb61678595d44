// Local port forwards: listener, table, one peer stream per accepted connection, and the relay.
#include "tolva/peer/fwd.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tolva/core/accept_pause.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/peer/relay_pump.hpp"
#include "tolva/run/ctl_reply.hpp"
#include "tolva/run/exports.hpp"
#include "vq-asio/cloexec.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using asio::ip::tcp;
using boost::system::error_code;
using vq::Error;
using vq::Result;
using vq::net::Stream;

namespace {

constexpr auto kFwdConnectLimit = std::chrono::seconds(5);

std::shared_ptr<spdlog::logger> fwd_log() { return target_logger("tolva::fwd"); }

// ---- the opener -------------------------------------------------------------------------------

asio::awaitable<Result<Stream>> open_to(const PeerOpener& open, std::string peer,
                                        vq::msg::Req request) {
  if (!open) co_return Error::msg("还连不了对方（后台还没准备好）");
  co_return co_await open(std::move(peer), std::move(request));
}

// ---- the table --------------------------------------------------------------------------------

// On the acceptor's own executor: the accept task's pending accept ends with it.
void close_listener(const std::shared_ptr<tcp::acceptor>& acceptor) {
  if (!acceptor) return;
  asio::post(acceptor->get_executor(), [acceptor] {
    error_code ignored;
    acceptor->close(ignored);
  });
}

// ---- binding ----------------------------------------------------------------------------------

// "host:port" split at the last colon; "[v6]:port" loses its brackets.
std::optional<std::pair<std::string, std::string>> split_listen(std::string_view listen) {
  std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == listen.size()) return std::nullopt;
  std::string_view host = listen.substr(0, colon);
  std::string_view port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address needs its brackets
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

Result<tcp::acceptor> bind_listen(const asio::any_io_executor& ex, std::string_view listen) {
  auto parts = split_listen(listen);
  if (!parts) return Error::io(vq::IoKind::invalid_input, "invalid socket address");
  tcp::resolver resolver(ex);
  error_code ec;
  tcp::resolver::results_type found = resolver.resolve(parts->first, parts->second, ec);
  if (ec) return vq::msg::io_error(ec);
  std::optional<Error> last;
  for (const auto& entry : found) {
    tcp::acceptor acceptor(ex);
    tcp::endpoint at = entry.endpoint();
    acceptor.open(at.protocol(), ec);
    vq::aio::close_on_exec(acceptor);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    last = vq::msg::io_error(ec);
  }
  if (last) return *last;
  return Error::io(vq::IoKind::invalid_input, "could not resolve to any address");
}

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// The address a forward is known by: as asked, with the port the system chose for port 0, so
// that its listing and `unforward` name the port that really listens.
std::string bound_listen(std::string_view listen, const tcp::acceptor& acceptor) {
  std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::string(listen);
  std::string_view port = listen.substr(colon + 1);
  if (port.find_first_not_of('0') != std::string_view::npos) return std::string(listen);
  error_code ec;
  tcp::endpoint at = acceptor.local_endpoint(ec);
  if (ec) return std::string(listen);
  return fmt::format("{}:{}", listen.substr(0, colon), at.port());
}

// ---- one forwarded connection -----------------------------------------------------------------

void note_failure(ForwardFailure& failure, std::optional<std::string> why) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::lock_guard lock(failure.mutex);
  failure.why = std::move(why);
  failure.at = std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

asio::awaitable<void> carry_connection(PeerOpener opener, std::shared_ptr<ForwardFailure> failure,
                                       tcp::socket tcp, std::string peer, std::string host,
                                       std::uint16_t port) {
  error_code ec;
  tcp::endpoint client = tcp.remote_endpoint(ec);
  vq::msg::req::Fwd fwd{host, port};
  vq::msg::Req request{fwd};
  Result<Stream> stream = co_await open_to(opener, peer, std::move(request));
  if (!stream) {
    const std::string why = full_text(stream.error());
    fwd_log()->warn("转发 {} → {} {}:{}：{}", endpoint_text(client), peer, host, port, why);
    note_failure(*failure, why);
    tcp.close(ec);
    co_return;
  }
  note_failure(*failure, std::nullopt);
  co_await relay_tcp_stream(std::move(tcp), std::move(*stream));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, PeerOpener opener,
                                  std::shared_ptr<ForwardFailure> failure, std::string peer,
                                  std::string host, std::uint16_t port) {
  error_code at_ec;
  AcceptPause pause(fmt::format("转发 {}", endpoint_text(acceptor->local_endpoint(at_ec))));
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec && co_await pause.wait_out(ec)) continue;
    if (ec) co_return;  // closed, or the listener broke: the table entry stays
    pause.accepted();
    vq::aio::close_on_exec(socket);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, carry_connection(opener, failure, std::move(socket), peer, host, port),
                   vq::aio::LogFailure("转发的连接", fwd_log()));
  }
}

}  // namespace

void PeerOpenerSlot::set(PeerOpener opener) {
  std::lock_guard lock(mutex_);
  opener_ = std::move(opener);
}

PeerOpener PeerOpenerSlot::get() const {
  std::lock_guard lock(mutex_);
  return opener_;
}

ForwardTable::~ForwardTable() { reset_forwards(*this); }

Result<tcp::acceptor> start_forward_listener(const asio::any_io_executor& ex,
                                             std::string_view listen) {
  return with_context(bind_listen(ex, listen), Ctx::listen_local, listen);
}

void start_saved_forwards(ForwardTable& table, const PeerOpener& opener,
                          const asio::any_io_executor& ex, std::string listen,
                          tcp::acceptor acceptor, std::string peer, std::string host,
                          std::uint16_t port, bool keep) {
  auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto failure = std::make_shared<ForwardFailure>();
  asio::co_spawn(ex, accept_loop(shared, opener, failure, peer, host, port),
                 vq::aio::LogFailure("转发的监听", fwd_log()));
  std::shared_ptr<tcp::acceptor> older;
  {
    std::lock_guard lock(table.mutex);
    ForwardTable::Entry& entry = table.entries[listen];
    older = std::exchange(entry.acceptor, shared);
    entry.failure = std::move(failure);
    entry.peer = std::move(peer);
    entry.host = std::move(host);
    entry.port = port;
    entry.keep = keep;
  }
  close_listener(older);
}

bool stop_forward(ForwardTable& table, std::string_view listen) {
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(listen);
    if (it == table.entries.end()) return false;
    acceptor = std::move(it->second.acceptor);
    table.entries.erase(it);
  }
  close_listener(acceptor);
  return true;
}

void reset_forwards(ForwardTable& table) {
  std::map<std::string, ForwardTable::Entry, std::less<>> taken;
  {
    std::lock_guard lock(table.mutex);
    taken.swap(table.entries);
  }
  for (auto& [listen, entry] : taken) close_listener(entry.acceptor);
}

std::vector<ForwardInfo> list_forwards(ForwardTable& table) {
  std::vector<ForwardInfo> out;
  std::lock_guard lock(table.mutex);
  for (const auto& [listen, entry] : table.entries) {
    ForwardInfo info;
    info.listen = listen;
    info.peer = entry.peer;
    info.host = entry.host;
    info.port = entry.port;
    info.config = entry.keep;
    if (entry.failure) {
      std::lock_guard failed(entry.failure->mutex);
      info.error = entry.failure->why;
      info.error_at = entry.failure->at;
    }
    out.push_back(std::move(info));
  }
  return out;
}

void start_config_forwards(ForwardTable& table, const PeerOpener& opener,
                           const asio::any_io_executor& ex, const std::vector<FwdCfg>& forwards) {
  for (const FwdCfg& f : forwards) {
    Result<tcp::acceptor> bound = bind_listen(ex, f.listen);
    if (!bound) {
      fwd_log()->warn("配置的转发 {} 监听不了：{}", f.listen, full_text(bound.error()));
      continue;
    }
    fwd_log()->info("转发 {} → {} 的 {}:{}（配置）", f.listen, f.peer, f.host, f.port);
    start_saved_forwards(table, opener, ex, f.listen, std::move(*bound), f.peer, f.host, f.port,
                         true);
  }
}

asio::awaitable<void> relay_tcp_stream(tcp::socket tcp, Stream stream) {
  // An error in one direction must end the other too, wherever it waits.
  auto fail_both = [&] {
    error_code ignored;
    tcp.shutdown(tcp::socket::shutdown_both, ignored);
    stream.reset(0);
    stream.stop_sending(0);
  };
  auto to_peer = [&]() -> asio::awaitable<void> {
    PumpEnd end =
        co_await pump_bytes(tcp, stream, RelayBuffer(kRelayBufferFirst, kForwardBufferMax));
    if (end.read == asio::error::eof) {
      stream.finish();
    } else {
      fail_both();
    }
  };
  auto from_peer = [&]() -> asio::awaitable<void> {
    PumpEnd end =
        co_await pump_bytes(stream, tcp, RelayBuffer(kRelayBufferFirst, kForwardBufferMax));
    if (end.read == asio::error::eof) {
      error_code ignored;
      tcp.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      fail_both();
    }
  };
  co_await (to_peer() && from_peer());
  error_code ignored;
  tcp.close(ignored);
}

asio::awaitable<Result<void>> serve_fwd(Stream stream, std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  struct Connected {
    Result<tcp::socket> socket;
  };
  auto connect = [&]() -> asio::awaitable<Connected> {
    tcp::resolver resolver(ex);
    auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Connected{vq::msg::io_error(rec)};
    tcp::socket socket(ex);
    auto [cec, at] =
        co_await asio::async_connect(socket, found, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Connected{vq::msg::io_error(cec)};
    vq::aio::close_on_exec(socket);
    co_return Connected{std::move(socket)};
  };
  asio::steady_timer timer(ex, kFwdConnectLimit);
  auto outcome = co_await (connect() || timer.async_wait(asio::use_awaitable));

  vq::msg::Resp resp;
  std::optional<tcp::socket> socket;
  if (outcome.index() == 1) {
    resp.why = fmt::format("{}:{} 5 秒没连上", host, port);
  } else if (Connected& c = std::get<0>(outcome); !c.socket) {
    resp.why = fmt::format("{}:{} 连不上：{}", host, port, full_text(c.socket.error()));
  } else {
    socket.emplace(std::move(*c.socket));
    error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    resp.ok = true;
  }
  Result<void> written = co_await vq::msg::write_msg(stream, resp);
  if (!written) co_return written;
  if (socket) co_await relay_tcp_stream(std::move(*socket), std::move(stream));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_forward(ForwardTable& table, PeerOpener opener,
                                            CtlStream& stream, ipc::Forward request,
                                            std::filesystem::path dir) {
  // The probe is the forward's own request: only its answer tells whether the peer lets this
  // device forward to host:port at all (a ping is answered to anyone). A saved one is never
  // probed.
  vq::msg::Req asked{vq::msg::req::Fwd{request.host, request.port}};
  Result<Stream> probe = co_await open_to(opener, request.peer, std::move(asked));
  if (!probe) co_return co_await write_resp(stream, false, full_text(probe.error()));
  // The peer connected to the target for it: both directions end here, without a byte.
  probe->reset(0);
  probe->stop_sending(0);
  *probe = Stream();

  auto ex = co_await asio::this_coro::executor;
  Result<tcp::acceptor> bound = start_forward_listener(ex, request.listen);
  if (!bound) co_return co_await write_resp(stream, false, full_text(bound.error()));
  request.listen = bound_listen(request.listen, *bound);

  fwd_log()->info("转发 {} → {} 的 {}:{}{}", request.listen, request.peer, request.host,
                  request.port, request.keep ? "（记进 tolva.json，重启后还在）" : "");
  if (request.keep) {
    save_forward(dir, request.listen, request.peer, request.host, request.port);
  }
  // The bound address beside `ok`, for a client that asked for port 0.
  const nlohmann::ordered_json started = {{"ok", true}, {"listen", request.listen}};
  Result<void> written = co_await vq::msg::write_msg_body(stream, started.dump());
  if (!written) co_return written;  // the listener closes with `bound`
  start_saved_forwards(table, opener, ex, request.listen, std::move(*bound), request.peer,
                       request.host, request.port, request.keep);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_unforward(ForwardTable& table, CtlStream& stream,
                                              std::string listen, std::filesystem::path dir) {
  bool running = stop_forward(table, listen);
  bool saved = remove_saved_forward(dir, listen);
  if (!running && !saved) {
    co_return co_await write_resp(stream, false, fmt::format("本机 {} 上没有转发", listen));
  }
  co_return co_await write_resp(stream, true);
}

}  // namespace tolva
