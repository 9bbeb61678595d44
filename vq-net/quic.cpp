// The QUIC endpoint (packet routing by connection ID, accepting, dialling, closing, rebinding),
// the public handles, and the client and server settings.
#include "vq-net/quic.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <spdlog/spdlog.h>

#include "vq-net/quic_internal.hpp"

namespace vq::net {

namespace asio = boost::asio;
using quic_detail::ConnState;
using quic_detail::EndpointState;
using quic_detail::StreamState;

// ---- settings ---------------------------------------------------------------------------------

Result<ClientConfig> client_config(const Identity& identity, std::string_view fp,
                                   std::string_view alpn, const TransportConfig& transport) {
  // Normalised before the TLS context is made, so a malformed fingerprint ends in an error here
  // and no dial starts with it. The normalised form is what the context compares against.
  Result<std::string> pinned = normalize_fingerprint(fp);
  if (!pinned) return pinned.error();
  auto tls = tls::TlsContext::make(tls::Role::client, identity, tls::PeerCheck{std::move(*pinned)},
                                   std::string(alpn));
  if (!tls) return tls.error();
  return ClientConfig{std::move(*tls), transport};
}

Result<ClientConfig> client_config_any(const Identity& identity, std::string_view alpn,
                                       const TransportConfig& transport) {
  // No fingerprint is passed on; a caller that has to know who answered can ask the connection for
  // peer_fingerprint() afterwards.
  auto tls =
      tls::TlsContext::make(tls::Role::client, identity, tls::PeerCheck{}, std::string(alpn));
  if (!tls) return tls.error();
  return ClientConfig{std::move(*tls), transport};
}

Result<ServerConfig> server_config(const Identity& identity, std::string_view alpn,
                                   const TransportConfig& transport) {
  auto tls =
      tls::TlsContext::make(tls::Role::server, identity, tls::PeerCheck{}, std::string(alpn));
  if (!tls) return tls.error();
  return ServerConfig{std::move(*tls), transport};
}

// The sentence is built from the side that closed, the code and an optional reason. Application
// codes are shown in decimal and transport codes in hex, while a local error consists of its
// reason alone.
std::string CloseInfo::text() const {
  char code_text[32];
  switch (kind) {
    case CloseKind::application:
      return std::string(by_peer ? "对方" : "本机") + "关闭了连接（代码 " + std::to_string(code) +
             (reason.empty() ? "" : "：" + reason) + "）";
    case CloseKind::transport:
      std::snprintf(code_text, sizeof code_text, "0x%llx", static_cast<unsigned long long>(code));
      // QUIC carries a TLS alert as 0x100 plus the alert number, so the low byte names it: 0x12a
      // is alert 42, a bad certificate. Such a close is worded as a refused handshake instead of a
      // transport error.
      if (code > NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        return std::string(by_peer ? "对方" : "本机") + "拒绝了握手（TLS 警报：" +
               tls::TlsSession::alert_text(static_cast<std::uint8_t>(code & 0xff)) + "）";
      }
      return std::string(by_peer ? "对方" : "本机") + "因传输错误关闭了连接（" + code_text +
             (reason.empty() ? "" : "：" + reason) + "）";
    case CloseKind::timed_out:
      // A given reason replaces the standard sentence here instead of being appended to it.
      return reason.empty() ? "连接超时（太久没有收到对方的包）" : reason;
    case CloseKind::stateless_reset:
      return "对方重置了连接（它已不认识这个连接）";
    case CloseKind::local_error:
      return reason;
  }
  // Reached only by a value outside the cases above; it keeps each path returning a string.
  return reason;
}

namespace {

// Lets a lost connection travel as an ordinary boost error code, with the same wording as
// CloseInfo and a portable meaning for callers that compare codes.
class ConnLostCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vq.quic.lost"; }
  std::string message(int value) const override {
    // Anything but a reset is worded as a timeout, matching default_error_condition below, so text
    // and condition agree.
    const CloseKind kind = static_cast<ConnLost>(value) == ConnLost::reset
                               ? CloseKind::stateless_reset
                               : CloseKind::timed_out;
    return "连接已断开：" + CloseInfo{kind, false, 0, ""}.text();
  }
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    // With this mapping a caller can compare the code with errc::connection_reset or
    // errc::timed_out and need not know this category.
    return static_cast<ConnLost>(value) == ConnLost::reset
               ? boost::system::errc::make_error_code(boost::system::errc::connection_reset)
                     .default_error_condition()
               : boost::system::errc::make_error_code(boost::system::errc::timed_out)
                     .default_error_condition();
  }
};

}  // namespace

const boost::system::error_category& conn_lost_category() {
  // One shared object, because error codes are compared by the identity of their category as well
  // as by value.
  static const ConnLostCategory category;  // stateless, as error categories are
  return category;
}

boost::system::error_code make_error_code(ConnLost lost) {
  return {static_cast<int>(lost), conn_lost_category()};
}

// ---- Stream -----------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<quic_detail::ConnRef> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// The stream held so far is released before the other one is taken over. Without the self check,
// moving a stream onto itself would release it and leave it empty.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Stream::~Stream() { release(); }

// Both members are moved out first, so a second call, such as the destructor after a move, finds
// no state and returns. The release is posted, not dispatched, so it does not run inside the
// destructor's caller, and the lambda keeps connection and stream state alive until then.
void Stream::release() {
  if (!state_) return;
  auto conn = std::move(conn_);
  auto state = std::move(state_);
  asio::post(conn->conn->executor(), [conn, state] { conn->conn->stream_release(state); });
}

// Needs a stream that still holds its connection; on a moved-from one there is nothing to follow.
// The calls below therefore test state_ before they ask for the executor.
Stream::executor_type Stream::get_executor() const { return conn_->conn->executor(); }

std::int64_t Stream::id() const { return state_ ? state_->id : -1; }

