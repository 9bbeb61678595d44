// One QUIC connection around ngtcp2: packets in, the flush that builds and sends packets, the
// expiry timer, streams, datagrams and the ways a connection ends.
#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <spdlog/spdlog.h>

#include "vq-net/quic_internal.hpp"

namespace vq::net::quic_detail {

namespace {

std::atomic<std::uint64_t> g_next_conn_id{1};

ConnState* self(void* user_data) { return static_cast<ConnState*>(user_data); }

// ---- ngtcp2 callback trampolines: record state and wake waiters, never write ----

int handshake_completed_cb(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  return self(ud)->on_recv_stream_data(flags, stream_id, data, len);
}

int acked_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t len,
                         void* ud, void*) {
  return self(ud)->on_acked_stream_data(stream_id, len);
}

int stream_open_cb(ngtcp2_conn*, std::int64_t stream_id, void* ud) {
  return self(ud)->on_stream_open(stream_id);
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                    std::uint64_t app_error, void* ud, void*) {
  return self(ud)->on_stream_close(flags, stream_id, app_error);
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* ud,
                    void*) {
  return self(ud)->on_stream_reset(stream_id);
}

int extend_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  return self(ud)->on_extend_max_streams(true);
}

int extend_uni_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  return self(ud)->on_extend_max_streams(false);
}

int extend_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* ud, void*) {
  return self(ud)->on_extend_max_stream_data(stream_id);
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* ud) {
  return self(ud)->on_recv_datagram(data, len);
}

int new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                         void* ud) {
  return self(ud)->on_new_connection_id(cid, token, len);
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return self(ud)->on_remove_connection_id(cid);
}

int stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self(ud)->on_stateless_reset();
  return 0;
}

int path_validation_cb(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, const ngtcp2_path*,
                       ngtcp2_path_validation_result res, void* ud) {
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) self(ud)->on_path_validated(path);
  return 0;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_bidi_cb;
  cb.extend_max_local_streams_uni = extend_uni_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.recv_stateless_reset = stateless_reset_cb;
  cb.path_validation = path_validation_cb;
  return cb;
}

udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_in6)));
  return ep;
}

ngtcp2_addr addr_of(udp::endpoint& ep) {
  return {ep.data(), static_cast<ngtcp2_socklen>(ep.size())};
}

void random_cid(ngtcp2_cid& cid, std::size_t len) {
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, len);
}

}  // namespace

CidKey::CidKey(const std::uint8_t* data, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
  std::memcpy(bytes.data(), data, std::min<std::size_t>(n, bytes.size()));
}

std::size_t CidHash::operator()(const CidKey& k) const {
  // Connection IDs are random; their first bytes hash well enough.
  std::uint64_t h = 0;
  std::memcpy(&h, k.bytes.data(), sizeof h);
  return static_cast<std::size_t>(h ^ (static_cast<std::uint64_t>(k.len) << 56));
}

// ---- StreamState -------------------------------------------------------------------------------

std::size_t StreamState::append(asio::const_buffer bytes) {
  std::size_t n = std::min<std::uint64_t>(bytes.size(), send_space());
  if (n == 0) return 0;
  const auto* p = static_cast<const std::uint8_t*>(bytes.data());
  // The first chunk that takes new bytes holds offset tx_sent when everything was sent.
  const bool all_sent = unsent_chunk == tx_chunks.size();
  std::size_t first_new = tx_chunks.size();
  if (!tx_chunks.empty() && tx_chunks.back().data.room().size() > 0) {
    first_new = tx_chunks.size() - 1;
  }
  std::size_t left = n;
  while (left > 0) {
    if (tx_chunks.empty() || tx_chunks.back().data.room().size() == 0) {
      tx_chunks.push_back({tx_total + (n - left), new_chunk(left)});
    }
    // Within capacity: what ngtcp2 points at stays put.
    StreamBlock& back = tx_chunks.back().data;
    std::size_t k = std::min(left, back.room().size());
    std::memcpy(back.room().data(), p, k);
    back.grow(k);
    p += k;
    left -= k;
  }
  if (all_sent) unsent_chunk = first_new;
  tx_total += n;
  return n;
}

std::size_t StreamState::adopt(StreamBlock& block) {
  const std::size_t n = block.size();
  if (n == 0) return 0;
  if (!tx_chunks.empty() && tx_chunks.back().data.room().size() >= n) {
    // A few bytes share the last chunk; the writer keeps its storage.
    const bool all_sent = unsent_chunk == tx_chunks.size();
    StreamBlock& back = tx_chunks.back().data;
    std::memcpy(back.room().data(), block.data(), n);
    back.grow(n);
    if (all_sent) unsent_chunk = tx_chunks.size() - 1;
    tx_total += n;
    block.clear();
    return n;
  }
  const bool all_sent = unsent_chunk == tx_chunks.size();
  tx_chunks.push_back({tx_total, std::move(block)});
  if (all_sent) unsent_chunk = tx_chunks.size() - 1;
  tx_total += n;
  if (!tx_spare.empty()) {
    block = std::move(tx_spare.back());
    tx_spare.pop_back();
  }
  return n;
}

StreamBlock StreamState::new_chunk(std::size_t want) {
  if (!tx_spare.empty()) {
    StreamBlock out = std::move(tx_spare.back());
    tx_spare.pop_back();
    return out;
  }
  return StreamBlock(want >= kMaxChunk ? kMaxChunk : std::max(want, kMinChunk));
}

std::size_t StreamState::unsent_vecs(ngtcp2_vec* out, std::size_t n) const {
  std::size_t k = 0;
  for (std::size_t i = unsent_chunk; i < tx_chunks.size() && k < n; ++i) {
    const Chunk& c = tx_chunks[i];
    std::uint64_t start = i == unsent_chunk ? tx_sent - c.offset : 0;
    if (start >= c.data.size()) continue;
    out[k].base = c.data.data() + start;
    out[k].len = c.data.size() - start;
    ++k;
  }
  return k;
}

void StreamState::advance(std::size_t n) {
  tx_sent += n;
  while (unsent_chunk < tx_chunks.size() &&
         tx_sent >= tx_chunks[unsent_chunk].offset + tx_chunks[unsent_chunk].data.size()) {
    ++unsent_chunk;
  }
}

void StreamState::acked(std::uint64_t n) {
  tx_acked += n;
  while (!tx_chunks.empty() &&
         tx_chunks.front().offset + tx_chunks.front().data.size() <= tx_acked && unsent_chunk > 0) {
    StreamBlock done = std::move(tx_chunks.front().data);
    tx_chunks.pop_front();
    --unsent_chunk;
    if (done.capacity() >= kMinSpareChunk && tx_spare.size() < kMaxSpareChunks) {
      done.clear();
      tx_spare.push_back(std::move(done));
    }
  }
  // Nothing in flight: an idle stream holds no spare memory.
  if (tx_acked == tx_total) tx_spare.clear();
}

void StreamState::store(const std::uint8_t* data, std::size_t n) {
  rx_buffered += n;
  while (n > 0) {
    if (rx_blocks.empty() || rx_blocks.back().room().size() == 0) {
      if (rx_spare.empty()) {
        rx_blocks.emplace_back(kRxBlock);
      } else {
        rx_blocks.push_back(std::move(rx_spare.back()));
        rx_spare.pop_back();
      }
    }
    StreamBlock& back = rx_blocks.back();
    std::size_t k = std::min(n, back.room().size());
    std::memcpy(back.room().data(), data, k);
    back.grow(k);
    data += k;
    n -= k;
  }
}

std::size_t StreamState::take(asio::mutable_buffer out) {
  auto* dst = static_cast<std::uint8_t*>(out.data());
  std::size_t done = 0;
  while (done < out.size() && !rx_blocks.empty()) {
    StreamBlock& front = rx_blocks.front();
    std::size_t n = std::min(out.size() - done, front.size());
    std::memcpy(dst + done, front.data(), n);
    done += n;
    front.consume(n);
    if (front.empty() && (front.room().size() == 0 || rx_blocks.size() > 1)) {
      if (rx_spare.size() < kMaxRxSpares) {
        front.clear();
        rx_spare.push_back(std::move(front));
      }
      rx_blocks.pop_front();
    } else if (front.empty()) {
      front.clear();  // the last block, now empty: refill it from its start
      break;
    }
  }
  rx_buffered -= done;
  if (rx_buffered == 0) rx_spare.clear();
  return done;
}

