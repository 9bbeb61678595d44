// The QUIC transport of the node: one endpoint over the socket object that both dials and accepts,
// connections with streams and datagrams, and the client and server TLS settings.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>

#include "vq-net/error.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/sock.hpp"

namespace vq::net {

namespace tls {
class TlsContext;
}

namespace quic_detail {
class EndpointState;
class ConnState;
class StreamState;
struct ConnRef;
}  // namespace quic_detail

// The peer application protocol and the server name every peer dial uses.
inline constexpr std::string_view kPeerAlpn = "tolva/1";
inline constexpr std::string_view kPeerServerName = "tolva";

// Settings of outgoing connections: own certificate, the server check, one ALPN, transport.
struct ClientConfig {
  std::shared_ptr<const tls::TlsContext> tls;
  TransportConfig transport;
};

// Settings of incoming connections: own certificate, any client certificate (requested and
// required), one ALPN, transport.
struct ServerConfig {
  std::shared_ptr<const tls::TlsContext> tls;
  TransportConfig transport;
};

// Pinned: the server is accepted only when its certificate has the fingerprint `fp` (any case,
// white space around it allowed); otherwise the handshake fails with
// "对方证书指纹不对：{seen}". A malformed fingerprint fails here with the text of
// normalize_fingerprint.
Result<ClientConfig> client_config(const Identity& identity, std::string_view fp,
                                   std::string_view alpn, const TransportConfig& transport);
// Any server certificate; the caller judges the fingerprint after the handshake.
Result<ClientConfig> client_config_any(const Identity& identity, std::string_view alpn,
                                       const TransportConfig& transport);
Result<ServerConfig> server_config(const Identity& identity, std::string_view alpn,
                                   const TransportConfig& transport);

enum class CloseKind : std::uint8_t {
  application,      // CONNECTION_CLOSE with an application code
  transport,        // CONNECTION_CLOSE with a transport error code (TLS alerts among them)
  timed_out,        // idle time-out
  stateless_reset,  // the peer lost its state
  local_error,      // this side failed the connection (handshake failure, protocol error)
};

// Why a connection ended. `reason` is the peer's or our reason phrase, or for local errors the
// error text (e.g. "对方证书指纹不对：…").
struct CloseInfo {
  CloseKind kind = CloseKind::local_error;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;

  bool operator==(const CloseInfo&) const = default;
  // The transport's wording, used in logs: "对方关闭了连接（代码 0：bye）".
  std::string text() const;
};

// Why the stream operations of a connection that ended without a close by either application
// fail: the peer fell silent (idle time-out) or no longer knows the connection (stateless reset).
// The message is the transport's own text of that end, as Connection::open_bi gives it; an
// application or transport close fails them with asio's connection_aborted instead.
enum class ConnLost { silent = 1, reset = 2 };
const boost::system::error_category& conn_lost_category();
boost::system::error_code make_error_code(ConnLost lost);

// Figures of the connection's one path (what the path status shows).
struct ConnStats {
  std::optional<std::chrono::nanoseconds> rtt;  // smoothed; none before the first sample
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t recv_packets = 0;
  // ngtcp2 1.11 does not report losses; always 0.
  std::uint64_t lost_packets = 0;
  // Counted when the slow-start threshold drops, as seen after each batch of packets.
  std::uint64_t congestion_events = 0;
  // STREAM and DATAGRAM frames sent and received: the connection's activity (keep-alives and
  // path probes do not move it).
  std::uint64_t activity_frames = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint16_t mtu = 0;  // largest UDP payload the path carries now
};

// Stream bytes that change hands without a copy: the blocks async_read_blocks lends out of the
// receive buffer, and the block a writer fills (room(), then grow(n)) and gives to
// async_write_block.
class StreamBlock {
 public:
  StreamBlock() = default;
  // Room for `capacity` bytes (not zeroed), none filled.
  explicit StreamBlock(std::size_t capacity)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}
  StreamBlock(StreamBlock&& other) noexcept { *this = std::move(other); }
  StreamBlock& operator=(StreamBlock&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    return *this;
  }

