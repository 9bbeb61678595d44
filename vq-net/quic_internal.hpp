// Inside the QUIC transport: endpoint, connection and stream state around ngtcp2. Everything here
// runs on the endpoint's executor; handles (quic.hpp) post their work to it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <ngtcp2/ngtcp2.h>

#include "vq-net/quic.hpp"
#include "vq-net/tls_session.hpp"

namespace vq::net::quic_detail {

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr std::size_t kCidLen = 16;
inline constexpr ngtcp2_tstamp kNever = UINT64_MAX;
// Deadlines closer than this (already passed, as set) are served by re-queueing the work instead
// of a kernel timer round trip. Measured: a wider window (busy re-queueing through the pacer's
// gaps) gained nothing here.
inline constexpr ngtcp2_tstamp kNearDeadline = 0;
// How long the acknowledgement of a lone packet of stream data waits for an answer to carry it
// (well within the peer's allowance, max_ack_delay).
inline constexpr ngtcp2_tstamp kAckHold = NGTCP2_MILLISECONDS;
// Bytes a stream keeps unacknowledged (sent or not) before a writer waits.
inline constexpr std::uint64_t kStreamSendBuffer = 8 * 1024 * 1024;
// Smallest allocation of a send chunk, so that small writes share one.
inline constexpr std::size_t kMinChunk = 16 * 1024;
// Largest send chunk; chunks of this size are recycled once acknowledged, so that a bulk writer
// does not fault in fresh pages for every write.
inline constexpr std::size_t kMaxChunk = 256 * 1024;
inline constexpr std::size_t kMaxSpareChunks = 8;
// Acknowledged chunks at least this large are kept for reuse (writers' blocks among them).
inline constexpr std::size_t kMinSpareChunk = 32 * 1024;
inline constexpr std::size_t kMaxRecvDatagrams = 1024;
inline constexpr std::size_t kMaxSendDatagrams = 256;
inline constexpr std::size_t kMaxAcceptQueue = 64;
// How long a client may take to answer our Retry.
inline constexpr std::chrono::seconds kRetryTokenLife{10};
// Initial packets kept for a connection that waits for the acceptor's word.
inline constexpr std::size_t kMaxHeldPackets = 16;
// Stateless resets: 1 + 5 random + 16 token bytes at least; at most 43 bytes, always one byte
// shorter than the packet answered (two endpoints can never keep answering each other); at most
// 100 at once, then one per second.
inline constexpr std::size_t kMinResetLen =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
inline constexpr std::size_t kMaxResetLen = 43;
inline constexpr std::uint32_t kResetBurst = 100;
inline constexpr ngtcp2_duration kResetRefill = NGTCP2_SECONDS;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Completes a handler later on its own executor (never inside the caller's stack: ngtcp2
// callbacks must not run user code), after detaching its cancellation.
template <class Handler, class... Args>
void complete_later(const asio::any_io_executor& ex, Handler handler, Args... args) {
  asio::get_associated_cancellation_slot(handler).clear();
  asio::post(ex, [ex, h = std::move(handler), ... a = std::move(args)]() mutable {
    // Then onto the handler's own executor (a coroutine resumes only there).
    auto target = asio::get_associated_executor(h, ex);
    asio::dispatch(target, [h = std::move(h), ... a = std::move(a)]() mutable {
      std::move(h)(std::move(a)...);
    });
  });
}

// Operations waiting for one kind of event, completed in order; a cancelled one completes at once
// with its abort value.
template <class... Args>
class Waiters {
 public:
  using Handler = asio::any_completion_handler<void(Args...)>;

  bool empty() const { return list_.empty(); }

  // `owner` keeps this list alive for the cancellation path.
  template <class Abort>
  void add(Handler h, const asio::any_io_executor& ex, std::weak_ptr<void> owner, Abort abort) {
    std::uint64_t id = next_id_++;
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
      slot.assign([this, id, ex, owner = std::move(owner), abort](asio::cancellation_type) {
        asio::post(ex, [this, id, ex, owner, abort]() {
          if (owner.lock()) cancel(id, ex, abort);
        });
      });
    }
    list_.push_back({id, std::move(h)});
  }

  void complete_one(const asio::any_io_executor& ex, Args... args) {
    if (list_.empty()) return;
    Handler h = std::move(list_.front().handler);
    list_.pop_front();
    complete_later(ex, std::move(h), std::move(args)...);
  }

  // Every waiter gets a copy of the arguments (made by `make`).
  template <class Make>
  void complete_all(const asio::any_io_executor& ex, Make make) {
    auto list = std::move(list_);
    list_.clear();
    for (auto& e : list)
      std::apply([&](auto&&... a) { complete_later(ex, std::move(e.handler), std::move(a)...); },
                 make());
  }

 private:
  struct Entry {
    std::uint64_t id;
    Handler handler;
  };

  template <class Abort>
  void cancel(std::uint64_t id, const asio::any_io_executor& ex, Abort& abort) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->id != id) continue;
      Handler h = std::move(it->handler);
      list_.erase(it);
      std::apply([&](auto&&... a) { complete_later(ex, std::move(h), std::move(a)...); }, abort());
      return;
    }
  }

  std::list<Entry> list_;  // erasing never move-assigns a handler
  std::uint64_t next_id_ = 1;
};

struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};

  CidKey() = default;
  CidKey(const std::uint8_t* data, std::size_t n);
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  bool operator==(const CidKey& other) const {
    return len == other.len && std::equal(bytes.begin(), bytes.begin() + len, other.bytes.begin());
  }
};

struct CidHash {
  std::size_t operator()(const CidKey& k) const;
};

class ConnState;
class EndpointState;

// One pending read or write of a stream. (Boost 1.81's any_completion_handler recurses forever
// on move assignment: handlers are only ever move-constructed.)
struct StreamOp {
  StreamOp(asio::mutable_buffer r, asio::const_buffer w, Stream::IoHandler h)
      : read_buf(r), write_buf(w), handler(std::move(h)) {}

  std::uint64_t id = 0;
  asio::mutable_buffer read_buf;
  std::size_t filled = 0;  // bytes of read_buf already delivered, completed at the batch's end
  asio::const_buffer write_buf;
  // Set for the block operations: the caller's vector, or the block handed over.
  std::vector<StreamBlock>* read_blocks = nullptr;
  StreamBlock* write_block = nullptr;
  Stream::IoHandler handler;
};

class StreamState : public std::enable_shared_from_this<StreamState> {
 public:
  StreamState(ConnState* conn, std::int64_t id, bool local, bool bidi)
      : conn(conn), id(id), local(local), bidi(bidi) {}

  bool can_read() const { return bidi || !local; }
  bool can_write() const { return bidi || local; }
  bool has_tx_work() const {
    return tx_error.value() == 0 && !blocked && (tx_sent < tx_total || (fin_wanted && !fin_sent));
  }

  // Appends a copy of bytes; returns how many fit in the send buffer.
  std::size_t append(asio::const_buffer bytes);
  // Takes a writer's block whole (or copies a few bytes into the last chunk's room); the block
  // then holds storage to fill next. Returns the bytes taken.
  std::size_t adopt(StreamBlock& block);
  // Storage for a new chunk that will take `want` bytes (a recycled one when there is one).
  StreamBlock new_chunk(std::size_t want);
  // The unsent bytes as ngtcp2 vectors (at most n).
  std::size_t unsent_vecs(ngtcp2_vec* out, std::size_t n) const;
  void advance(std::size_t n);
  void acked(std::uint64_t n);
  std::uint64_t send_space() const {
    std::uint64_t held = tx_total - tx_acked;
    return held >= kStreamSendBuffer ? 0 : kStreamSendBuffer - held;
  }
  // Buffers received bytes; copies buffered bytes into out (returns the count); drops them all.
  // Blocks emptied by take are kept for store while bytes stay buffered, released when the
  // buffer runs empty.
  void store(const std::uint8_t* data, std::size_t n);
  std::size_t take(asio::mutable_buffer out);
  // Moves every buffered byte, as blocks, to the end of out; returns the count.
  std::size_t lend(std::vector<StreamBlock>& out);
  // A reader's spent blocks: up to `keep` spares are kept, the rest freed; `spent` ends empty.
  void recycle(std::vector<StreamBlock>& spent, std::size_t keep);
  void drop_received();