std::size_t StreamState::lend(std::vector<StreamBlock>& out) {
  std::size_t n = rx_buffered;
  for (StreamBlock& b : rx_blocks) {
    if (!b.empty()) {
      out.push_back(std::move(b));
    } else if (rx_spare.size() < kMaxRxSpares) {
      b.clear();
      rx_spare.push_back(std::move(b));
    }
  }
  rx_blocks.clear();
  rx_buffered = 0;
  return n;
}

void StreamState::recycle(std::vector<StreamBlock>& spent, std::size_t keep) {
  if (rx_spare.size() > keep) rx_spare.resize(keep);
  for (StreamBlock& b : spent) {
    if (rx_spare.size() >= keep) break;
    if (b.capacity() != kRxBlock) continue;
    b.clear();
    rx_spare.push_back(std::move(b));
  }
  spent.clear();
}

void StreamState::drop_received() {
  rx_blocks.clear();
  rx_spare.clear();
  rx_buffered = 0;
}

// ---- ConnRef -----------------------------------------------------------------------------------

ConnRef::~ConnRef() {
  // The last handle is gone: close as dropping a connection does, code 0.
  std::shared_ptr<ConnState> c = std::move(conn);
  if (c) asio::post(c->executor(), [c] { c->close_app(0, ""); });
}

// ---- ConnState: making -------------------------------------------------------------------------

ConnState::ConnState(EndpointState& ep, bool client, const TransportConfig& transport)
    : ep_(&ep),
      ep_weak_(ep.weak_from_this()),
      ex_(ep.ex),
      id_(g_next_conn_id.fetch_add(1)),
      client_(client),
      transport_(transport),
      timer_(ep.ex),
      handshake_timer_(ep.ex) {
  last_heard_ns_.store(static_cast<std::int64_t>(now_ts()));
  limited_ =
      !client && (transport.unadmitted_streams_bidi != 0 || transport.unadmitted_streams_uni != 0 ||
                  transport.unadmitted_conn_window != 0);
}

ConnState::~ConnState() = default;

namespace {

// The limit before admission: `unadmitted`, or the full one when that is 0 or larger.
std::uint64_t unadmitted_limit(std::uint64_t full, std::uint64_t unadmitted) {
  return unadmitted == 0 ? full : std::min(full, unadmitted);
}

}  // namespace

void ConnState::admit() {
  if (!limited_ || phase_ == Phase::gone) return;
  limited_ = false;
  ngtcp2_conn* c = conn_.get();
  if (!c) return;
  const TransportConfig& t = transport_;
  ngtcp2_conn_extend_max_streams_bidi(
      c, t.max_streams_bidi - unadmitted_limit(t.max_streams_bidi, t.unadmitted_streams_bidi));
  ngtcp2_conn_extend_max_streams_uni(
      c, t.max_streams_uni - unadmitted_limit(t.max_streams_uni, t.unadmitted_streams_uni));
  ngtcp2_conn_extend_max_offset(
      c, t.conn_window - unadmitted_limit(t.conn_window, t.unadmitted_conn_window));
  schedule_flush();
}

void ConnState::keep_alive_by_connection() {
  ngtcp2_conn* c = conn_.get();
  if (!c || phase_ == Phase::gone) return;
  ngtcp2_conn_set_keep_alive_timeout(
      c, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(transport_.keep_alive).count()));
  schedule_flush();
}

void ConnState::set_payload_limit(std::size_t limit) {
  // Path MTU probes up to what a 1500-byte link carries over IPv6 (IPv4 allows 20 more); then,
  // where the route carries more, a 9000-byte link over IPv6 and the largest packet we build.
  // ngtcp2 tries them in order and skips those at or below a size that worked, or above one
  // that failed.
  pmtud_probes_ = {kBaseUdpPayload, 1400, 1280};
  for (std::size_t large : {std::size_t{8952}, kMaxUdpPayload}) {
    if (large <= limit) pmtud_probes_.push_back(static_cast<std::uint16_t>(large));
  }
}

void ConnState::apply_transport(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  switch (transport_.congestion) {
    case CongestionControl::new_reno:
      s.cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    case CongestionControl::bbr:
      s.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case CongestionControl::cubic:
      s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
  }
  // ngtcp2 1.11 has no setting for the initial window: CUBIC starts with ngtcp2's own
  // (10 packets, at least 14720 bytes) instead of initial_cwnd.
  s.max_tx_udp_payload_size = pmtud_probes_.back();
  s.pmtud_probes = pmtud_probes_.data();
  s.pmtud_probeslen = pmtud_probes_.size();
  s.max_window = transport_.max_conn_window;
  s.max_stream_window = transport_.max_stream_window;
  // An acknowledgement goes with the next packet out. By default ngtcp2 leaves it out of every
  // packet until its own delay (an eighth of the RTT) has passed: an answer quicker than that (a
  // shell's echo over a WAN, or on a loaded machine) went without it, and the acknowledgement
  // followed in a packet of its own. How long a lone packet's acknowledgement waits for an answer
  // is ours (kAckHold); two packets or more are acknowledged at once, as before.
  s.ack_thresh = 1;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = transport_.stream_window;
  p.initial_max_stream_data_bidi_remote = transport_.stream_window;
  p.initial_max_stream_data_uni = transport_.stream_window;
  p.initial_max_data = transport_.conn_window;
  p.initial_max_streams_bidi = transport_.max_streams_bidi;
  p.initial_max_streams_uni = transport_.max_streams_uni;
  if (limited_) {
    // A peer that proved nothing yet gets a little; admit() adds the rest.
    p.initial_max_data = unadmitted_limit(p.initial_max_data, transport_.unadmitted_conn_window);
    p.initial_max_streams_bidi =
        unadmitted_limit(p.initial_max_streams_bidi, transport_.unadmitted_streams_bidi);
    p.initial_max_streams_uni =
        unadmitted_limit(p.initial_max_streams_uni, transport_.unadmitted_streams_uni);
  }
  p.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(transport_.idle_timeout).count());
  p.max_datagram_frame_size = transport_.max_datagram_frame_size;
  // Spare connection IDs let a peer move to a new path.
  p.active_connection_id_limit = 8;
}

Result<void> ConnState::init_tls(std::shared_ptr<const tls::TlsContext> tls) {
  expected_alpn_ = tls->alpn();
  Result<std::unique_ptr<tls::TlsSession>> session = tls::TlsSession::make(std::move(tls));
  if (!session) return session.error();
  tls_ = std::move(*session);
  return {};
}

Result<std::shared_ptr<ConnState>> ConnState::make_client(EndpointState& ep,
                                                          const udp::endpoint& remote,
                                                          const ClientConfig& config) {
  if (!config.tls) return Error::msg("QUIC 客户端设置不完整");
  std::shared_ptr<ConnState> s(new ConnState(ep, true, config.transport));
  if (Result<void> ok = s->init_tls(config.tls); !ok) return ok.error();
  s->set_payload_limit(ep.socket->route_payload_limit(remote));
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  random_cid(dcid, kCidLen);
  random_cid(scid, kCidLen);
  udp::endpoint local = ep.quic_local;
  udp::endpoint peer = remote;
  ngtcp2_path path{addr_of(local), addr_of(peer), nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  s->apply_transport(settings, params);
  ngtcp2_callbacks cb = make_callbacks(true);
  ngtcp2_conn* conn = nullptr;
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, s.get());
  if (rv != 0) return Error::msg(std::string("QUIC 连接：") + ngtcp2_strerror(rv));
  s->conn_.reset(conn);
  s->tls_->attach(conn);
  auto keep_alive = s->transport_.path_keep_alive.value_or(s->transport_.keep_alive);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(keep_alive).count()));
  s->remote_ = remote;
  CidKey key(scid);
  s->cids_.push_back(key);
  ep.register_cid(key, s.get());
  return s;
}