  std::uint8_t* data() const { return bytes_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::size_t capacity() const { return capacity_; }
  boost::asio::const_buffer bytes() const { return {data(), size()}; }
  // The room after the bytes; grow(n) takes n bytes written there in.
  boost::asio::mutable_buffer room() const { return {bytes_.get() + end_, capacity_ - end_}; }
  void grow(std::size_t n) { end_ += n; }
  // Drops the first n bytes.
  void consume(std::size_t n) { begin_ += n; }
  // Keeps the storage, drops the bytes.
  void clear() { begin_ = end_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One QUIC stream: an Asio AsyncReadStream and AsyncWriteStream. The end of the peer's data reads
// as asio::error::eof; a stream reset by the peer reads as connection_reset; a write to a stream
// the peer stopped fails with broken_pipe; operations on a closed connection fail with
// connection_aborted (the reason is in Connection::close_reason). Writes complete once the bytes
// are copied into the stream's send buffer; a full buffer (flow control, a slow reader) makes the
// writer wait. Dropping the handle finishes a write side still open and stops a read side
// not yet at its end. Completions run on the handler's executor; the stream's executor is the
// endpoint's.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  Stream() = default;
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  explicit operator bool() const { return state_ != nullptr; }
  executor_type get_executor() const;
  std::int64_t id() const;

  template <class MutableBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = Token()) {
    boost::asio::mutable_buffer first = first_buffer<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, boost::asio::mutable_buffer b) {
          if (!state) return refuse(std::move(handler));
          start_read(state, b, IoHandler(std::move(handler)));
        },
        token, first);
  }

  template <class ConstBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = Token()) {
    boost::asio::const_buffer first = first_buffer<boost::asio::const_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, boost::asio::const_buffer b) {
          if (!state) return refuse(std::move(handler));
          start_write(state, b, IoHandler(std::move(handler)));
        },
        token, first);
  }

  // A read without a copy: the blocks given back in `blocks` (their bytes are dropped) become
  // storage for later bytes, then the stream's received bytes, at least one, are moved in as
  // blocks in order; completes with their count, and ends and errors as async_read_some.
  // `blocks` must outlive the operation.
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_blocks(std::vector<StreamBlock>& blocks, Token&& token = Token()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, std::vector<StreamBlock>* b) {
          if (!state) return refuse(std::move(handler));
          start_read_blocks(state, b, IoHandler(std::move(handler)));
        },
        token, &blocks);
  }

  // A write without a copy: the bytes of `block` join the send buffer whole (a few bytes are
  // copied into the room of the last block instead), so the buffer may pass its size by one
  // block. Completes with their count once taken; `block` then holds empty storage to fill
  // next (the caller's own, or acknowledged storage of the stream, or none). A full send buffer
  // makes the writer wait, as async_write_some; on a failure `block` keeps its bytes. `block`
  // must outlive the operation.
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_block(StreamBlock& block, Token&& token = Token()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, StreamBlock* b) {
          if (!state) return refuse(std::move(handler));
          start_write_block(state, b, IoHandler(std::move(handler)));
        },
        token, &block);
  }

  // Sends FIN after the buffered bytes. Any thread.
  void finish();
  // Abandons the write side (RESET_STREAM with code). Any thread.
  void reset(std::uint64_t code);
  // Asks the peer to stop sending (STOP_SENDING with code). Any thread.
  void stop_sending(std::uint64_t code);
  // Send priority, an ordered level (0 by default): a stream's bytes go out only while no
  // stream of a higher level on the connection can send; streams of one level take turns.
  // Any thread.
  void set_priority(int priority);

 private:
  friend class quic_detail::ConnState;
  Stream(std::shared_ptr<quic_detail::ConnRef> conn,
         std::shared_ptr<quic_detail::StreamState> state);

  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  // An operation on a stream without state (closed, released or moved from) fails as one on a
  // closed socket does, on the handler's executor.
  template <class Handler>
  static void refuse(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, boost::asio::append(std::move(handler),
                                              boost::asio::error::bad_descriptor, std::size_t{0}));
  }
  static void start_read(const std::shared_ptr<quic_detail::StreamState>& state,
                         boost::asio::mutable_buffer buffer, IoHandler handler);
  static void start_write(const std::shared_ptr<quic_detail::StreamState>& state,
                          boost::asio::const_buffer buffer, IoHandler handler);
  static void start_read_blocks(const std::shared_ptr<quic_detail::StreamState>& state,
                                std::vector<StreamBlock>* blocks, IoHandler handler);
  static void start_write_block(const std::shared_ptr<quic_detail::StreamState>& state,
                                StreamBlock* block, IoHandler handler);
  void release();

  std::shared_ptr<quic_detail::ConnRef> conn_;
  std::shared_ptr<quic_detail::StreamState> state_;
};