// Moves the read to the connection's executor, where the stream state is used; dispatch runs it at
// once when the caller is already there. Only the buffer's address and length are captured, so its
// memory must stay valid until the handler is called.
void Stream::start_read(const std::shared_ptr<StreamState>& state, asio::mutable_buffer buffer,
                        IoHandler handler) {
  ConnState* conn = state->conn;
  asio::dispatch(conn->executor(), [state, buffer, h = std::move(handler)]() mutable {
    quic_detail::StreamOp op(buffer, {}, std::move(h));
    state->conn->stream_read(state, std::move(op));
  });
}

void Stream::start_write(const std::shared_ptr<StreamState>& state, asio::const_buffer buffer,
                         IoHandler handler) {
  ConnState* conn = state->conn;
  asio::dispatch(conn->executor(), [state, buffer, h = std::move(handler)]() mutable {
    quic_detail::StreamOp op({}, buffer, std::move(h));
    state->conn->stream_write(state, std::move(op));
  });
}

void Stream::start_read_blocks(const std::shared_ptr<StreamState>& state,
                               std::vector<StreamBlock>* blocks, IoHandler handler) {
  ConnState* conn = state->conn;
  asio::dispatch(conn->executor(), [state, blocks, h = std::move(handler)]() mutable {
    // Both buffers stay empty and read_blocks marks the kind of read. The vector belongs to the
    // caller and must outlive the operation.
    quic_detail::StreamOp op({}, {}, std::move(h));
    op.read_blocks = blocks;
    state->conn->stream_read(state, std::move(op));
  });
}

void Stream::start_write_block(const std::shared_ptr<StreamState>& state, StreamBlock* block,
                               IoHandler handler) {
  ConnState* conn = state->conn;
  asio::dispatch(conn->executor(), [state, block, h = std::move(handler)]() mutable {
    // The bytes are looked up when the operation starts on the executor, not when it is requested,
    // so the block must stay in place and unchanged from the call onwards.
    quic_detail::StreamOp op({}, block->bytes(), std::move(h));
    op.write_block = block;
    state->conn->stream_write(state, std::move(op));
  });
}

// On an empty stream this does nothing, as with reset, stop_sending and set_priority. The captured
// conn_ keeps the connection alive until the lambda has run, even if the Stream is destroyed
// meanwhile.
void Stream::finish() {
  if (!state_) return;
  asio::dispatch(get_executor(), [conn = conn_, s = state_] { s->conn->stream_finish(s); });
}

void Stream::reset(std::uint64_t code) {
  if (!state_) return;
  asio::dispatch(get_executor(),
                 [conn = conn_, s = state_, code] { s->conn->stream_reset(s, code); });
}

void Stream::stop_sending(std::uint64_t code) {
  if (!state_) return;
  asio::dispatch(get_executor(),
                 [conn = conn_, s = state_, code] { s->conn->stream_stop(s, code); });
}

void Stream::set_priority(int priority) {
  if (!state_) return;
  asio::dispatch(get_executor(),
                 [conn = conn_, s = state_, priority] { s->conn->stream_priority(s, priority); });
}

// ---- Connection -------------------------------------------------------------------------------

ConnState* Connection::state() const { return ref_ ? ref_->conn.get() : nullptr; }

// state() is null for an empty handle, and the calls from here on follow it unchecked: they need a
// handle that holds a connection.
asio::any_io_executor Connection::get_executor() const { return state()->executor(); }
std::uint64_t Connection::id() const { return state()->id(); }
bool Connection::is_client() const { return state()->is_client(); }
udp::endpoint Connection::remote_address() const { return state()->remote_address(); }

std::optional<std::vector<std::uint8_t>> Connection::peer_certificate() const {
  return state()->peer_certificate();
}

std::optional<std::string> Connection::peer_fingerprint() const {
  std::optional<std::vector<std::uint8_t>> cert = peer_certificate();
  // An empty certificate counts as none, so the caller does not receive the hash of zero bytes as
  // if it were an identity.
  if (!cert || cert->empty()) return std::nullopt;
  return fingerprint(*cert);
}

std::string Connection::alpn() const { return state()->alpn(); }

std::chrono::steady_clock::time_point Connection::last_heard() const {
  return state()->last_heard();
}

ConnStats Connection::stats() const { return state()->stats(); }