Result<std::shared_ptr<ConnState>> ConnState::make_server(EndpointState& ep,
                                                          const ngtcp2_pkt_hd& hd,
                                                          const std::optional<ngtcp2_cid>& odcid,
                                                          const udp::endpoint& remote,
                                                          const ServerConfig& config) {
  std::shared_ptr<ConnState> s(new ConnState(ep, false, config.transport));
  if (Result<void> ok = s->init_tls(config.tls); !ok) return ok.error();
  s->set_payload_limit(ep.socket->route_payload_limit(remote));
  ngtcp2_cid scid;
  ep.fill_cid(scid, kCidLen);
  udp::endpoint local = ep.quic_local;
  udp::endpoint peer = remote;
  ngtcp2_path path{addr_of(local), addr_of(peer), nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  s->apply_transport(settings, params);
  params.original_dcid = odcid.value_or(hd.dcid);
  params.original_dcid_present = 1;
  if (odcid) {
    // After our Retry the client checks both IDs, and its address counts as validated.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  }
  ep.reset_token(scid, params.stateless_reset_token);
  params.stateless_reset_token_present = 1;
  ngtcp2_callbacks cb = make_callbacks(false);
  ngtcp2_conn* conn = nullptr;
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, s.get());
  if (rv != 0) return Error::msg(std::string("QUIC 连接：") + ngtcp2_strerror(rv));
  s->conn_.reset(conn);
  s->tls_->attach(conn);
  auto keep_alive = s->transport_.path_keep_alive.value_or(s->transport_.keep_alive);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(keep_alive).count()));
  s->remote_ = remote;
  s->initial_version_ = hd.version;
  s->client_scid_ = hd.scid;
  s->client_dcid_ = hd.dcid;
  s->address_proven_ = odcid.has_value();
  // The client keeps sending to its original destination ID until it hears from us.
  for (const CidKey& key : {CidKey(scid), CidKey(hd.dcid)}) {
    s->cids_.push_back(key);
    ep.register_cid(key, s.get());
  }
  return s;
}

std::shared_ptr<ConnRef> ConnState::handle() {
  std::shared_ptr<ConnRef> ref = handle_.lock();
  if (!ref) {
    ref = std::make_shared<ConnRef>(shared_from_this());
    handle_ = ref;
  }
  return ref;
}

// ---- packets in ------------------------------------------------------------------------------

void ConnState::on_packet(std::span<std::uint8_t> data, const udp::endpoint& from,
                          ngtcp2_tstamp ts) {
  last_heard_ns_.store(static_cast<std::int64_t>(ts), std::memory_order_relaxed);
  ++recv_packets_;
  rx_bytes_ += data.size();
  // Short header before our handshake is done: the client holds 1-RTT keys, so it has finished.
  if (!client_ && phase_ == Phase::handshake && !data.empty() && (data[0] & 0x80) == 0) {
    client_done_seen_ = ts;
  }
  if (phase_ == Phase::closing) {
    // Answer a peer that keeps sending with our close again, less and less often.
    ++close_pkt_count_;
    if (!close_pkt_.empty() && ep_ && (close_pkt_count_ & (close_pkt_count_ - 1)) == 0) {
      ep_->socket->send_packets(close_pkt_, 0, from);
    }
    return;
  }
  if (phase_ != Phase::handshake && phase_ != Phase::established) return;
  if (held_) {
    if (held_packets_.size() < kMaxHeldPackets) {
      held_packets_.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()), from);
    }
    return;
  }
  udp::endpoint local = ep_->quic_local;
  udp::endpoint peer = from;
  ngtcp2_path path{addr_of(local), addr_of(peer), nullptr};
  ngtcp2_pkt_info pi{};
  ++rx_unanswered_;
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, data.data(), data.size(), ts);
  if (rv != 0) on_error(rv);
}

// ---- the flush ------------------------------------------------------------------------------

void ConnState::schedule_flush() {
  // A connection touched by the receive batch is flushed when the batch ends.
  if (flush_posted_ || dirty) return;
  flush_posted_ = true;
  asio::post(ex_, [w = weak_from_this()] {
    if (auto s = w.lock()) {
      s->flush_posted_ = false;
      s->flush();
    }
  });
}

void ConnState::note_congestion() {
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(conn_.get(), &ci);
  if (ci.ssthresh < last_ssthresh_) ++congestion_events_;
  last_ssthresh_ = ci.ssthresh;
  if (phase_ == Phase::established) {
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_.get());
    std::size_t max = 0;
    if (rp != nullptr && rp->max_datagram_frame_size > 3) {
      // Datagrams stay within an ordinary packet even where larger ones pass: they are never
      // sent again, and the real path under QUIC's may change to an ordinary one.
      std::size_t payload =
          std::min(kBaseUdpPayload, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()));
      // Short header, destination ID, packet number, AEAD tag, then frame type and length.
      std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_.get())->datalen + 4 + 16 + 3;
      max = std::min<std::size_t>(rp->max_datagram_frame_size - 3,
                                  payload > overhead ? payload - overhead : 0);
    }
    max_dgram_.store(max, std::memory_order_relaxed);
  }
}

// The one flush of a connection. ngtcp2 1.11 has no ngtcp2_conn_write_aggregate_pkt, so the
// aggregation it would do is done here: packets of one destination and one size are built back
// to back into the endpoint's buffer and leave as one GSO run.
void ConnState::flush() {
  complete_due_reads();
  if (phase_ != Phase::handshake && phase_ != Phase::established) return;
  if (ep_ == nullptr || waiting_writable_ || held_) return;
  ngtcp2_conn* c = conn_.get();
  ngtcp2_tstamp ts = now_ts();
  if (hold_ack(ts)) {
    arm_timer();
    return;
  }
  std::uint8_t* buf = ep_->tx_buf.data();
  // The room given to each packet is the configured maximum, not the path's current size:
  // ngtcp2 shapes packets to the path itself, and a path MTU probe that does not fit is silently
  // never sent.
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c);
  const std::size_t path_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(c);
  // What pacing allows now, at most one full GSO run: as many packets of the path's size as the
  // quantum holds (one at least), and smaller packets within its bytes. Counted in full-size
  // packets only, a path of 64 KB packets (loopback) would allow one packet per flush however
  // small, and every answer or acknowledgement after it would cost another wake-up and flush.
  const std::size_t quantum = std::min<std::size_t>(kMaxGsoBytes, ngtcp2_conn_get_send_quantum(c));
  const std::size_t max_full =
      std::min<std::size_t>(kMaxGsoSegments, std::max<std::size_t>(1, quantum / path_udp));
  std::size_t full = 0;
  std::size_t bytes = 0;

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t off = 0;
  std::size_t count = 0;
  std::size_t total = 0;
  std::size_t gso = 0;
  udp::endpoint batch_to;
  ngtcp2_vec vecs[16];
  bool blocked_socket = false;
  // The last write found nothing to send: no stream ready, no datagram queued.
  bool ran_dry = false;

  while (total < kMaxGsoSegments && full < max_full && bytes < std::max(quantum, path_udp)) {
    ngtcp2_ssize nwrite = 0;
    std::shared_ptr<StreamState> st;
    if (!dgram_out_.empty() && phase_ == Phase::established) {
      int accepted = 0;
      ngtcp2_vec v{dgram_out_.front().data(), dgram_out_.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(c, &ps.path, &pi, buf + off, max_udp, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted) count_activity();
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        dgram_out_.pop_front();
        continue;
      }
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        dgram_out_.pop_front();  // too large for the peer, or not wanted: dropped
        continue;
      }
      if (nwrite < 0) {
        on_error(static_cast<int>(nwrite));
        return;
      }
      if (accepted) dgram_out_.pop_front();
    } else {
      // The next stream with something to send; stream data waits while the connection's flow
      // control window is closed (writev_stream would not say so).
      bool conn_open = ngtcp2_conn_get_max_data_left(c) > 0;
      auto ready = [conn_open](const StreamState& q) {
        return q.has_tx_work() && (conn_open || q.tx_sent == q.tx_total);
      };
      // Ordered levels: a stream waits behind any stream of a higher level that can send now;
      // streams of one level take turns.
      std::optional<int> top;
      for (const std::shared_ptr<StreamState>& q : send_queue_) {
        if (ready(*q) && (!top || q->priority > *top)) top = q->priority;
      }
      std::size_t passed = 0;
      while (!send_queue_.empty() && passed < send_queue_.size()) {
        std::shared_ptr<StreamState>& front = send_queue_.front();
        if (top && front->priority < *top && front->has_tx_work()) {
          ++passed;
          std::shared_ptr<StreamState> later = std::move(front);
          send_queue_.pop_front();
          send_queue_.push_back(std::move(later));
          continue;
        }
        if (ready(*front)) {
          st = front;
          break;
        }
        if (front->has_tx_work()) break;  // waits for MAX_DATA; keep it queued
        front->queued = false;
        send_queue_.pop_front();
      }
      std::int64_t sid = -1;
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (st) {
        sid = st->id;
        nvec = st->unsent_vecs(vecs, std::size(vecs));
        std::uint64_t covered = 0;
        for (std::size_t i = 0; i < nvec; ++i) covered += vecs[i].len;
        if (st->fin_wanted && covered == st->tx_total - st->tx_sent) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(c, &ps.path, &pi, buf + off, max_udp, &ndatalen, flags,
                                         sid, vecs, nvec, ts);
      if (st && ndatalen >= 0) {
        count_activity();
        st->advance(static_cast<std::size_t>(ndatalen));
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->tx_sent == st->tx_total) {
          st->fin_sent = true;
        }
      }
      if (nwrite < 0) {
        switch (nwrite) {
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            st->blocked = true;
            st->queued = false;
            send_queue_.pop_front();
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            st->tx_error = asio::error::broken_pipe;
            st->queued = false;
            send_queue_.pop_front();
            try_write(*st);
            continue;
          case NGTCP2_ERR_WRITE_MORE:
            continue;
          default:
            on_error(static_cast<int>(nwrite));
            return;
        }
      }
      // Round robin: a stream that still has data goes behind the others.
      if (st && send_queue_.size() > 1 && nwrite > 0) {
        send_queue_.pop_front();
        send_queue_.push_back(st);
      }
      ran_dry = nwrite == 0 && !st && dgram_out_.empty();
    }
    if (nwrite == 0) break;

    udp::endpoint to = endpoint_of(ps.path.remote);
    auto n = static_cast<std::size_t>(nwrite);
    // A GSO run has one destination and equal segments (the last may be shorter).
    if (count > 0 && (to != batch_to || n > gso)) {
      if (!send_batch(off, gso, batch_to)) blocked_socket = true;
      std::memmove(buf, buf + off, n);
      off = 0;
      count = 0;
    }
    if (count == 0) {
      gso = n;
      batch_to = to;
    }
    off += n;
    ++count;
    ++total;
    bytes += n;
    if (2 * n > path_udp) ++full;
    if (n < gso || count >= kMaxGsoSegments || off + gso > kMaxGsoBytes) {
      if (!send_batch(off, gso, batch_to)) blocked_socket = true;
      off = 0;
      count = 0;
    }
    if (blocked_socket) break;
  }
  if (off > 0) send_batch(off, gso, batch_to);
  const ngtcp2_tstamp due_before = ngtcp2_conn_get_expiry(c);
  ngtcp2_conn_update_pkt_tx_time(c, ts);
  if (ran_dry && total > 0 && !end_idle_pacing(due_before)) return;
  note_congestion();
  arm_timer();
}