  ConnState* conn;  // the stream's handles hold the connection, so it outlives them
  const std::int64_t id;
  const bool local;
  const bool bidi;

  // Send side. Chunks hold the bytes from tx_base; ngtcp2 points into them until acknowledged,
  // so a chunk never grows past its capacity (no reallocation).
  struct Chunk {
    std::uint64_t offset;
    StreamBlock data;
  };
  std::deque<Chunk> tx_chunks;
  std::vector<StreamBlock> tx_spare;  // acknowledged large chunks, emptied
  std::uint64_t tx_acked = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_total = 0;
  std::size_t unsent_chunk = 0;  // chunk holding offset tx_sent; tx_chunks.size() when none
  bool fin_wanted = false;
  bool fin_sent = false;
  bool queued = false;   // in the connection's send queue
  int priority = 0;      // higher levels are sent first (quic.hpp)
  bool blocked = false;  // stream flow control
  error_code tx_error;   // the write side is over (reset, stopped, connection gone)
  std::optional<StreamOp> pending_write;

  // Receive side: bytes in fixed blocks, filled from the back and read from the front (or lent
  // out whole), so that a packet's few hundred bytes cost no allocation of their own.
  static constexpr std::size_t kRxBlock = 64 * 1024;
  static constexpr std::size_t kMaxRxSpares = 16;
  std::deque<StreamBlock> rx_blocks;
  std::vector<StreamBlock> rx_spare;
  std::uint64_t rx_buffered = 0;
  bool rx_fin = false;
  error_code rx_error;
  std::optional<StreamOp> pending_read;

  bool read_due = false;  // in the connection's list of reads completed at the batch's end
  bool closed = false;    // ngtcp2 is done with it
  bool released = false;  // no handle left
  std::uint64_t next_op = 1;
};

// Keeps a connection open while a handle or stream of it exists.
struct ConnRef {
  explicit ConnRef(std::shared_ptr<ConnState> c) : conn(std::move(c)) {}
  ~ConnRef();
  ConnRef(const ConnRef&) = delete;
  ConnRef& operator=(const ConnRef&) = delete;

  std::shared_ptr<ConnState> conn;
};