namespace {

// Runs fn(handler) on the executor and returns its completion as an awaitable. The public
// awaitable functions are plain functions around it, not coroutines: everything they need is
// captured by value when they are called, so the awaitable may be started later (under `||`)
// without referring to the caller's temporaries or to the handle it was called on.
template <class Sig, class Fn>
auto run_on(const asio::any_io_executor& ex, Fn fn) {
  // The inner lambda is stored in the awaitable and runs when that is awaited; calling the
  // function alone starts nothing.
  return asio::async_initiate<const asio::use_awaitable_t<>&, Sig>(
      [ex, fn = std::move(fn)](auto handler) mutable {
        // Type erasure gives the connection and endpoint code one handler type, whatever coroutine
        // waits on it.
        asio::any_completion_handler<Sig> h(std::move(handler));
        asio::dispatch(ex, [fn = std::move(fn), h = std::move(h)]() mutable { fn(std::move(h)); });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<Stream>> Connection::open_bi() const {
  auto ref = ref_;
  return run_on<void(Result<Stream>)>(
      ref->conn->executor(), [ref](auto h) { ref->conn->open_stream(true, std::move(h)); });
}

asio::awaitable<Result<Stream>> Connection::open_uni() const {
  auto ref = ref_;
  return run_on<void(Result<Stream>)>(
      ref->conn->executor(), [ref](auto h) { ref->conn->open_stream(false, std::move(h)); });
}

asio::awaitable<Result<Stream>> Connection::accept_bi() const {
  auto ref = ref_;
  return run_on<void(Result<Stream>)>(
      ref->conn->executor(), [ref](auto h) { ref->conn->accept_stream(true, std::move(h)); });
}

asio::awaitable<Result<Stream>> Connection::accept_uni() const {
  auto ref = ref_;
  return run_on<void(Result<Stream>)>(
      ref->conn->executor(), [ref](auto h) { ref->conn->accept_stream(false, std::move(h)); });
}

std::uint64_t Connection::peer_uni_streams() const { return state()->peer_uni_streams(); }

asio::awaitable<void> Connection::read_arrived_before(
    std::chrono::steady_clock::time_point deadline) const {
  auto ref = ref_;
  // The deadline becomes nanoseconds since the steady clock's epoch, the form in which
  // EndpointState::read_arrived_before compares it with the socket's progress.
  const auto at = static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  return run_on<void()>(ref->conn->executor(),
                        [ref, at](auto h) { ref->conn->read_arrived_before(at, std::move(h)); });
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> payload) const {
  // Copied because the datagram is queued on the executor, possibly after the caller's buffer is
  // gone. Callers that own a vector can move it into the overload below and avoid this copy.
  return send_datagram(std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

Result<void> Connection::send_datagram(std::vector<std::uint8_t>&& payload) const {
  ConnState* s = state();
  // The checks run in the caller's thread so that it gets an answer at once. Success means the
  // datagram was handed on for queueing, not that it was sent: the connection may still end before
  // the lambda runs.
  if (std::optional<CloseInfo> info = s->close_info()) {
    return Error::io(IoKind::connection_reset, "连接已断开：" + info->text());
  }
  std::size_t max = s->max_datagram_size();
  // Zero means the peer takes no datagrams at all, which is reported apart from a payload that is
  // too large. With a maximum of 1200, a payload of 1200 bytes passes and one of 1201 is refused.
  if (max == 0) return Error::msg("对方不收数据报");
  if (payload.size() > max) {
    return Error::msg("数据报太大：" + std::to_string(payload.size()) + " 字节，最多 " +
                      std::to_string(max));
  }
  asio::dispatch(s->executor(), [ref = ref_, bytes = std::move(payload)]() mutable {
    ref->conn->queue_datagram(std::move(bytes));
  });
  return {};
}

void Connection::wake_on_activity(std::uint64_t seen, std::function<void()> hook) const {
  asio::dispatch(state()->executor(), [ref = ref_, seen, hook = std::move(hook)]() mutable {
    ref->conn->wake_on_activity(seen, std::move(hook));
  });
}

void Connection::set_datagram_sink(DatagramSink sink) const {
  // Outside the executor this returns before the sink is in place, so datagrams handled until then
  // do not reach it.
  asio::dispatch(state()->executor(), [ref = ref_, sink = std::move(sink)]() mutable {
    ref->conn->set_datagram_sink(std::move(sink));
  });
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::read_datagram() const {
  auto ref = ref_;
  return run_on<void(Result<std::vector<std::uint8_t>>)>(
      ref->conn->executor(), [ref](auto h) { ref->conn->read_datagram(std::move(h)); });
}

std::size_t Connection::max_datagram_size() const { return state()->max_datagram_size(); }

void Connection::admit() const {
  asio::dispatch(state()->executor(), [ref = ref_] { ref->conn->admit(); });
}

void Connection::keep_alive_by_connection() const {
  asio::dispatch(state()->executor(), [ref = ref_] { ref->conn->keep_alive_by_connection(); });
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  // The reason is copied into a string, since the view may refer to a temporary that is gone when
  // the lambda runs. From another thread the call returns before the close has begun; closed() is
  // the way to wait for its end.
  asio::dispatch(state()->executor(), [ref = ref_, code, reason = std::string(reason)] {
    ref->conn->close_app(code, reason);
  });
}

std::optional<CloseInfo> Connection::close_reason() const { return state()->close_info(); }

asio::awaitable<CloseInfo> Connection::closed() const {
  auto ref = ref_;
  return run_on<void(CloseInfo)>(ref->conn->executor(),
                                 [ref](auto h) { ref->conn->wait_closed(std::move(h)); });
}

Result<std::vector<std::uint8_t>> Connection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  return state()->export_keying_material(label, context, length);
}

// ---- Incoming ---------------------------------------------------------------------------------

std::uint64_t Incoming::id() const { return ref_->conn->id(); }

udp::endpoint Incoming::remote_address() const { return ref_->conn->remote_address(); }

bool Incoming::address_proven() const { return ref_->conn->address_proven(); }

void Incoming::refuse() const {
  asio::dispatch(ref_->conn->executor(), [ref = ref_] { ref->conn->refuse(); });
}

void Incoming::retry() const {
  asio::dispatch(ref_->conn->executor(), [ref = ref_] { ref->conn->retry(); });
}

asio::awaitable<Result<Connection>> Incoming::accept(std::chrono::nanoseconds limit) const {
  auto ref = ref_;
  return run_on<void(Result<Connection>)>(ref->conn->executor(), [ref, limit](auto h) {
    ref->conn->start_accept(std::move(h), limit);
  });
}

// ---- Endpoint ---------------------------------------------------------------------------------

Result<Endpoint> Endpoint::make(std::shared_ptr<VqSocket> socket,
                                std::optional<ServerConfig> server,
                                std::optional<EndpointKeys> keys) {
  if (!socket) return Error::msg("QUIC 端点没有套接字");
  // accept_new dereferences the server settings without a test of its own, so an incomplete set is
  // turned away before any state exists.
  if (server && !server->tls) return Error::msg("QUIC 服务端设置不完整");
  Result<udp::endpoint> local = socket->local_address();
  if (!local) return local.error();
  auto state = std::make_shared<EndpointState>(std::move(socket), std::move(server), *local);
  // Keys go in before start() begins reading, so no connection ID or reset token is made from the
  // random defaults and then disowned.
  if (keys) state->set_keys(*keys);
  state->start();
  return Endpoint(std::move(state));
}

asio::any_io_executor Endpoint::get_executor() const { return state_->ex; }

asio::awaitable<Result<Connection>> Endpoint::connect(const udp::endpoint& remote,
                                                      const ClientConfig& config) const {
  auto st = state_;
  udp::endpoint to = remote;
  ClientConfig cfg = config;
  return run_on<void(Result<Connection>)>(
      st->ex, [st, to, cfg](auto h) { st->connect(to, cfg, std::move(h)); });
}

asio::awaitable<Result<Connection>> Endpoint::accept() const {
  auto st = state_;
  return run_on<void(Result<Connection>)>(st->ex, [st](auto h) { st->accept(std::move(h)); });
}

asio::awaitable<Result<Incoming>> Endpoint::accept_incoming() const {
  auto st = state_;
  return run_on<void(Result<Incoming>)>(st->ex,
                                        [st](auto h) { st->accept_incoming(std::move(h)); });
}

void Endpoint::close(std::uint64_t code, std::string_view reason) const {
  asio::dispatch(state_->ex,
                 [st = state_, code, reason = std::string(reason)] { st->close(code, reason); });
}

void Endpoint::drain() const {
  asio::dispatch(state_->ex, [st = state_] { st->drain(); });
}

void Endpoint::ask_address_proof(std::function<bool()> wanted) const {
  asio::dispatch(state_->ex, [st = state_, wanted = std::move(wanted)]() mutable {
    st->ask_address_proof(std::move(wanted));
  });
}

asio::awaitable<void> Endpoint::wait_idle() const {
  auto st = state_;
  return run_on<void()>(st->ex, [st](auto h) { st->wait_idle(std::move(h)); });
}

void Endpoint::rebind(std::shared_ptr<VqSocket> socket) const {
  asio::dispatch(state_->ex, [st = state_, socket = std::move(socket)]() mutable {
    st->rebind(std::move(socket));
  });
}

void Endpoint::stop() const {
  asio::dispatch(state_->ex, [st = state_] { st->stop(); });
}

Result<udp::endpoint> Endpoint::local_address() const {
  return state_->current_socket()->local_address();
}

std::shared_ptr<VqSocket> Endpoint::socket() const { return state_->current_socket(); }

std::size_t Endpoint::connection_count() const { return state_->conns.size(); }

std::optional<std::uint64_t> Endpoint::packet_conn(std::span<const std::uint8_t> datagram) const {
  // The top bit of the first byte marks a long header, which belongs to a handshake: 0xC3 gives
  // none, 0x43 is looked up. The empty test comes before the byte is read.
  if (!state_ || datagram.empty() || (datagram[0] & 0x80) != 0) return std::nullopt;
  return state_->packet_conn(datagram);
}

}  // namespace vq::net

namespace vq::net::quic_detail {

// ---- EndpointState ----------------------------------------------------------------------------

EndpointState::EndpointState(std::shared_ptr<VqSocket> sock, std::optional<ServerConfig> server,
                             udp::endpoint local)
    : ex(sock->get_executor()),
      socket(std::move(sock)),
      quic_local(local),
      tx_buf(kMaxGsoBytes + kMaxUdpPayload),
      server_(std::move(server)) {
  // Random defaults. set_keys may replace the reset secret with a lasting one, but the Retry
  // secret stays private to this object, so Retry tokens lose their value when the endpoint is
  // made anew.
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret_.data(), reset_secret_.size());
  gnutls_rnd(GNUTLS_RND_RANDOM, retry_secret_.data(), retry_secret_.size());
  // Stored once and reused for each read. Capturing `this` is enough because the function is a
  // member and goes with the object.
  deliver_ = [this](std::span<std::uint8_t> data, const udp::endpoint& from) {
    on_datagram(data, from);
  };
}

EndpointState::~EndpointState() {
  // Handles can keep a connection alive longer than its endpoint; a null ep_ tells it that the
  // endpoint is gone.
  for (auto& [id, conn] : conns) conn->ep_ = nullptr;
}

// Kept apart from the constructor because weak_from_this() works only once a shared_ptr owns the
// object. rebind calls it again for the new socket.
void EndpointState::start() {
  std::weak_ptr<EndpointState> weak = weak_from_this();
  // The endpoint holds the socket and the socket holds this hook, so a strong reference would form
  // a cycle and neither would be freed.
  socket->set_link_wakeup([weak, ex = ex] {
    // The wake-up may come from another thread. Posting moves the draining to the endpoint's
    // executor, where the tables and the dirty list are used.
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        s->rx_ts_ = now_ts();
        s->socket->drain_link_datagrams(s->deliver_);
        // The drained packets have only marked their connections; the flush lets those connections
        // send their acknowledgements and replies.
        s->flush_dirty();
      }
    });
  });
  read_loop(generation_);
}

void EndpointState::read_loop(std::uint64_t generation) {
  // The wait owns the endpoint, so it stays alive while it is reading; stop() or rebind() ends
  // this by closing the socket.
  socket->async_wait_readable([self = shared_from_this(), generation](const error_code& ec) {
    // A wait on a replaced socket completes with its old generation and is ignored. Otherwise it
    // would start a second read loop beside the one rebind began.
    if (self->stopped_ || generation != self->generation_) return;
    if (ec) {
      // An aborted wait is the normal result of closing the socket and is not logged.
      if (ec != asio::error::operation_aborted) {
        spdlog::warn("QUIC 端点读套接字失败：{}", ec.message());
      }
      return;
    }
    self->read_round(generation);
  });
}

void EndpointState::read_round(std::uint64_t generation) {
  // Connections flush after each round so acknowledgements keep flowing. While the socket keeps
  // the rounds full, the next one is queued behind the handlers this one woke: a reader then asks
  // again before the next round, which goes straight into its buffer. The packets of one read (a
  // GRO buffer) share one arrival time.
  constexpr std::size_t kReadsPerRound = 16;
  std::size_t reads = 0;
  // Starts as a success with zero, so that the checks after the loop have a valid result to look
  // at.
  Result<std::size_t> got = std::size_t{0};
  for (; reads < kReadsPerRound; ++reads) {
    rx_ts_ = now_ts();
    got = socket->receive(deliver_, 1);
    // An error and an empty socket both end the round early, with reads still below 16. That count
    // is how the code below tells a drained socket from a busy one.
    if (!got || *got == 0) break;
  }
  // Flushing once per round lets packets of the same connection share one flush: sixteen reads for
  // a single connection put it on the dirty list once.
  flush_dirty();
  if (!got) spdlog::debug("QUIC 端点收包失败：{}", got.error().text());
  // The socket ran dry or failed, so the next step is to wait until it is readable. After 16 full
  // reads more data is likely, and waiting is skipped.
  if (!got || reads < kReadsPerRound) {
    read_loop(generation);
    return;
  }
  asio::post(ex, [self = shared_from_this(), generation] {
    // The endpoint can be stopped or rebound between the post and this handler, so the test from
    // read_loop is repeated.
    if (self->stopped_ || generation != self->generation_) return;
    self->read_round(generation);
  });
}

void EndpointState::flush_dirty() {
  std::vector<std::shared_ptr<ConnState>> dirty;
  // The list is taken over before the loop, because a flush may run code that marks further
  // connections; those land in the member list without disturbing the iteration.
  dirty.swap(dirty_);
  for (auto& conn : dirty) {
    // Cleared before the flush, so a connection marked during its own flush can enter the list
    // again.
    conn->dirty = false;
    conn->flush();
  }
  dirty.clear();
  if (dirty_.empty()) dirty_.swap(dirty);  // keep the allocation
}

void EndpointState::on_datagram(std::span<std::uint8_t> data, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  // A short header does not state the length of its connection ID, so the decoder is told kCidLen.
  // IDs that peers use to reach this endpoint must therefore all have that length.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // A QUIC client pads its first datagram to at least 1200 bytes. Anything shorter is no proper
    // first packet and gets no answer, which also keeps the reply smaller than what caused it.
    if (server_ && accepting_ && data.size() >= 1200) send_version_negotiation(vc, from);
    return;
  }
  // Packets that cannot be decoded are dropped without a reply.
  if (rv != 0) return;
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    if (it->second->dirty) {
      // Already held by the dirty list.
      it->second->on_packet(data, from, rx_ts_);
      return;
    }
    // Held: the packet may end the connection and remove it from the tables.
    std::shared_ptr<ConnState> conn = it->second->shared_from_this();
    conn->on_packet(data, from, rx_ts_);
    // A null ep_ means the packet has just ended the connection, and there is nothing left to
    // flush. The flag prevents a second entry in the list.
    if (!conn->dirty && conn->ep_ != nullptr) {
      conn->dirty = true;
      dirty_.push_back(std::move(conn));
    }
    return;
  }
  // A short header of no connection here: a peer's stateless reset for one of ours, or a packet
  // of a connection this endpoint has lost (it was restarted), answered with a reset.
  if ((data[0] & 0x80) == 0) {
    // A stateless reset looks like a packet with an unknown ID, so the tokens of the live
    // connections are tried first; answering comes second.
    if (!deliver_reset(data, from)) send_stateless_reset(data.size(), vc, from);
    return;
  }
  // Long header (an Initial) of a client we do not know yet.
  if (server_ && accepting_ && !closed_) accept_new(data, from);
}