// The pacer's deadline for packets just sent, when nothing waits to be sent: due within
// ngtcp2's pacing tolerance, it would only wake the loop for an expiry that cancels it and a
// flush with nothing to write (one per request and answer). It is cancelled here instead, as that
// expiry would: only when no other timer is due, so that the expiry does nothing else.
bool ConnState::end_idle_pacing(ngtcp2_tstamp due_before) {
  ngtcp2_conn* c = conn_.get();
  const ngtcp2_tstamp now = now_ts();
  if (due_before <= now || ngtcp2_conn_get_expiry(c) > now) return true;
  if (int rv = ngtcp2_conn_handle_expiry(c, now); rv != 0) {
    on_error(rv);
    return false;
  }
  return true;
}

bool ConnState::send_batch(std::size_t len, std::size_t segment, const udp::endpoint& to) {
  std::span<const std::uint8_t> bytes(ep_->tx_buf.data(), len);
  sent_packets_ += segment == 0 ? 1 : (len + segment - 1) / segment;
  tx_bytes_ += len;
  if (!tail_.empty()) {
    // Behind what already waits for the socket.
    tail_.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), segment, to});
    return false;
  }
  SendResult r = ep_->socket->send_packets(bytes, segment, to);
  if (r.outcome == SendOutcome::done) return true;
  tail_.push_back(
      {std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(r.done), bytes.end()),
       segment, to});
  wait_writable();
  return false;
}

void ConnState::wait_writable() {
  if (waiting_writable_ || ep_ == nullptr) return;
  waiting_writable_ = true;
  ep_->socket->async_wait_writable([w = weak_from_this()](const error_code&) {
    auto s = w.lock();
    if (!s) return;
    s->waiting_writable_ = false;
    if (s->ep_ == nullptr || (s->phase_ != Phase::handshake && s->phase_ != Phase::established)) {
      s->tail_.clear();
      return;
    }
    // Whatever the wait reported (a replaced socket aborts it), try the current socket.
    while (!s->tail_.empty()) {
      Unsent& u = s->tail_.front();
      SendResult r = s->ep_->socket->send_packets(u.bytes, u.segment, u.to);
      if (r.outcome == SendOutcome::would_block) {
        u.bytes.erase(u.bytes.begin(), u.bytes.begin() + static_cast<std::ptrdiff_t>(r.done));
        s->wait_writable();
        return;
      }
      s->tail_.pop_front();
    }
    s->flush();
  });
}

// A lone packet of stream data (a key typed, a request) is acknowledged with the answer the
// application writes a moment later, not in a packet of its own ahead of it that wakes the peer
// for nothing. Anything to send, a second packet or the end of the hold lets the flush go on.
bool ConnState::hold_ack(ngtcp2_tstamp ts) {
  bool hold = phase_ == Phase::established && rx_unanswered_ == 1 && rx_stream_data_ &&
              dgram_out_.empty() && tail_.empty();
  for (std::size_t i = 0; hold && i < send_queue_.size(); ++i) {
    if (send_queue_[i]->has_tx_work()) hold = false;
  }
  if (hold && ack_hold_until_ == 0) ack_hold_until_ = ts + kAckHold;
  if (hold && ts < ack_hold_until_) return true;
  // The timer set for the end of the hold goes to the next real deadline (the flush re-arms it):
  // a wake-up for nothing costs more than moving it.
  if (ack_hold_until_ != 0 && timer_at_ == ack_hold_until_) timer_at_ = kNever;
  ack_hold_until_ = 0;
  rx_unanswered_ = 0;
  rx_stream_data_ = false;
  return false;
}

// ---- the one expiry timer ------------------------------------------------------------------

void ConnState::arm_timer() {
  if (phase_ != Phase::handshake && phase_ != Phase::established) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  // A held acknowledgement (due at once by ngtcp2's clock) waits for the end of its hold, and the
  // hold's end is kept even where ngtcp2 no longer counts the acknowledgement as due (an expiry
  // in the hold cancels its timer): nothing else would send it.
  if (ack_hold_until_ != 0) expiry = ack_hold_until_;
  // Only ever moved earlier: re-arming on every flush costs more than an early wake-up. A
  // deadline that went seconds out (the loss timer of an acknowledged keep-alive) is re-armed,
  // or every keep-alive of an idle connection would wake the loop once more for nothing.
  constexpr ngtcp2_tstamp kRearmLater = 1'000'000'000;
  if (expiry >= timer_at_ && (expiry == kNever || expiry - timer_at_ < kRearmLater)) return;
  // A deadline that is due is met by queueing the work behind what is ready now.
  if (expiry <= now_ts() + kNearDeadline) {
    if (!near_posted_) {
      near_posted_ = true;
      asio::post(ex_, [w = weak_from_this()] {
        if (auto s = w.lock()) {
          s->near_posted_ = false;
          s->on_near_deadline();
        }
      });
    }
    return;
  }
  timer_at_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(expiry))));
  timer_.async_wait([w = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto s = w.lock()) s->on_timer();
  });
}

void ConnState::on_timer() {
  timer_at_ = kNever;
  if (phase_ == Phase::closing || phase_ == Phase::draining) {
    remove();
    return;
  }
  if (phase_ == Phase::gone) return;
  handle_expiry();
}

void ConnState::on_near_deadline() {
  if (phase_ != Phase::handshake && phase_ != Phase::established) return;
  handle_expiry();
}

ngtcp2_tstamp ConnState::silence_deadline() {
  // ngtcp2's idle rule: the shorter of both sides' idle timeouts, but at least three PTOs, from
  // the last packet received (or a little later: it restarts at the next packet sent).
  ngtcp2_conn* c = conn_.get();
  ngtcp2_duration timeout = ngtcp2_conn_get_local_transport_params(c)->max_idle_timeout;
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(c)) {
    if (remote->max_idle_timeout != 0 && (timeout == 0 || remote->max_idle_timeout < timeout)) {
      timeout = remote->max_idle_timeout;
    }
  }
  if (timeout == 0) return UINT64_MAX;
  timeout = std::max<ngtcp2_duration>(timeout, 3 * ngtcp2_conn_get_pto(c));
  return static_cast<ngtcp2_tstamp>(last_heard_ns_.load(std::memory_order_relaxed)) + timeout;
}