enum class Phase : std::uint8_t { handshake, established, closing, draining, gone };

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  using ConnectHandler = asio::any_completion_handler<void(Result<Connection>)>;
  using StreamHandler = asio::any_completion_handler<void(Result<Stream>)>;

  ~ConnState();

  static Result<std::shared_ptr<ConnState>> make_client(EndpointState& ep,
                                                        const udp::endpoint& remote,
                                                        const ClientConfig& config);
  // `odcid`: the client answered our Retry with a token that held this original destination ID.
  static Result<std::shared_ptr<ConnState>> make_server(EndpointState& ep, const ngtcp2_pkt_hd& hd,
                                                        const std::optional<ngtcp2_cid>& odcid,
                                                        const udp::endpoint& remote,
                                                        const ServerConfig& config);

  // ---- endpoint side ----
  void on_packet(std::span<std::uint8_t> data, const udp::endpoint& from, ngtcp2_tstamp ts);
  // Writes everything due now: one pass of packet building and batched sends.
  void flush();
  void schedule_flush();
  void start_connect(ConnectHandler handler);
  // An incoming connection that waits for a verdict: its packets are kept, nothing is answered.
  void hold() { held_ = true; }
  // The client answered a Retry: it receives what is sent to its address.
  bool address_proven() const { return address_proven_; }
  // Turns a held connection away with CONNECTION_REFUSED, before any handshake.
  void refuse();
  // Answers a held connection's first Initial with a Retry and drops it without a word.
  void retry();
  // Starts (or reports) the handshake of an incoming connection within `limit`.
  void start_accept(ConnectHandler handler, std::chrono::nanoseconds limit);
  std::uint64_t peer_uni_streams() const { return peer_uni_opened_.load(); }
  // The endpoint's read of what arrived before `deadline`; then the handler.
  void read_arrived_before(ngtcp2_tstamp deadline, asio::any_completion_handler<void()> handler);
  // Whether `token` is the stateless reset token of one of the peer's connection IDs.
  bool has_reset_token(const std::uint8_t* token);
  // Application close (no-op once closing).
  void close_app(std::uint64_t code, std::string_view reason);
  // Forgets the connection at once (endpoint stopped): no packet is sent.
  void drop(CloseInfo info);
  const std::vector<CidKey>& cids() const { return cids_; }
  bool dirty = false;  // touched by the current receive batch

  // ---- handle side (executor) ----
  std::shared_ptr<ConnRef> handle();
  void open_stream(bool bidi, StreamHandler handler);
  void accept_stream(bool bidi, StreamHandler handler);
  void queue_datagram(std::vector<std::uint8_t> payload);
  void read_datagram(asio::any_completion_handler<void(Result<std::vector<std::uint8_t>>)> h);
  void set_datagram_sink(Connection::DatagramSink sink);
  void wake_on_activity(std::uint64_t seen, std::function<void()> hook);
  void count_activity();
  void wait_closed(asio::any_completion_handler<void(CloseInfo)> h);
  void stream_read(const std::shared_ptr<StreamState>& s, StreamOp op);
  void stream_write(const std::shared_ptr<StreamState>& s, StreamOp op);
  void stream_finish(const std::shared_ptr<StreamState>& s);
  void stream_priority(const std::shared_ptr<StreamState>& s, int priority);
  void stream_reset(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void stream_stop(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void stream_release(const std::shared_ptr<StreamState>& s);
  void cancel_stream_op(const std::shared_ptr<StreamState>& s, bool read, std::uint64_t op_id);
  // Gives an accepted connection the full limits in place of the unadmitted ones, once.
  void admit();
  // QUIC's own keep-alive at the connection's interval instead of the per-path one.
  void keep_alive_by_connection();
  ConnStats stats() const;

  // ---- any thread ----
  const asio::any_io_executor& executor() const { return ex_; }
  std::uint64_t id() const { return id_; }
  bool is_client() const { return client_; }
  udp::endpoint remote_address() const;
  std::optional<std::vector<std::uint8_t>> peer_certificate() const;
  std::string alpn() const;
  std::optional<CloseInfo> close_info() const;
  std::chrono::steady_clock::time_point last_heard() const;
  std::size_t max_datagram_size() const { return max_dgram_.load(std::memory_order_relaxed); }
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const;

  // ---- ngtcp2 callbacks (through trampolines) ----
  int on_handshake_completed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                          std::size_t len);
  int on_acked_stream_data(std::int64_t stream_id, std::uint64_t len);
  int on_stream_open(std::int64_t stream_id);
  int on_stream_close(std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error);
  int on_stream_reset(std::int64_t stream_id);
  int on_extend_max_streams(bool bidi);
  int on_extend_max_stream_data(std::int64_t stream_id);
  int on_recv_datagram(const std::uint8_t* data, std::size_t len);
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  void on_stateless_reset() { stateless_reset_ = true; }
  void on_path_validated(const ngtcp2_path* path);

 private:
  ConnState(EndpointState& ep, bool client, const TransportConfig& transport);
  Result<void> init_tls(std::shared_ptr<const tls::TlsContext> tls);
  // Chooses the path MTU probes for a path whose route carries `limit` bytes of UDP payload.
  void set_payload_limit(std::size_t limit);
  void apply_transport(ngtcp2_settings& s, ngtcp2_transport_params& p) const;

  StreamState* find_stream(std::int64_t id) const;
  std::shared_ptr<StreamState> add_stream(std::int64_t id, bool local);
  void enqueue(const std::shared_ptr<StreamState>& s);
  void try_read(StreamState& s);
  // Completes the reads that received bytes in this batch of packets.
  void complete_due_reads();
  void try_write(StreamState& s);
  void try_open();
  void deliver_accepts();

  // Sends packets [0, len) built in the endpoint's buffer; false when the socket would block
  // (the rest is kept and sent once it is writable).
  bool send_batch(std::size_t len, std::size_t segment, const udp::endpoint& to);
  void wait_writable();
  void arm_timer();
  // Whether this flush waits: see kAckHold.
  bool hold_ack(ngtcp2_tstamp ts);
  void on_timer();
  void on_near_deadline();
  // The earliest time ngtcp2 may declare the peer silent (idle), given what was read so far.
  ngtcp2_tstamp silence_deadline();
  void arm_handshake_limit();
  void on_handshake_limit();
  // Runs ngtcp2's expiry when due, then sends and re-arms the timer.
  void handle_expiry();
  // After a flush that ran dry: cancels a pacing deadline that is all that is due (see flush);
  // false when the connection failed.
  bool end_idle_pacing(ngtcp2_tstamp due_before);
  void note_congestion();

  // Handles an error of read_pkt, write or expiry.
  void on_error(int rv);
  void write_close(const ngtcp2_ccerr& ccerr);
  void enter_closed(CloseInfo info, Phase phase);
  void fail_all();
  void linger();
  void remove();
  Error closed_error() const;
  std::string handshake_failure() const;

  EndpointState* ep_;
  std::weak_ptr<EndpointState> ep_weak_;
  asio::any_io_executor ex_;
  const std::uint64_t id_;
  const bool client_;
  TransportConfig transport_;
  // Started with the unadmitted limits and not admitted yet.
  bool limited_ = false;
  // Sizes for ngtcp2's path MTU discovery, the largest last; ngtcp2 reads them while it runs.
  std::vector<std::uint16_t> pmtud_probes_{kBaseUdpPayload};
  std::string expected_alpn_;

  std::unique_ptr<tls::TlsSession> tls_;
  struct ConnDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
  };
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
  Phase phase_ = Phase::handshake;
  std::vector<CidKey> cids_;
  std::weak_ptr<ConnRef> handle_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  // Streams whose pending read took bytes from this batch; completed once it is read whole, so
  // that a reader gets a batch per wake-up rather than a packet.
  std::vector<std::shared_ptr<StreamState>> reads_due_;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi_;
  std::deque<std::shared_ptr<StreamState>> incoming_uni_;
  Waiters<Result<Stream>> accept_bidi_;
  Waiters<Result<Stream>> accept_uni_;
  Waiters<Result<Stream>> open_bidi_;
  Waiters<Result<Stream>> open_uni_;

  std::deque<std::vector<std::uint8_t>> dgram_out_;
  std::deque<std::vector<std::uint8_t>> dgram_in_;
  Waiters<Result<std::vector<std::uint8_t>>> dgram_waiters_;
  Connection::DatagramSink dgram_sink_;
  std::atomic<std::size_t> max_dgram_{0};

  std::optional<ConnectHandler> connect_handler_;
  Waiters<CloseInfo> closed_waiters_;

  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = kNever;
  bool flush_posted_ = false;
  bool near_posted_ = false;
  // Packets read since the last flush that could send, and whether one carried stream data;
  // the end of an acknowledgement's hold, or 0.
  std::uint32_t rx_unanswered_ = 0;
  bool rx_stream_data_ = false;
  ngtcp2_tstamp ack_hold_until_ = 0;

  // Packets the socket would not take yet, in order.
  struct Unsent {
    std::vector<std::uint8_t> bytes;
    std::size_t segment = 0;
    udp::endpoint to;
  };
  std::deque<Unsent> tail_;
  bool waiting_writable_ = false;
  std::vector<std::uint8_t> close_pkt_;
  std::uint64_t close_pkt_count_ = 0;

  bool stateless_reset_ = false;
  // Held incoming connection: its packets, and the client's IDs and version to refuse it with.
  bool held_ = false;
  bool address_proven_ = false;
  std::vector<std::pair<std::vector<std::uint8_t>, udp::endpoint>> held_packets_;
  std::uint32_t initial_version_ = 0;
  ngtcp2_cid client_scid_{};
  ngtcp2_cid client_dcid_{};
  asio::steady_timer handshake_timer_;
  // The accepting side's handshake limit: when it started, its length, the current deadline,
  // and when the client last sent a 1-RTT packet before the handshake was done here.
  ngtcp2_tstamp accept_started_ = 0;
  ngtcp2_tstamp accept_limit_ = 0;
  ngtcp2_tstamp accept_deadline_ = 0;
  std::optional<ngtcp2_tstamp> client_done_seen_;
  std::string local_error_;  // set where a failure is seen, reported by the dialler

  // Guarded by info_mutex_: read from any thread.
  mutable std::mutex info_mutex_;
  udp::endpoint remote_;
  std::optional<CloseInfo> close_info_;
  std::optional<std::vector<std::uint8_t>> peer_cert_;
  std::string alpn_;

  std::atomic<std::int64_t> last_heard_ns_{0};
  std::atomic<std::uint64_t> peer_uni_opened_{0};
  std::uint64_t sent_packets_ = 0;
  std::uint64_t recv_packets_ = 0;
  std::uint64_t tx_bytes_ = 0;
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t congestion_events_ = 0;
  std::uint64_t activity_frames_ = 0;
  std::function<void()> activity_hook_;
  std::uint64_t last_ssthresh_ = UINT64_MAX;

  friend class EndpointState;
};