// A shared handle of one connection; copies refer to the same connection. The connection stays
// open while any handle or stream of it exists (or until closed); the last one gone closes it
// with code 0. Operations may be started from any thread; they run on the endpoint's executor.
class Connection {
 public:
  Connection() = default;

  explicit operator bool() const { return ref_ != nullptr; }
  bool operator==(const Connection& other) const { return state() == other.state(); }

  boost::asio::any_io_executor get_executor() const;
  // Stable for the connection's life, unique in the process.
  std::uint64_t id() const;
  bool is_client() const;
  udp::endpoint remote_address() const;
  // The certificate the peer presented (DER) and its fingerprint; none before the handshake.
  std::optional<std::vector<std::uint8_t>> peer_certificate() const;
  std::optional<std::string> peer_fingerprint() const;
  std::string alpn() const;
  // When the last packet of this connection arrived.
  std::chrono::steady_clock::time_point last_heard() const;
  // Endpoint executor only.
  ConnStats stats() const;

  boost::asio::awaitable<Result<Stream>> open_bi() const;
  boost::asio::awaitable<Result<Stream>> open_uni() const;
  boost::asio::awaitable<Result<Stream>> accept_bi() const;
  boost::asio::awaitable<Result<Stream>> accept_uni() const;
  // Unidirectional streams the peer has opened so far. Any thread.
  std::uint64_t peer_uni_streams() const;
  // Reads every datagram that reached the endpoint's socket before `deadline`, then completes:
  // a wait that ends at a deadline is judged on what the peer had sent by then, however far
  // behind a busy loop is with its reading.
  boost::asio::awaitable<void> read_arrived_before(
      std::chrono::steady_clock::time_point deadline) const;

  // Queues one DATAGRAM frame; fails when the connection is closed, the peer takes no
  // datagrams, or the payload is larger than max_datagram_size().
  Result<void> send_datagram(std::span<const std::uint8_t> payload) const;
  // The same, taking the bytes over instead of copying them.
  Result<void> send_datagram(std::vector<std::uint8_t>&& payload) const;
  // The next received datagram (a queue of 1024; newer ones are dropped when it is full).
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_datagram() const;
  // From now on every received datagram goes to `sink` as it is read, on the endpoint's
  // executor, instead of the queue (what is queued goes first); read_datagram gets nothing more.
  // The sink only hands the bytes on: it must not call into this connection.
  using DatagramSink = std::function<void(std::span<const std::uint8_t>)>;
  void set_datagram_sink(DatagramSink sink) const;
  std::size_t max_datagram_size() const;
  // Calls `hook` once, on the endpoint's executor, as soon as the sum of STREAM and DATAGRAM
  // frames (ConnStats::activity_frames) differs from `seen`; a later call replaces it. The hook
  // must not call into this connection.
  void wake_on_activity(std::uint64_t seen, std::function<void()> hook) const;

  // The application admitted the peer: an accepted connection that started with the unadmitted
  // limits of its transport settings gets the full ones. Later calls do nothing. Any thread.
  void admit() const;
  // The node's path table keeps every real path alive with probes of its own, at the intervals
  // its manager sets: QUIC's own keep-alive falls back to the connection's interval, so the
  // path in use is not kept alive twice. Any thread.
  void keep_alive_by_connection() const;

  // Application close; pending and later operations fail. Any thread.
  void close(std::uint64_t code, std::string_view reason) const;
  std::optional<CloseInfo> close_reason() const;
  // Completes once the connection has ended, with why.
  boost::asio::awaitable<CloseInfo> closed() const;

  // RFC 5705 keying material of the TLS session (after the handshake).
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const;

 private:
  friend class quic_detail::ConnState;
  friend class quic_detail::EndpointState;
  explicit Connection(std::shared_ptr<quic_detail::ConnRef> ref) : ref_(std::move(ref)) {}
  quic_detail::ConnState* state() const;

  std::shared_ptr<quic_detail::ConnRef> ref_;
};

// A connection whose first packet arrived and whose handshake waits for the acceptor's word.
// Dropping it without a word refuses it. Any thread.
class Incoming {
 public:
  Incoming() = default;