void ConnState::handle_expiry() {
  ngtcp2_tstamp ts = now_ts();
  if (ngtcp2_conn_get_expiry(conn_.get()) <= ts) {
    // Before the peer counts as silent, what it sent in time is read, however late this loop is.
    const ngtcp2_tstamp idle = silence_deadline();
    if (idle <= ts && ep_ != nullptr) {
      auto keep = shared_from_this();
      ep_->read_arrived_before(idle);
      if (phase_ != Phase::handshake && phase_ != Phase::established) return;
      ts = now_ts();
    }
    int rv = ngtcp2_conn_handle_expiry(conn_.get(), ts);
    if (rv != 0) {
      on_error(rv);
      return;
    }
  }
  flush();
  arm_timer();
}

// ---- ends -----------------------------------------------------------------------------------

std::string ConnState::handshake_failure() const {
  if (!tls_->verify_error().empty()) return tls_->verify_error();
  if (!local_error_.empty()) return local_error_;
  std::string text = "TLS 握手失败";
  if (int liberr = ngtcp2_conn_get_tls_error(conn_.get()); liberr != 0) {
    text += "：" + tls::TlsSession::error_text(liberr);
  }
  if (std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get()); alert != 0) {
    text += "（" + tls::TlsSession::alert_text(alert) + "）";
  }
  return text;
}

void ConnState::on_error(int rv) {
  CloseInfo info;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_.get());
      info.by_peer = true;
      info.code = e->error_code;
      info.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
      if (stateless_reset_) {
        info.kind = CloseKind::stateless_reset;
      } else if (e->type == NGTCP2_CCERR_TYPE_APPLICATION) {
        info.kind = CloseKind::application;
      } else if (e->type == NGTCP2_CCERR_TYPE_IDLE_CLOSE) {
        info.kind = CloseKind::timed_out;
      } else {
        info.kind = CloseKind::transport;
      }
      enter_closed(std::move(info), Phase::draining);
      return;
    }
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      info.kind = CloseKind::timed_out;
      enter_closed(std::move(info), Phase::gone);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      info.kind = CloseKind::timed_out;
      info.reason = "握手超时";
      enter_closed(std::move(info), Phase::gone);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      info.kind = CloseKind::local_error;
      info.reason = "连接被丢弃";
      enter_closed(std::move(info), Phase::gone);
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_default(&cc);
      ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
      write_close(cc);
      info.kind = CloseKind::local_error;
      info.reason = handshake_failure();
      enter_closed(std::move(info), close_pkt_.empty() ? Phase::gone : Phase::closing);
      return;
    }
    default: {
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_default(&cc);
      ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
      write_close(cc);
      info.kind = CloseKind::local_error;
      info.reason = phase_ == Phase::handshake ? handshake_failure()
                    : !local_error_.empty()    ? local_error_
                                            : std::string("QUIC 出错：") + ngtcp2_strerror(rv);
      enter_closed(std::move(info), close_pkt_.empty() ? Phase::gone : Phase::closing);
      return;
    }
  }
}

void ConnState::write_close(const ngtcp2_ccerr& ccerr) {
  if (ep_ == nullptr || !conn_) return;
  tail_.clear();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get());
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_.get(), &ps.path, &pi, ep_->tx_buf.data(), max_udp, &ccerr, now_ts());
  if (n <= 0) return;
  close_pkt_.assign(ep_->tx_buf.data(), ep_->tx_buf.data() + n);
  ep_->socket->send_packets(close_pkt_, 0, endpoint_of(ps.path.remote));
}

void ConnState::close_app(std::uint64_t code, std::string_view reason) {
  if (phase_ != Phase::handshake && phase_ != Phase::established) return;
  if (held_) {
    refuse();
    return;
  }
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  write_close(cc);
  CloseInfo info{CloseKind::application, false, code, std::string(reason)};
  enter_closed(std::move(info), close_pkt_.empty() ? Phase::gone : Phase::closing);
}

void ConnState::drop(CloseInfo info) {
  if (phase_ == Phase::gone) return;
  if (phase_ == Phase::handshake || phase_ == Phase::established) {
    enter_closed(std::move(info), Phase::gone);
  } else {
    remove();
  }
}

void ConnState::enter_closed(CloseInfo info, Phase phase) {
  if (phase_ != Phase::handshake && phase_ != Phase::established) return;
  // A handshake that never finished has nothing worth a closing period (whose PTO-based length
  // is still the initial guess of about a second): one close packet, then gone.
  if (phase_ == Phase::handshake) phase = Phase::gone;
  auto keep = shared_from_this();
  phase_ = phase;
  {
    std::lock_guard lock(info_mutex_);
    close_info_ = std::move(info);
  }
  fail_all();
  if (phase == Phase::gone) {
    remove();
  } else {
    linger();
  }
}

Error ConnState::closed_error() const {
  std::lock_guard lock(info_mutex_);
  if (!close_info_) return Error::io(IoKind::connection_reset, "连接已断开");
  return Error::io(IoKind::connection_reset, "连接已断开：" + close_info_->text());
}

void ConnState::fail_all() {
  Error err = closed_error();
  CloseInfo info = *close_info();
  handshake_timer_.cancel();
  // Streams of a peer that fell silent or lost its state say so; a close by either side's
  // application (its reason is in close_reason) aborts them.
  error_code lost = asio::error::connection_aborted;
  if (info.kind == CloseKind::timed_out) lost = ConnLost::silent;
  if (info.kind == CloseKind::stateless_reset) lost = ConnLost::reset;
  if (connect_handler_) {
    // A failed dial reports the failure itself (e.g. the fingerprint mismatch) unchanged.
    Error failure =
        info.kind == CloseKind::local_error ? Error::msg(info.reason) : Error::msg(info.text());
    complete_later(ex_, std::move(*connect_handler_), Result<Connection>(failure));
    connect_handler_.reset();
  }
  for (auto& [id, s] : streams_) {
    if (!s->tx_error) s->tx_error = lost;
    if (!s->rx_error && !s->rx_fin) s->rx_error = lost;
    try_write(*s);
    try_read(*s);
  }
  send_queue_.clear();
  dgram_out_.clear();
  dgram_sink_ = nullptr;
  activity_hook_ = nullptr;
  auto stream_err = [err] { return std::make_tuple(Result<Stream>(err)); };
  accept_bidi_.complete_all(ex_, stream_err);
  accept_uni_.complete_all(ex_, stream_err);
  open_bidi_.complete_all(ex_, stream_err);
  open_uni_.complete_all(ex_, stream_err);
  dgram_waiters_.complete_all(
      ex_, [err] { return std::make_tuple(Result<std::vector<std::uint8_t>>(err)); });
  closed_waiters_.complete_all(ex_, [info] { return std::make_tuple(info); });
  max_dgram_.store(0);
}

void ConnState::linger() {
  // Closing: answer stray packets with our close; draining: stay silent. Three PTOs either way.
  ngtcp2_duration pto = conn_ ? ngtcp2_conn_get_pto(conn_.get()) : 0;
  auto wait = std::chrono::nanoseconds(3 * pto);
  wait = std::clamp(wait, std::chrono::nanoseconds(std::chrono::milliseconds(10)),
                    std::chrono::nanoseconds(std::chrono::seconds(3)));
  timer_at_ = kNever;
  timer_.expires_after(wait);
  timer_.async_wait([w = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto s = w.lock()) s->on_timer();
  });
}

void ConnState::remove() {
  if (phase_ == Phase::gone && cids_.empty() && ep_ == nullptr) return;
  auto keep = shared_from_this();
  phase_ = Phase::gone;
  timer_.cancel();
  tail_.clear();
  if (ep_ != nullptr) {
    for (const CidKey& key : cids_) ep_->unregister_cid(key);
    cids_.clear();
    EndpointState* ep = ep_;
    ep_ = nullptr;
    ep->on_removed(*this);
  }
  if (!close_info()) {
    std::lock_guard lock(info_mutex_);
    close_info_ = CloseInfo{CloseKind::local_error, false, 0, "连接已丢弃"};
  }
}