std::optional<std::uint64_t> EndpointState::packet_conn(std::span<const std::uint8_t> data) const {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) {
    return std::nullopt;
  }
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it == by_cid_.end()) return std::nullopt;
  return it->second->id();
}

// Decides whether an unknown client gets a connection: a valid first packet, room in the queues,
// and a proven address if that is asked for. State is created only after these tests, so refused
// packets leave nothing behind.
void EndpointState::accept_new(std::span<std::uint8_t> data, const udp::endpoint& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  // Packets refused for a full queue get no answer; the client's own retransmission can succeed
  // once the application has taken connections out.
  if (accept_queue_.size() >= kMaxAcceptQueue || incoming_queue_.size() >= kMaxAcceptQueue) return;
  // A relay route's address is the relay's word, not the sender's: nothing to prove there.
  const bool routed = route_id_of(from) || relay_link_id_of(from);
  std::optional<ngtcp2_cid> odcid;
  // The first token byte tells a Retry token from other kinds. One that verifies yields the ID the
  // client first used, which the server must repeat in its transport parameters after a Retry. A
  // client without such a token is sent a Retry if proof_wanted_ says so, and is otherwise
  // accepted directly.
  if (!routed && hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) {
    odcid = verify_retry_token(hd, from);
    // Forged, replayed from elsewhere or stale: no answer and no state.
    if (!odcid) return;
  } else if (!routed && proof_wanted_ && proof_wanted_()) {
    send_retry(hd, from);
    return;
  }
  Result<std::shared_ptr<ConnState>> made =
      ConnState::make_server(*this, hd, odcid, from, *server_);
  if (!made) {
    spdlog::debug("QUIC 端点接不了新连接：{}", made.error().text());
    return;
  }
  std::shared_ptr<ConnState> conn = *made;
  // Entered before the first packet is handled, because that packet may already end the
  // connection, and on_removed then has to find the entry.
  conns.emplace(conn->id(), conn);
  if (hold_incoming_) {
    conn->hold();
    // In this mode the connection is offered straight after its first packet, so the application
    // can refuse it, ask for a retry or accept it. In the other mode it is handed out from
    // on_handshake_done.
    conn->on_packet(data, from, now_ts());
    offer_incoming(conn);
    return;
  }
  conn->on_packet(data, from, now_ts());
  if (conn->ep_ != nullptr && !conn->dirty) {
    conn->dirty = true;
    dirty_.push_back(conn);
  }
}