  explicit operator bool() const { return ref_ != nullptr; }
  // The id the connection keeps once accepted (Connection::id).
  std::uint64_t id() const;
  udp::endpoint remote_address() const;
  // The client answered a Retry before this connection was made: it receives what is sent to
  // its address.
  bool address_proven() const;
  // Turns the client away before any handshake: one Initial packet with CONNECTION_CLOSE
  // (CONNECTION_REFUSED); the dialler fails at once.
  void refuse() const;
  // Asks the client to show first that it receives at its address: a Retry, and nothing kept.
  // Clients of this transport answer it by themselves and come back as a new incoming
  // connection, address_proven.
  void retry() const;
  // Starts the handshake and completes once it is done, with its failure, or with an error of
  // kind timed_out when `limit` passes first; the attempt is then dropped without a word.
  boost::asio::awaitable<Result<Connection>> accept(std::chrono::nanoseconds limit) const;

 private:
  friend class quic_detail::EndpointState;
  explicit Incoming(std::shared_ptr<quic_detail::ConnRef> ref) : ref_(std::move(ref)) {}

  std::shared_ptr<quic_detail::ConnRef> ref_;
};

// Keys of an endpoint whose stateless reset tokens and issued connection IDs must stay the same
// across restarts: the HMAC-SHA256 key of the reset tokens and the key of the hashed
// connection-ID generator. Without them both are random per endpoint.
struct EndpointKeys {
  std::array<std::uint8_t, 32> reset_key{};
  std::uint64_t cid_key = 0;
};

// One QUIC endpoint over one socket object: accepts (with a server config) and dials. Incoming
// packets go to connections by destination connection ID. A shared handle; methods may be called
// from any thread, the work runs on the socket's executor (one thread, no locks on the data path).
// The awaitable operations capture their arguments when called, so they may be awaited later
// (e.g. under `||`) without the caller keeping them alive.
class Endpoint {
 public:
  Endpoint() = default;

  // Starts reading the socket. Without a server config incoming connections are refused.
  static Result<Endpoint> make(std::shared_ptr<VqSocket> socket, std::optional<ServerConfig> server,
                               std::optional<EndpointKeys> keys = std::nullopt);

  explicit operator bool() const { return state_ != nullptr; }
  boost::asio::any_io_executor get_executor() const;

  // Dials and completes once the handshake is done, or with the handshake failure (for a pin
  // mismatch exactly "对方证书指纹不对：{seen}"). Cancelling the wait abandons the attempt.
  boost::asio::awaitable<Result<Connection>> connect(const udp::endpoint& remote,
                                                     const ClientConfig& config) const;
  // The next incoming connection whose handshake is done; fails once the endpoint is closed.
  boost::asio::awaitable<Result<Connection>> accept() const;
  // The next incoming connection before its handshake; fails once the endpoint is closed. From
  // the first call on, every new incoming connection waits here for its verdict and none
  // reaches accept().
  boost::asio::awaitable<Result<Incoming>> accept_incoming() const;

  // Closes every connection with an application close and stops accepting. Any thread.
  void close(std::uint64_t code, std::string_view reason) const;
  // Stops accepting new connections; existing ones go on. Any thread.
  void drain() const;
  // From now on, whenever `wanted` says so (on the endpoint's executor), a client's first Initial
  // is answered with a Retry and nothing is kept for it: only a client that receives what is sent
  // to its address comes back, and only then is a connection made. Relay routes are never asked.
  // Clients of this transport answer a Retry by themselves. Any thread.
  void ask_address_proof(std::function<bool()> wanted) const;
  // Completes when no connection is left, closing ones included.
  boost::asio::awaitable<void> wait_idle() const;
  // Replaces the socket; connections go on, their peers see packets from the new port. The new
  // socket takes over the old one's hooks (STUN, path router, relay links) unless it has its own.
  // Any thread.
  void rebind(std::shared_ptr<VqSocket> socket) const;
  // Drops every connection without a word and stops reading the socket (the end of a test or
  // a tool). Any thread.
  void stop() const;

  Result<udp::endpoint> local_address() const;
  std::shared_ptr<VqSocket> socket() const;
  // Endpoint executor only.
  std::size_t connection_count() const;
  // The connection a short-header packet is addressed to by its destination ID; none for a long
  // header or an ID no connection here holds. Endpoint executor only.
  std::optional<std::uint64_t> packet_conn(std::span<const std::uint8_t> datagram) const;

 private:
  explicit Endpoint(std::shared_ptr<quic_detail::EndpointState> state) : state_(std::move(state)) {}

  std::shared_ptr<quic_detail::EndpointState> state_;
};

}  // namespace vq::net

namespace boost::system {
template <>
struct is_error_code_enum<vq::net::ConnLost> : std::true_type {};
}  // namespace boost::system