// ---- dialling and accepting -----------------------------------------------------------------

void ConnState::start_connect(ConnectHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([w = weak_from_this(), ex = ex_](asio::cancellation_type) {
      asio::post(ex, [w] {
        auto s = w.lock();
        if (!s || !s->connect_handler_) return;
        // The dialler gave up: the attempt is abandoned.
        ConnectHandler h = std::move(*s->connect_handler_);
        s->connect_handler_.reset();
        complete_later(s->ex_, std::move(h),
                       Result<Connection>(Error::io(IoKind::other, "连接已取消")));
        s->close_app(0, "");
      });
    });
  }
  connect_handler_.emplace(std::move(handler));
  flush();
}

void ConnState::refuse() {
  if (!held_ || phase_ != Phase::handshake) return;
  held_ = false;
  held_packets_.clear();
  if (ep_ != nullptr) {
    std::uint8_t* buf = ep_->tx_buf.data();
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, ep_->tx_buf.size(), initial_version_,
                                                          &client_scid_, &client_dcid_,
                                                          NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) {
      ep_->socket->send_packets(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), 0,
                                remote_address());
    }
  }
  enter_closed(CloseInfo{CloseKind::transport, false, NGTCP2_CONNECTION_REFUSED, ""}, Phase::gone);
}

void ConnState::retry() {
  if (!held_ || phase_ != Phase::handshake) return;
  ngtcp2_pkt_hd hd;
  if (ep_ == nullptr || held_packets_.empty() || address_proven_ ||
      ngtcp2_accept(&hd, held_packets_.front().first.data(), held_packets_.front().first.size()) !=
          0) {
    refuse();
    return;
  }
  held_ = false;
  ep_->send_retry(hd, held_packets_.front().second);
  held_packets_.clear();
  enter_closed(CloseInfo{CloseKind::transport, false, NGTCP2_CONNECTION_REFUSED, ""}, Phase::gone);
}

void ConnState::start_accept(ConnectHandler handler, std::chrono::nanoseconds limit) {
  if (phase_ == Phase::established) {
    complete_later(ex_, std::move(handler), Result<Connection>(Connection(handle())));
    return;
  }
  if (phase_ != Phase::handshake || connect_handler_) {
    complete_later(ex_, std::move(handler), Result<Connection>(closed_error()));
    return;
  }
  connect_handler_.emplace(std::move(handler));
  accept_started_ = now_ts();
  accept_limit_ =
      static_cast<ngtcp2_tstamp>(std::max<std::chrono::nanoseconds::rep>(0, limit.count()));
  accept_deadline_ = accept_started_ + accept_limit_;
  arm_handshake_limit();
  if (!held_) return;
  held_ = false;
  auto keep = shared_from_this();
  auto packets = std::move(held_packets_);
  held_packets_.clear();
  for (auto& [bytes, from] : packets) {
    on_packet(bytes, from, now_ts());
    if (phase_ != Phase::handshake) break;
  }
  flush();
}

void ConnState::arm_handshake_limit() {
  handshake_timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(accept_deadline_))));
  handshake_timer_.async_wait([w = weak_from_this()](const error_code& ec) {
    auto s = w.lock();
    if (ec || !s || s->phase_ != Phase::handshake) return;
    s->on_handshake_limit();
  });
}

void ConnState::on_handshake_limit() {
  auto keep = shared_from_this();
  if (ep_ != nullptr) ep_->read_arrived_before(accept_deadline_);
  if (phase_ != Phase::handshake) return;
  // A client that sends 1-RTT packets has finished its side: only its Finished is missing, lost
  // on the way and due again on the client's retransmission timer. Dropping it now would leave a
  // client that believes itself connected with nothing but resets; it is waited for, while it
  // keeps sending, up to this many limits in all.
  constexpr ngtcp2_tstamp kFinishedWaitLimits = 6;
  const bool client_done =
      client_done_seen_ && *client_done_seen_ + accept_limit_ > accept_deadline_;
  if (client_done &&
      accept_deadline_ + accept_limit_ <= accept_started_ + kFinishedWaitLimits * accept_limit_) {
    accept_deadline_ += accept_limit_;
    arm_handshake_limit();
    return;
  }
  // Time over: the attempt is dropped without a word to the client.
  if (connect_handler_) {
    ConnectHandler h = std::move(*connect_handler_);
    connect_handler_.reset();
    complete_later(ex_, std::move(h), Result<Connection>(Error::io(IoKind::timed_out, "握手超时")));
  }
  drop(CloseInfo{CloseKind::timed_out, false, 0, "握手超时"});
}

void ConnState::read_arrived_before(ngtcp2_tstamp deadline,
                                    asio::any_completion_handler<void()> handler) {
  auto keep = shared_from_this();
  if (ep_ != nullptr) ep_->read_arrived_before(deadline);
  complete_later(ex_, std::move(handler));
}

bool ConnState::has_reset_token(const std::uint8_t* token) {
  if (phase_ != Phase::established || !conn_) return false;
  std::vector<ngtcp2_cid_token> dcids(ngtcp2_conn_get_active_dcid(conn_.get(), nullptr));
  if (dcids.empty()) return false;
  dcids.resize(ngtcp2_conn_get_active_dcid(conn_.get(), dcids.data()));
  return std::any_of(dcids.begin(), dcids.end(), [token](const ngtcp2_cid_token& d) {
    return d.token_present && std::memcmp(d.token, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0;
  });
}

int ConnState::on_handshake_completed() {
  std::string alpn = tls_->selected_alpn();
  if (alpn != expected_alpn_) {
    local_error_ = "对方不用 " + expected_alpn_ + " 协议";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  phase_ = Phase::established;
  {
    std::lock_guard lock(info_mutex_);
    peer_cert_ = tls_->peer_certificate();
    alpn_ = std::move(alpn);
  }
  note_congestion();
  handshake_timer_.cancel();
  if (connect_handler_) {
    complete_later(ex_, std::move(*connect_handler_), Result<Connection>(Connection(handle())));
    connect_handler_.reset();
  } else if (!client_ && ep_ != nullptr) {
    ep_->on_handshake_done(shared_from_this());
  }
  return 0;
}

// ---- streams --------------------------------------------------------------------------------

StreamState* ConnState::find_stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<StreamState> ConnState::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamState>(this, id, local, ngtcp2_is_bidi_stream(id) != 0);
  streams_.emplace(id, s);
  return s;
}

void ConnState::enqueue(const std::shared_ptr<StreamState>& s) {
  if (s->queued || !s->has_tx_work()) return;
  s->queued = true;
  send_queue_.push_back(s);
}

void ConnState::open_stream(bool bidi, StreamHandler handler) {
  Waiters<Result<Stream>>& waiters = bidi ? open_bidi_ : open_uni_;
  if (phase_ != Phase::established) {
    complete_later(ex_, std::move(handler), Result<Stream>(closed_error()));
    return;
  }
  waiters.add(std::move(handler), ex_, weak_from_this(),
              [] { return std::make_tuple(Result<Stream>(Error::io(IoKind::other, "已取消"))); });
  try_open();
}

void ConnState::try_open() {
  for (bool bidi : {true, false}) {
    Waiters<Result<Stream>>& waiters = bidi ? open_bidi_ : open_uni_;
    while (!waiters.empty() && phase_ == Phase::established) {
      std::int64_t id = -1;
      int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr)
                    : ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;  // until the peer allows more
      if (rv != 0) {
        waiters.complete_one(
            ex_, Result<Stream>(Error::msg(std::string("开流失败：") + ngtcp2_strerror(rv))));
        continue;
      }
      waiters.complete_one(ex_, Result<Stream>(Stream(handle(), add_stream(id, true))));
    }
  }
}

void ConnState::accept_stream(bool bidi, StreamHandler handler) {
  auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
  Waiters<Result<Stream>>& waiters = bidi ? accept_bidi_ : accept_uni_;
  if (queue.empty() && phase_ != Phase::established) {
    complete_later(ex_, std::move(handler), Result<Stream>(closed_error()));
    return;
  }
  waiters.add(std::move(handler), ex_, weak_from_this(),
              [] { return std::make_tuple(Result<Stream>(Error::io(IoKind::other, "已取消"))); });
  deliver_accepts();
}