void EndpointState::send_version_negotiation(const ngtcp2_version_cid& vc,
                                             const udp::endpoint& to) {
  std::uint8_t buf[256];
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  // The client's two IDs are passed in swapped roles: its source ID becomes the destination of the
  // reply, by which the client recognises the answer as its own.
  ngtcp2_ssize n =
      ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                           vc.dcidlen, versions, std::size(versions));
  if (n > 0) socket->send_packets(std::span<const std::uint8_t>(buf, n), 0, to);
}

void EndpointState::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  // A Retry is much smaller than the Initial it answers: a forged source gains nothing by it.
  ngtcp2_cid scid;
  // A fresh ID that the client must use as destination in its next Initial. The token is bound to
  // it, to the client's address, to the version and to the original ID, so the endpoint need not
  // remember anything between the two packets.
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, kCidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2];
  udp::endpoint addr = to;
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token2(
      token, retry_secret_.data(), retry_secret_.size(), hd.version, addr.data(),
      static_cast<ngtcp2_socklen>(addr.size()), &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                static_cast<std::size_t>(tokenlen));
  if (n > 0) socket->send_packets(std::span<const std::uint8_t>(buf, n), 0, to);
}

std::optional<ngtcp2_cid> EndpointState::verify_retry_token(const ngtcp2_pkt_hd& hd,
                                                            const udp::endpoint& from) const {
  udp::endpoint addr = from;
  ngtcp2_cid odcid;
  // Fails if the address, version or destination ID differs from the one the token was made for,
  // if it is older than kRetryTokenLife, or if it was made with another secret. On success odcid
  // receives the ID of the client's first Initial.
  const int rv = ngtcp2_crypto_verify_retry_token2(
      &odcid, hd.token, hd.tokenlen, retry_secret_.data(), retry_secret_.size(), hd.version,
      addr.data(), static_cast<ngtcp2_socklen>(addr.size()), &hd.dcid,
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kRetryTokenLife).count()), now_ts());
  if (rv != 0) return std::nullopt;
  return odcid;
}