class EndpointState : public std::enable_shared_from_this<EndpointState> {
 public:
  EndpointState(std::shared_ptr<VqSocket> socket, std::optional<ServerConfig> server,
                udp::endpoint quic_local);
  ~EndpointState();

  void start();
  void connect(const udp::endpoint& remote, const ClientConfig& config,
               ConnState::ConnectHandler handler);
  void accept(ConnState::ConnectHandler handler);
  void accept_incoming(asio::any_completion_handler<void(Result<Incoming>)> handler);
  void close(std::uint64_t code, std::string_view reason);
  void drain() { accepting_ = false; }
  void ask_address_proof(std::function<bool()> wanted) { proof_wanted_ = std::move(wanted); }
  void wait_idle(asio::any_completion_handler<void()> handler);
  void rebind(std::shared_ptr<VqSocket> socket);
  void stop();

  // ---- for connections ----
  void register_cid(const CidKey& key, ConnState* conn);
  void unregister_cid(const CidKey& key);
  void on_removed(ConnState& conn);
  void on_handshake_done(const std::shared_ptr<ConnState>& conn);
  // A Retry for a client's first Initial: a token bound to its address and our choice of ID.
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  // A fresh connection ID of len bytes and its stateless reset token.
  void new_cid(ngtcp2_cid& cid, std::size_t len, std::uint8_t* token);
  // Fixed keys instead of the random ones; before start().
  void set_keys(const EndpointKeys& keys);
  // A fresh connection ID: random, or with keys a random head and a keyed hash as its tail.
  void fill_cid(ngtcp2_cid& cid, std::size_t len) const;
  void reset_token(const ngtcp2_cid& cid, std::uint8_t* token);