void ConnState::deliver_accepts() {
  for (bool bidi : {true, false}) {
    auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
    Waiters<Result<Stream>>& waiters = bidi ? accept_bidi_ : accept_uni_;
    while (!queue.empty() && !waiters.empty()) {
      std::shared_ptr<StreamState> s = std::move(queue.front());
      queue.pop_front();
      waiters.complete_one(ex_, Result<Stream>(Stream(handle(), std::move(s))));
    }
  }
}

int ConnState::on_stream_open(std::int64_t stream_id) {
  std::shared_ptr<StreamState> s = add_stream(stream_id, false);
  if (!s->bidi) peer_uni_opened_.fetch_add(1);
  (s->bidi ? incoming_bidi_ : incoming_uni_).push_back(std::move(s));
  deliver_accepts();
  return 0;
}

int ConnState::on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id,
                                   const std::uint8_t* data, std::size_t len) {
  count_activity();
  rx_stream_data_ = true;
  ngtcp2_conn* c = conn_.get();
  StreamState* s = find_stream(stream_id);
  if (!s || s->rx_error) {
    // Nobody reads it any more: the credit goes back at once.
    ngtcp2_conn_extend_max_stream_offset(c, stream_id, len);
    ngtcp2_conn_extend_max_offset(c, len);
    return 0;
  }
  std::size_t used = 0;
  const bool lending = s->pending_read && s->pending_read->read_blocks;
  if (s->pending_read && !lending && len > 0 && s->rx_buffered == 0) {
    // Straight into the waiting reader's buffer: one copy.
    StreamOp& op = *s->pending_read;
    used = std::min(len, op.read_buf.size() - op.filled);
    std::memcpy(static_cast<std::uint8_t*>(op.read_buf.data()) + op.filled, data, used);
    op.filled += used;
    ngtcp2_conn_extend_max_stream_offset(c, stream_id, used);
    ngtcp2_conn_extend_max_offset(c, used);
  }
  if (used < len) {
    s->store(data + used, len - used);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  if (s->pending_read && !s->rx_fin &&
      (lending ||
       (s->pending_read->filled < s->pending_read->read_buf.size() && s->rx_buffered == 0))) {
    // Room left (a lending read has no end): later packets of this batch may add to it.
    if (!s->read_due) {
      s->read_due = true;
      reads_due_.push_back(s->shared_from_this());
    }
    return 0;
  }
  try_read(*s);
  return 0;
}

int ConnState::on_acked_stream_data(std::int64_t stream_id, std::uint64_t len) {
  StreamState* s = find_stream(stream_id);
  if (!s) return 0;
  s->acked(len);
  try_write(*s);
  return 0;
}

int ConnState::on_stream_reset(std::int64_t stream_id) {
  StreamState* s = find_stream(stream_id);
  if (!s) return 0;
  if (!s->rx_error) s->rx_error = asio::error::connection_reset;
  // What was buffered is dropped with the stream, and its credit returned.
  if (s->rx_buffered > 0) ngtcp2_conn_extend_max_offset(conn_.get(), s->rx_buffered);
  s->drop_received();
  try_read(*s);
  return 0;
}

int ConnState::on_stream_close(std::uint32_t, std::int64_t stream_id, std::uint64_t) {
  if (!ngtcp2_conn_is_local_stream(conn_.get(), stream_id)) {
    if (ngtcp2_is_bidi_stream(stream_id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
    }
  }
  StreamState* s = find_stream(stream_id);
  if (!s) return 0;
  s->closed = true;
  // ngtcp2 no longer points into the send buffer.
  s->tx_chunks.clear();
  s->tx_spare.clear();
  s->unsent_chunk = 0;
  if (s->can_write() && !s->tx_error && !(s->fin_sent && s->tx_sent == s->tx_total)) {
    s->tx_error = asio::error::broken_pipe;
  }
  if (s->can_read() && !s->rx_error && !s->rx_fin) s->rx_error = asio::error::connection_reset;
  if (!s->tx_error) s->tx_error = asio::error::shut_down;  // writes after the end fail
  try_write(*s);
  try_read(*s);
  streams_.erase(stream_id);
  return 0;
}

int ConnState::on_extend_max_streams(bool) {
  asio::post(ex_, [w = weak_from_this()] {
    if (auto s = w.lock()) s->try_open();
  });
  return 0;
}

int ConnState::on_extend_max_stream_data(std::int64_t stream_id) {
  StreamState* s = find_stream(stream_id);
  if (!s) return 0;
  s->blocked = false;
  enqueue(s->shared_from_this());
  return 0;
}

void ConnState::complete_due_reads() {
  if (reads_due_.empty()) return;
  std::vector<std::shared_ptr<StreamState>> due;
  due.swap(reads_due_);
  for (auto& s : due) {
    s->read_due = false;
    try_read(*s);
  }
  due.clear();
  if (reads_due_.empty()) reads_due_.swap(due);  // keep the allocation
}

void ConnState::try_read(StreamState& s) {
  if (!s.pending_read) return;
  if (s.rx_buffered > 0 || s.pending_read->filled > 0) {
    // Bytes already delivered into the buffer are reported even when an error follows them.
    StreamOp op = std::move(*s.pending_read);
    s.pending_read.reset();
    std::size_t n = op.read_blocks ? s.lend(*op.read_blocks) : s.take(op.read_buf + op.filled);
    if (n > 0 && phase_ == Phase::established && !s.rx_error) {
      ngtcp2_conn_extend_max_stream_offset(conn_.get(), s.id, n);
      ngtcp2_conn_extend_max_offset(conn_.get(), n);
      schedule_flush();
    }
    complete_later(ex_, std::move(op.handler), error_code(), op.filled + n);
  } else if (s.rx_error || s.rx_fin) {
    StreamOp op = std::move(*s.pending_read);
    s.pending_read.reset();
    error_code ec = s.rx_error ? s.rx_error : error_code(asio::error::eof);
    complete_later(ex_, std::move(op.handler), ec, std::size_t{0});
  }
}

void ConnState::try_write(StreamState& s) {
  if (!s.pending_write) return;
  if (s.tx_error) {
    StreamOp op = std::move(*s.pending_write);
    s.pending_write.reset();
    complete_later(ex_, std::move(op.handler), s.tx_error, std::size_t{0});
    return;
  }
  // Wake the writer only for a useful amount of room.
  std::uint64_t want =
      std::min<std::uint64_t>(s.pending_write->write_buf.size(), kStreamSendBuffer / 4);
  if (s.send_space() < want) return;
  StreamOp op = std::move(*s.pending_write);
  s.pending_write.reset();
  std::size_t n = op.write_block ? s.adopt(*op.write_block) : s.append(op.write_buf);
  auto shared = s.shared_from_this();
  enqueue(shared);
  schedule_flush();
  complete_later(ex_, std::move(op.handler), error_code(), n);
}

namespace {

// Cancellation of one pending stream operation, through the handler's slot.
template <class Op>
void watch_cancel(Op& op, const std::shared_ptr<StreamState>& s, const asio::any_io_executor& ex,
                  bool read) {
  auto slot = asio::get_associated_cancellation_slot(op.handler);
  if (!slot.is_connected()) return;
  slot.assign([w = std::weak_ptr<StreamState>(s), ex, read, id = op.id](asio::cancellation_type) {
    asio::post(ex, [w, read, id] {
      if (auto st = w.lock()) st->conn->cancel_stream_op(st, read, id);
    });
  });
}

}  // namespace

void ConnState::stream_read(const std::shared_ptr<StreamState>& s, StreamOp op) {
  error_code ec;
  if (!s->can_read()) {
    ec = asio::error::operation_not_supported;
  } else if (s->pending_read) {
    ec = asio::error::already_started;
  }
  if (ec || (!op.read_blocks && op.read_buf.size() == 0)) {
    complete_later(ex_, std::move(op.handler), ec, std::size_t{0});
    return;
  }
  // A reader that waits keeps as many blocks as its last read took, one at least: a bulk stream
  // refills the same storage each round instead of allocating (and faulting in) fresh blocks,
  // and a quiet one is down to one block after its next read.
  if (op.read_blocks) {
    std::size_t keep = s->rx_buffered > 0 ? StreamState::kMaxRxSpares
                                          : std::clamp<std::size_t>(op.read_blocks->size(), 1,
                                                                    StreamState::kMaxRxSpares);
    s->recycle(*op.read_blocks, keep);
  }
  op.id = s->next_op++;
  watch_cancel(op, s, ex_, true);
  s->pending_read.emplace(std::move(op));
  try_read(*s);
}

void ConnState::stream_write(const std::shared_ptr<StreamState>& s, StreamOp op) {
  error_code ec;
  if (!s->can_write()) {
    ec = asio::error::operation_not_supported;
  } else if (s->tx_error) {
    ec = s->tx_error;
  } else if (s->fin_wanted) {
    ec = asio::error::shut_down;
  } else if (s->pending_write) {
    ec = asio::error::already_started;
  }
  if (ec || op.write_buf.size() == 0) {
    complete_later(ex_, std::move(op.handler), ec, std::size_t{0});
    return;
  }
  if (s->send_space() > 0) {
    std::size_t n = op.write_block ? s->adopt(*op.write_block) : s->append(op.write_buf);
    enqueue(s);
    schedule_flush();
    complete_later(ex_, std::move(op.handler), error_code(), n);
    return;
  }
  op.id = s->next_op++;
  watch_cancel(op, s, ex_, false);
  s->pending_write.emplace(std::move(op));
}

void ConnState::cancel_stream_op(const std::shared_ptr<StreamState>& s, bool read,
                                 std::uint64_t op_id) {
  std::optional<StreamOp>& slot = read ? s->pending_read : s->pending_write;
  if (!slot || slot->id != op_id) return;
  StreamOp op = std::move(*slot);
  slot.reset();
  // A read that already holds bytes completes with them: they are gone from the stream.
  error_code ec = op.filled > 0 ? error_code() : error_code(asio::error::operation_aborted);
  complete_later(ex_, std::move(op.handler), ec, op.filled);
}

void ConnState::stream_finish(const std::shared_ptr<StreamState>& s) {
  if (!s->can_write() || s->fin_wanted || s->tx_error) return;
  s->fin_wanted = true;
  enqueue(s);
  schedule_flush();
}

void ConnState::stream_priority(const std::shared_ptr<StreamState>& s, int priority) {
  s->priority = priority;
  schedule_flush();
}

void ConnState::stream_reset(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (!s->can_write() || s->tx_error || phase_ != Phase::established) return;
  ngtcp2_conn_shutdown_stream_write(conn_.get(), 0, s->id, code);
  s->tx_error = asio::error::broken_pipe;
  try_write(*s);
  schedule_flush();
}

void ConnState::stream_stop(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (!s->can_read() || s->rx_error || phase_ != Phase::established) return;
  ngtcp2_conn_shutdown_stream_read(conn_.get(), 0, s->id, code);
  s->rx_error = asio::error::operation_aborted;
  if (s->rx_buffered > 0) ngtcp2_conn_extend_max_offset(conn_.get(), s->rx_buffered);
  s->drop_received();
  try_read(*s);
  schedule_flush();
}

void ConnState::stream_release(const std::shared_ptr<StreamState>& s) {
  s->released = true;
  // Dropping a stream: a write side still open is finished, a read side not at its end stopped.
  if (s->can_write() && !s->fin_wanted && !s->tx_error) stream_finish(s);
  if (s->can_read() && !s->rx_fin && !s->rx_error) stream_stop(s, 0);
}

// ---- datagrams ------------------------------------------------------------------------------

void ConnState::queue_datagram(std::vector<std::uint8_t> payload) {
  if (phase_ != Phase::established) return;
  if (dgram_out_.size() >= kMaxSendDatagrams) dgram_out_.pop_front();
  dgram_out_.push_back(std::move(payload));
  schedule_flush();
}

int ConnState::on_recv_datagram(const std::uint8_t* data, std::size_t len) {
  count_activity();
  if (dgram_sink_) {
    dgram_sink_(std::span(data, len));
  } else if (!dgram_waiters_.empty()) {
    dgram_waiters_.complete_one(
        ex_, Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(data, data + len)));
  } else if (dgram_in_.size() < kMaxRecvDatagrams) {
    dgram_in_.emplace_back(data, data + len);
  }
  return 0;
}

void ConnState::read_datagram(
    asio::any_completion_handler<void(Result<std::vector<std::uint8_t>>)> h) {
  if (!dgram_in_.empty()) {
    std::vector<std::uint8_t> d = std::move(dgram_in_.front());
    dgram_in_.pop_front();
    complete_later(ex_, std::move(h), Result<std::vector<std::uint8_t>>(std::move(d)));
    return;
  }
  if (phase_ != Phase::established && phase_ != Phase::handshake) {
    complete_later(ex_, std::move(h), Result<std::vector<std::uint8_t>>(closed_error()));
    return;
  }
  dgram_waiters_.add(std::move(h), ex_, weak_from_this(), [] {
    return std::make_tuple(Result<std::vector<std::uint8_t>>(Error::io(IoKind::other, "已取消")));
  });
}

void ConnState::count_activity() {
  ++activity_frames_;
  if (activity_hook_) std::exchange(activity_hook_, nullptr)();
}

void ConnState::wake_on_activity(std::uint64_t seen, std::function<void()> hook) {
  if (activity_frames_ != seen) {
    activity_hook_ = nullptr;
    if (hook) hook();
    return;
  }
  activity_hook_ = std::move(hook);
}

void ConnState::set_datagram_sink(Connection::DatagramSink sink) {
  dgram_sink_ = std::move(sink);
  if (!dgram_sink_) return;
  std::deque<std::vector<std::uint8_t>> queued = std::move(dgram_in_);
  dgram_in_.clear();
  for (const std::vector<std::uint8_t>& d : queued) dgram_sink_(d);
}

void ConnState::wait_closed(asio::any_completion_handler<void(CloseInfo)> h) {
  if (std::optional<CloseInfo> info = close_info()) {
    complete_later(ex_, std::move(h), std::move(*info));
    return;
  }
  closed_waiters_.add(std::move(h), ex_, weak_from_this(), [] {
    return std::make_tuple(CloseInfo{CloseKind::local_error, false, 0, "已取消"});
  });
}

// ---- connection IDs and paths -------------------------------------------------------------

int ConnState::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  if (ep_ == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  ep_->new_cid(*cid, len, token);
  CidKey key(*cid);
  cids_.push_back(key);
  ep_->register_cid(key, this);
  return 0;
}

int ConnState::on_remove_connection_id(const ngtcp2_cid* cid) {
  CidKey key(*cid);
  if (ep_ != nullptr) ep_->unregister_cid(key);
  cids_.erase(std::remove(cids_.begin(), cids_.end(), key), cids_.end());
  return 0;
}

void ConnState::on_path_validated(const ngtcp2_path* path) {
  std::lock_guard lock(info_mutex_);
  remote_ = endpoint_of(path->remote);
}

// ---- any-thread accessors -------------------------------------------------------------------

udp::endpoint ConnState::remote_address() const {
  std::lock_guard lock(info_mutex_);
  return remote_;
}

std::optional<std::vector<std::uint8_t>> ConnState::peer_certificate() const {
  std::lock_guard lock(info_mutex_);
  return peer_cert_;
}

std::string ConnState::alpn() const {
  std::lock_guard lock(info_mutex_);
  return alpn_;
}

std::optional<CloseInfo> ConnState::close_info() const {
  std::lock_guard lock(info_mutex_);
  return close_info_;
}

std::chrono::steady_clock::time_point ConnState::last_heard() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(last_heard_ns_.load(std::memory_order_relaxed))));
}

Result<std::vector<std::uint8_t>> ConnState::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  {
    std::lock_guard lock(info_mutex_);
    if (!peer_cert_ && alpn_.empty()) return Error::msg("握手还没完成");
  }
  return tls_->export_keying_material(label, context, length);
}

ConnStats ConnState::stats() const {
  ConnStats out;
  out.sent_packets = sent_packets_;
  out.recv_packets = recv_packets_;
  out.tx_bytes = tx_bytes_;
  out.rx_bytes = rx_bytes_;
  out.congestion_events = congestion_events_;
  out.activity_frames = activity_frames_;
  if (!conn_) return out;
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(conn_.get(), &ci);
  if (ci.min_rtt != UINT64_MAX) {
    out.rtt = std::chrono::nanoseconds(ci.smoothed_rtt);
    out.min_rtt = std::chrono::nanoseconds(ci.min_rtt);
  }
  out.cwnd = ci.cwnd;
  out.bytes_in_flight = ci.bytes_in_flight;
  out.mtu = static_cast<std::uint16_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()));
  return out;
}

}  // namespace vq::net::quic_detail