// Every outcome reaches the caller through the handler. The early failures go through
// complete_later, and no connection is entered in the table for them.
void EndpointState::connect(const udp::endpoint& remote, const ClientConfig& config,
                            ConnState::ConnectHandler handler) {
  if (closed_ || stopped_) {
    complete_later(ex, std::move(handler),
                   Result<Connection>(Error::msg("QUIC 端点已关闭，不能再连")));
    return;
  }
  udp::endpoint to = canonical_addr(remote);
  // Relay routes and relay links can have IPv6-shaped addresses without needing IPv6 on this host,
  // so they are exempt from the check.
  if (ipv4_only() && to.address().is_v6() && !route_id_of(to) && !relay_link_id_of(to)) {
    complete_later(ex, std::move(handler), Result<Connection>(Error::msg("本机没有 IPv6")));
    return;
  }
  Result<std::shared_ptr<ConnState>> made = ConnState::make_client(*this, to, config);
  if (!made) {
    complete_later(ex, std::move(handler), Result<Connection>(made.error()));
    return;
  }
  std::shared_ptr<ConnState> conn = *made;
  // In the table before the handshake starts, so a connection that fails early can be removed in
  // the usual way through on_removed.
  conns.emplace(conn->id(), conn);
  conn->start_connect(std::move(handler));
}

void EndpointState::accept(ConnState::ConnectHandler handler) {
  if (closed_ || stopped_ || !server_) {
    complete_later(
        ex, std::move(handler),
        Result<Connection>(Error::msg(server_ ? "QUIC 端点已关闭" : "QUIC 端点不接受连接")));
    return;
  }
  // The waiter is added first and then matched against the queue, so one loop serves both cases.
  // With two queued connections of which the first has closed, the first is discarded and the
  // waiter gets the second; with none left it stays until on_handshake_done or a cancellation.
  accept_waiters_.add(std::move(handler), ex, weak_from_this(), [] {
    return std::make_tuple(Result<Connection>(Error::io(IoKind::other, "已取消")));
  });
  while (!accept_queue_.empty() && !accept_waiters_.empty()) {
    std::shared_ptr<ConnState> conn = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (conn->close_info()) continue;  // gone while it waited
    accept_waiters_.complete_one(ex, Result<Connection>(Connection(conn->handle())));
  }
}

void EndpointState::accept_incoming(asio::any_completion_handler<void(Result<Incoming>)> handler) {
  if (closed_ || stopped_ || !server_) {
    complete_later(
        ex, std::move(handler),
        Result<Incoming>(Error::msg(server_ ? "QUIC 端点已关闭" : "QUIC 端点不接受连接")));
    return;
  }
  // The first call switches the endpoint over: accept_new then offers new connections right after
  // their first packet instead of after the handshake.
  if (!hold_incoming_) {
    hold_incoming_ = true;
    // Handshakes done before the switch are handed out as accepted ones.
    for (auto& conn : accept_queue_) incoming_queue_.push_back(std::move(conn));
    accept_queue_.clear();
  }
  incoming_waiters_.add(std::move(handler), ex, weak_from_this(), [] {
    return std::make_tuple(Result<Incoming>(Error::io(IoKind::other, "已取消")));
  });
  while (!incoming_queue_.empty() && !incoming_waiters_.empty()) {
    std::shared_ptr<ConnState> conn = std::move(incoming_queue_.front());
    incoming_queue_.pop_front();
    if (conn->close_info()) continue;  // gone while it waited
    incoming_waiters_.complete_one(ex, Result<Incoming>(Incoming(conn->handle())));
  }
}

// A waiting caller is served directly, and the queue is used only when nobody waits. Together with
// the loop in accept_incoming this keeps waiters and queued connections from existing side by
// side.
void EndpointState::offer_incoming(const std::shared_ptr<ConnState>& conn) {
  if (!incoming_waiters_.empty()) {
    incoming_waiters_.complete_one(ex, Result<Incoming>(Incoming(conn->handle())));
    return;
  }
  incoming_queue_.push_back(conn);
}