  // Any thread: the socket, as rebind last set it.
  std::shared_ptr<VqSocket> current_socket() const;
  // Reads, there and then, every datagram that reached the socket before `deadline` (steady
  // clock): a deadline that judges a peer's silence is judged on what the peer sent by then, not
  // on what a starved loop got to read.
  void read_arrived_before(ngtcp2_tstamp deadline);
  // The id of the connection holding a short header's destination ID.
  std::optional<std::uint64_t> packet_conn(std::span<const std::uint8_t> data) const;

  asio::any_io_executor ex;
  // Replaced only on the executor, under socket_mutex; the executor reads it without the lock.
  std::shared_ptr<VqSocket> socket;
  mutable std::mutex socket_mutex;
  udp::endpoint quic_local;  // the local address QUIC sees; kept across rebinds
  std::vector<std::uint8_t> tx_buf;
  std::map<std::uint64_t, std::shared_ptr<ConnState>> conns;

 private:
  void read_loop(std::uint64_t generation);
  void read_round(std::uint64_t generation);
  void on_datagram(std::span<std::uint8_t> data, const udp::endpoint& from);
  void accept_new(std::span<std::uint8_t> data, const udp::endpoint& from);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to);
  // The original destination ID a Retry token of ours holds for this client; none for a token
  // that is not ours, not for this address, or too old.
  std::optional<ngtcp2_cid> verify_retry_token(const ngtcp2_pkt_hd& hd,
                                               const udp::endpoint& from) const;
  void flush_dirty();
  void offer_incoming(const std::shared_ptr<ConnState>& conn);
  // A peer's stateless reset for one of our connections: handed to it; false when none matches.
  bool deliver_reset(std::span<std::uint8_t> data, const udp::endpoint& from);
  // Answers a short-header packet for an ID this endpoint issued but no longer knows.
  void send_stateless_reset(std::size_t trigger_len, const ngtcp2_version_cid& vc,
                            const udp::endpoint& to);
  bool take_reset_budget(ngtcp2_tstamp now);
  // The keyed hash that ends an issued connection ID (its first kCidSignature bytes).
  void cid_signature(const std::uint8_t* head, std::size_t head_len, std::uint8_t* out) const;
  bool is_own_cid(const std::uint8_t* cid, std::size_t len) const;

  std::optional<ServerConfig> server_;
  bool accepting_ = true;
  bool closed_ = false;
  bool stopped_ = false;
  std::uint64_t generation_ = 0;
  VqSocket::Deliver deliver_;
  ngtcp2_tstamp rx_ts_ = 0;  // arrival time of the datagrams deliver_ is handed now
  bool reading_arrived_ = false;
  std::unordered_map<CidKey, ConnState*, CidHash> by_cid_;
  std::vector<std::shared_ptr<ConnState>> dirty_;
  std::deque<std::shared_ptr<ConnState>> accept_queue_;
  Waiters<Result<Connection>> accept_waiters_;
  // Once someone takes incoming connections before their handshake, all of them go that way.
  bool hold_incoming_ = false;
  std::deque<std::shared_ptr<ConnState>> incoming_queue_;
  Waiters<Result<Incoming>> incoming_waiters_;
  std::uint32_t reset_budget_ = kResetBurst;
  ngtcp2_tstamp reset_refill_ = 0;
  Waiters<> idle_waiters_;
  std::array<std::uint8_t, 32> reset_secret_{};
  // Whether a client must answer a Retry before a handshake is started for it; none: never.
  std::function<bool()> proof_wanted_;
  std::array<std::uint8_t, 32> retry_secret_{};
  std::optional<std::uint64_t> cid_key_;
  static constexpr std::size_t kCidSignature = 4;
};

}  // namespace vq::net::quic_detail