void EndpointState::on_handshake_done(const std::shared_ptr<ConnState>& conn) {
  // Handshakes that were under way when the mode changed arrive here; they go to the incoming
  // side, as nobody may be calling accept() any more.
  if (hold_incoming_) {
    offer_incoming(conn);
    return;
  }
  if (!accept_waiters_.empty()) {
    accept_waiters_.complete_one(ex, Result<Connection>(Connection(conn->handle())));
    return;
  }
  accept_queue_.push_back(conn);
}

// Turns away new work and closes each connection with the given code, but leaves the socket open
// and the read loop running, so the closing exchange can still take place. stop() is what ends
// those.
void EndpointState::close(std::uint64_t code, std::string_view reason) {
  // Both flags are set before anything is completed or closed, so code that runs as a result can
  // neither dial nor take in a new connection.
  accepting_ = false;
  closed_ = true;
  accept_waiters_.complete_all(
      ex, [] { return std::make_tuple(Result<Connection>(Error::msg("QUIC 端点已关闭"))); });
  accept_queue_.clear();
  incoming_waiters_.complete_all(
      ex, [] { return std::make_tuple(Result<Incoming>(Error::msg("QUIC 端点已关闭"))); });
  incoming_queue_.clear();
  // Copies: closing removes entries.
  std::vector<std::shared_ptr<ConnState>> all;
  for (auto& [id, conn] : conns) all.push_back(conn);
  for (auto& conn : all) conn->close_app(code, reason);
  // With no connection left on_removed will not run again, so the waiters have to be released
  // here.
  if (conns.empty()) idle_waiters_.complete_all(ex, [] { return std::make_tuple(); });
}

void EndpointState::wait_idle(asio::any_completion_handler<void()> handler) {
  if (conns.empty()) {
    complete_later(ex, std::move(handler));
    return;
  }
  idle_waiters_.add(std::move(handler), ex, weak_from_this(), [] { return std::make_tuple(); });
}

// Replaces the socket under the live connections: they stay in the tables and send through the new
// one from here on.
void EndpointState::rebind(std::shared_ptr<VqSocket> sock) {
  if (stopped_ || !sock) return;
  std::shared_ptr<VqSocket> old = socket;
  {
    // The lock covers just the pointer, because current_socket() may read it from another thread.
    std::lock_guard lock(socket_mutex);
    socket = std::move(sock);
  }
  // Copied while the old socket still has its hooks. The old one loses its wake-up below, before
  // it is closed, so that it can no longer trigger draining on the new socket.
  socket->inherit_hooks(*old);
  // Must precede start(), which begins the new read loop with this number; the wait still pending
  // on the old socket then counts as stale.
  ++generation_;
  old->set_link_wakeup(nullptr);
  old->close();
  start();
}

// Ends everything at once: connections are dropped with a local error instead of being closed with
// a code, and the socket goes with them. A second call does nothing.
void EndpointState::stop() {
  if (stopped_) return;
  closed_ = true;
  accepting_ = false;
  accept_waiters_.complete_all(
      ex, [] { return std::make_tuple(Result<Connection>(Error::msg("QUIC 端点已停止"))); });
  accept_queue_.clear();
  incoming_waiters_.complete_all(
      ex, [] { return std::make_tuple(Result<Incoming>(Error::msg("QUIC 端点已停止"))); });
  incoming_queue_.clear();
  std::vector<std::shared_ptr<ConnState>> all;
  // Collected first, since dropping a connection can erase its entry from the map that is being
  // walked.
  for (auto& [id, conn] : conns) all.push_back(conn);
  for (auto& conn : all) conn->drop(CloseInfo{CloseKind::local_error, false, 0, "QUIC 端点已停止"});
  stopped_ = true;
  // The hooks lead back to the node that holds this endpoint: a stopped endpoint lets go of them.
  socket->set_link_wakeup(nullptr);
  socket->set_relay_link_sink(nullptr);
  socket->set_path_router(nullptr);
  // The pointer stays set after the close, so local_address() and socket() still have an object to
  // ask.
  socket->close();
  idle_waiters_.complete_all(ex, [] { return std::make_tuple(); });
}

// Reads what had reached the socket by the deadline, so that a caller can judge silence by packets
// that really are missing and not by ones still unread.
void EndpointState::read_arrived_before(ngtcp2_tstamp deadline) {
  // Delivering a packet can run handlers that ask for this again. The flag turns such a nested
  // call into a no-op, as the outer loop is already reading.
  if (stopped_ || reading_arrived_) return;
  reading_arrived_ = true;
  // A delivered packet may lead to the last owner letting go; this reference keeps the members
  // valid until the function returns.
  auto keep = shared_from_this();
  auto read_up_to = [this] {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          socket->read_up_to().time_since_epoch())
                                          .count());
  };
  // One read at a time, so that reading stops at the first datagram past the deadline; bounded
  // by what a full socket buffer holds.
  constexpr std::size_t kMaxReads = 8192;
  // Ends when the socket reports progress up to the deadline, when nothing is left to read, on an
  // error, or at the bound. Packets that keep arriving therefore cannot hold the executor here for
  // ever.
  for (std::size_t reads = 0; reads < kMaxReads && read_up_to() < deadline; ++reads) {
    rx_ts_ = now_ts();
    Result<std::size_t> got = socket->receive(deliver_, 1);
    if (!got || *got == 0) break;
  }
  flush_dirty();
  reading_arrived_ = false;
}

std::shared_ptr<VqSocket> EndpointState::current_socket() const {
  std::lock_guard lock(socket_mutex);
  return socket;
}

// The table holds plain pointers, so a connection must unregister each of its IDs before it is
// destroyed: on_datagram calls shared_from_this() on what it finds. One connection may be listed
// under several IDs.
void EndpointState::register_cid(const CidKey& key, ConnState* conn) { by_cid_[key] = conn; }

void EndpointState::unregister_cid(const CidKey& key) { by_cid_.erase(key); }

void EndpointState::on_removed(ConnState& conn) {
  // This may drop the last reference, so callers that still use the connection afterwards hold one
  // of their own, as on_datagram does. The last removal also releases those waiting in wait_idle.
  conns.erase(conn.id());
  if (conns.empty()) idle_waiters_.complete_all(ex, [] { return std::make_tuple(); });
}

// Call before start(). With the same two keys a restarted endpoint recognises IDs issued earlier
// and computes the same reset tokens for them.
void EndpointState::set_keys(const EndpointKeys& keys) {
  reset_secret_ = keys.reset_key;
  cid_key_ = keys.cid_key;
}

void EndpointState::cid_signature(const std::uint8_t* head, std::size_t head_len,
                                  std::uint8_t* out) const {
  // Needs cid_key_ to be set and head_len to be at most NGTCP2_MAX_CIDLEN, or the buffer would
  // overflow; both callers see to this.
  std::uint8_t input[8 + NGTCP2_MAX_CIDLEN];
  // The key is written lowest byte first whatever the machine's byte order: 0x0102 becomes 02 01
  // followed by six zero bytes. The same key thus gives the same signature on different hosts.
  for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(*cid_key_ >> (8 * i));
  std::memcpy(input + 8, head, head_len);
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, input, 8 + head_len, digest);
  std::memcpy(out, digest, kCidSignature);
}

void EndpointState::fill_cid(ngtcp2_cid& cid, std::size_t len) const {
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, len);
  // Without a key, or when the ID has no room for a signature, all bytes stay random. is_own_cid
  // then returns false for it and no stateless reset is sent.
  if (!cid_key_ || len <= kCidSignature) return;
  // Hashed IDs: the tail is a keyed hash of the random head, the same key after a restart.
  const std::size_t head = len - kCidSignature;
  cid_signature(cid.data, head, cid.data + head);
}

bool EndpointState::is_own_cid(const std::uint8_t* cid, std::size_t len) const {
  // The ID comes from a received packet, so its length is checked before the subtraction and
  // before it is copied into the fixed buffer.
  if (!cid_key_ || len <= kCidSignature || len > NGTCP2_MAX_CIDLEN) return false;
  std::uint8_t expected[kCidSignature];
  cid_signature(cid, len - kCidSignature, expected);
  return std::memcmp(expected, cid + len - kCidSignature, kCidSignature) == 0;
}

bool EndpointState::deliver_reset(std::span<std::uint8_t> data, const udp::endpoint& from) {
  // Also ensures that the token, the last 16 bytes of the datagram, lies inside it.
  if (data.size() < kMinResetLen) return false;
  const std::uint8_t* token = data.data() + data.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  // Walks through all connections, a cost that falls only on short-header packets with an unknown
  // ID.
  for (auto& [id, c] : conns) {
    if (!c->has_reset_token(token)) continue;
    // The copy keeps the connection alive, and the function returns straight after handling it,
    // because on_packet may erase the entry and make the map iterator invalid.
    std::shared_ptr<ConnState> conn = c;
    conn->on_packet(data, from, now_ts());
    if (!conn->dirty && conn->ep_ != nullptr) {
      conn->dirty = true;
      dirty_.push_back(std::move(conn));
    }
    return true;
  }
  return false;
}

// A token bucket: at most kResetBurst resets in a row, then one for each kResetRefill that passes.
// It limits what a flood of unknown packets can make this endpoint send.
bool EndpointState::take_reset_budget(ngtcp2_tstamp now) {
  if (reset_budget_ >= kResetBurst) {
    // A full bucket earns nothing, so the refill time follows the clock. Otherwise a long quiet
    // spell would be credited again right after the first reset.
    reset_refill_ = now;
  } else if (now > reset_refill_) {
    const ngtcp2_tstamp earned = (now - reset_refill_) / kResetRefill;
    reset_budget_ =
        static_cast<std::uint32_t>(std::min<ngtcp2_tstamp>(kResetBurst, reset_budget_ + earned));
    // Advanced by whole intervals, not to `now`, so the remainder is kept: after 2.5 intervals two
    // resets are earned and the half interval counts towards the next.
    reset_refill_ += earned * kResetRefill;
  }
  if (reset_budget_ == 0) return false;
  --reset_budget_;
  return true;
}

void EndpointState::send_stateless_reset(std::size_t trigger_len, const ngtcp2_version_cid& vc,
                                         const udp::endpoint& to) {
  // Only IDs this endpoint issued are answered: a reset carries a random ID, so it is never
  // answered in turn, and packets meant for others stay unanswered.
  if (trigger_len <= kMinResetLen || !is_own_cid(vc.dcid, vc.dcidlen)) return;
  // Asked last, so packets that would not be answered anyway do not use up the budget.
  if (!take_reset_budget(now_ts())) return;
  // Each reset is at least one byte shorter than the packet it answers, so two endpoints answering
  // each other could not go on for ever. A 40-byte packet gets at most 39 bytes.
  const std::size_t len = std::min(trigger_len - 1, kMaxResetLen);
  // The first byte comes from the random bytes too (ngtcp2 sets its form bits).
  const std::size_t rand_len = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  // Recomputed from the ID alone, so nothing about the lost connection has to be stored. It
  // matches the token the peer was given if the reset secret is still the same.
  reset_token(cid, token);
  std::uint8_t random[kMaxResetLen];
  gnutls_rnd(GNUTLS_RND_NONCE, random, rand_len);
  std::uint8_t packet[kMaxResetLen];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(packet, len, token, random, rand_len);
  if (n > 0) {
    socket->send_packets(std::span<const std::uint8_t>(packet, static_cast<std::size_t>(n)), 0, to);
  }
}

void EndpointState::new_cid(ngtcp2_cid& cid, std::size_t len, std::uint8_t* token) {
  // The ID must be complete before the token is derived from it. send_stateless_reset repeats the
  // same derivation later for an ID it reads from a packet.
  fill_cid(cid, len);
  reset_token(cid, token);
}

void EndpointState::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(),
                                               &cid);
}

}  // namespace vq::net::quic_detail
