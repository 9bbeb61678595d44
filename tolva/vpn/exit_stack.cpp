// The exit node's stack on lwIP: raw API under the core lock, one interface per session.
#include "tolva/vpn/exit_stack.hpp"

#include <arpa/inet.h>

#include <bitset>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

namespace {

constexpr std::uint16_t kServicePort = 4242;
constexpr std::uint32_t kSyntheticAddrs = 200;
constexpr std::size_t kUdpQueue = 256;
constexpr std::size_t kAcceptQueue = 64;
constexpr std::uint16_t kStackMtu = 1150;

// The process's one stack and the /24 of each session's interface (198.18.k.0).
std::once_flag g_stack_once;
std::mutex g_slots_mutex;
std::bitset<256> g_slots;
// Where the search for a free slot starts: an ended session's address rests while its
// connections wait out TIME_WAIT, which would keep a new listener from binding it.
std::size_t g_next_slot = 1;

struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
void poke(Signal& s) { (void)s.try_send(boost::system::error_code{}); }

ip_addr_t ip_of(std::uint32_t host_order) {
  ip_addr_t a;
  ip_addr_set_ip4_u32(&a, htonl(host_order));
  return a;
}

class Session;

// Everything the stack's callbacks reach is guarded by the core lock.
class TcpConn final : public StackTcp {
 public:
  TcpConn(const asio::any_io_executor& ex, tcp_pcb* pcb) : pcb_(pcb), rx_(ex, 1), tx_(ex, 1) {}
  ~TcpConn() override {
    CoreLock lock;
    detach_and_close();
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    for (;;) {
      {
        CoreLock lock;
        if (!data_.empty()) {
          const std::size_t n = std::min(buf.size(), data_.size());
          std::copy_n(data_.begin(), n, buf.begin());
          data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (fin_) co_return std::size_t{0};
        if (dead_) co_return Error::io(vq::IoKind::connection_reset, "隧道那头的连接断了");
      }
      co_await rx_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  void consumed(std::size_t n) override {
    CoreLock lock;
    while (pcb_ && n > 0) {
      const auto step = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
      tcp_recved(pcb_, step);
      n -= step;
    }
  }

  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      {
        CoreLock lock;
        if (dead_ || !pcb_) co_return Error::io(vq::IoKind::broken_pipe, "隧道那头的连接断了");
        bool wrote = false;
        const std::size_t room = tcp_sndbuf(pcb_);
        if (room > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
          const auto n = static_cast<u16_t>(std::min<std::size_t>({room, data.size(), 0xFFFF}));
          const err_t err = tcp_write(pcb_, data.data(), n, TCP_WRITE_FLAG_COPY);
          if (err == ERR_OK) {
            data = data.subspan(n);
            wrote = true;
          } else if (err != ERR_MEM) {
            co_return Error::io(vq::IoKind::broken_pipe, "隧道那头的连接写不进");
          }
        }
        tcp_output(pcb_);
        if (wrote) continue;
      }
      co_await tx_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    co_return Result<void>{};
  }

  void abort() override {
    CoreLock lock;
    if (pcb_) {
      tcp_pcb* pcb = pcb_;
      forget();
      tcp_abort(pcb);
    }
    dead_ = true;
    poke(rx_);
    poke(tx_);
  }

  // Core lock held: the stack keeps the connection without us.
  void forget() {
    if (!pcb_) return;
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    pcb_ = nullptr;
  }

  void shutdown_send() override {
    CoreLock lock;
    if (pcb_ && !dead_) {
      tcp_shutdown(pcb_, 0, 1);
      tcp_output(pcb_);
    }
  }

  // ---- the stack's callbacks (core lock held) ----

  void attach() {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &TcpConn::on_recv);
    tcp_sent(pcb_, &TcpConn::on_sent);
    tcp_err(pcb_, &TcpConn::on_err);
  }
  void detach_and_close() {
    if (!pcb_) return;
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    pcb_ = nullptr;
    dead_ = true;
  }

 private:
  static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* self = static_cast<TcpConn*>(arg);
    if (!self) {
      if (p) pbuf_free(p);
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    if (!p) {
      self->fin_ = true;
    } else {
      for (pbuf* q = p; q; q = q->next) {
        const auto* b = static_cast<const std::uint8_t*>(q->payload);
        self->data_.insert(self->data_.end(), b, b + q->len);
      }
      pbuf_free(p);
    }
    poke(self->rx_);
    return ERR_OK;
  }
  static err_t on_sent(void* arg, tcp_pcb*, u16_t) {
    if (auto* self = static_cast<TcpConn*>(arg)) poke(self->tx_);
    return ERR_OK;
  }
  static void on_err(void* arg, err_t) {
    auto* self = static_cast<TcpConn*>(arg);
    if (!self) return;
    self->pcb_ = nullptr;  // already freed by the stack
    self->dead_ = true;
    poke(self->rx_);
    poke(self->tx_);
  }

  tcp_pcb* pcb_;
  std::deque<std::uint8_t> data_;
  bool fin_ = false;
  bool dead_ = false;
  Signal rx_;
  Signal tx_;
};

// The session's UDP endpoint, shared with its flows, which may outlive the session by a little.
struct UdpPort {
  udp_pcb* pcb = nullptr;  // null once the session is closed
};

class UdpConn final : public StackUdp {
 public:
  UdpConn(const asio::any_io_executor& ex, std::shared_ptr<UdpPort> port, SyntheticPair pair)
      : port_(std::move(port)), pair_(pair), rx_(ex, 1) {}

  asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() override {
    for (;;) {
      {
        CoreLock lock;
        if (!queue_.empty()) {
          std::vector<std::uint8_t> d = std::move(queue_.front());
          queue_.pop_front();
          co_return d;
        }
        if (closed_ || !port_->pcb) co_return std::nullopt;
      }
      co_await rx_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  void send(std::span<const std::uint8_t> datagram) override {
    if (datagram.size() > 0xFFFF) return;
    CoreLock lock;
    if (closed_ || !port_->pcb) return;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, datagram.data(), static_cast<u16_t>(datagram.size()));
    const ip_addr_t to = ip_of(pair_.addr);
    udp_sendto(port_->pcb, p, &to, pair_.port);
    pbuf_free(p);
  }

  // Core lock held.
  void deliver(pbuf* p) {
    if (queue_.size() < kUdpQueue) {
      std::vector<std::uint8_t> d(p->tot_len);
      pbuf_copy_partial(p, d.data(), p->tot_len, 0);
      queue_.push_back(std::move(d));
      poke(rx_);
    }
  }
  void close_locked() {
    closed_ = true;
    poke(rx_);
  }

 private:
  std::shared_ptr<UdpPort> port_;
  SyntheticPair pair_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;
  Signal rx_;
};

using AcceptChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, StackFlow)>;

class Session final : public ExitStack, public std::enable_shared_from_this<Session> {
 public:
  Session(const asio::any_io_executor& ex, std::size_t slot, std::uint32_t client,
          std::function<void(std::vector<std::uint8_t>)> emit)
      : ex_(ex),
        slot_(slot),
        addr_((198u << 24) | (18u << 16) | (static_cast<std::uint32_t>(slot) << 8) | 1u),
        nat_(addr_, kServicePort, kSyntheticAddrs, client),
        emit_(std::move(emit)),
        accepted_(ex, kAcceptQueue) {}

  ~Session() override {
    close();
    std::lock_guard lock(g_slots_mutex);
    g_slots.reset(slot_);
  }

  Result<void> start() {
    CoreLock lock;
    ip4_addr_t ip;
    ip4_addr_t mask;
    ip4_addr_t gw;
    ip4_addr_set_u32(&ip, htonl(addr_));
    ip4_addr_set_u32(&mask, htonl(0xFFFFFF00u));
    ip4_addr_set_u32(&gw, 0);
    if (!netif_add(&netif_, &ip, &mask, &gw, this, &Session::netif_init, ip_input)) {
      return Error::msg("出口：协议栈加不了网卡");
    }
    netif_added_ = true;
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);
    const ip_addr_t own = ip_of(addr_);
    listener_ = tcp_new_ip_type(IPADDR_TYPE_V4);
    // The slots come round again: connections of an earlier session may still be in TIME_WAIT.
    if (listener_) ip_set_option(listener_, SOF_REUSEADDR);
    if (!listener_ || tcp_bind(listener_, &own, kServicePort) != ERR_OK) {
      return Error::msg("出口：协议栈开不了 TCP 口");
    }
    tcp_pcb* listening = tcp_listen_with_backlog(listener_, 255);
    if (!listening) return Error::msg("出口：协议栈开不了 TCP 口");
    listener_ = listening;
    tcp_arg(listener_, this);
    tcp_accept(listener_, &Session::on_accept);
    udp_->pcb = udp_new_ip_type(IPADDR_TYPE_V4);
    if (!udp_->pcb || udp_bind(udp_->pcb, &own, kServicePort) != ERR_OK) {
      return Error::msg("出口：协议栈开不了 UDP 口");
    }
    udp_recv(udp_->pcb, &Session::on_udp, this);
    return {};
  }

  void input(std::span<std::uint8_t> packet) override {
    if (!nat_.inbound(packet, ExitNat::Clock::now())) return;
    CoreLock lock;
    if (!netif_added_) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }

  asio::awaitable<std::optional<StackFlow>> accept() override {
    auto [ec, flow] = co_await accepted_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return flow;
  }

  void flow_ended(const StackFlow& flow) override {
    nat_.release(flow.key.proto, flow.pair, ExitNat::Clock::now());
    if (flow.key.proto == kProtoUdp) {
      CoreLock lock;
      udps_.erase(flow.pair);
    }
  }

  void close() override {
    {
      CoreLock lock;
      if (listener_) {
        tcp_arg(listener_, nullptr);
        tcp_accept(listener_, nullptr);
        tcp_close(listener_);
        listener_ = nullptr;
      }
      if (udp_->pcb) {
        udp_remove(udp_->pcb);
        udp_->pcb = nullptr;
      }
      for (auto& [pair, weak] : udps_) {
        if (std::shared_ptr<UdpConn> u = weak.lock()) u->close_locked();
      }
      udps_.clear();
      if (netif_added_) {
        netif_remove(&netif_);
        netif_added_ = false;
      }
    }
    accepted_.close();
  }

 private:
  static err_t netif_init(netif* n) {
    n->name[0] = 't';
    n->name[1] = 'x';
    n->mtu = kStackMtu;
    n->output = &Session::netif_output;
    n->flags = 0;
    return ERR_OK;
  }

  // The stack's thread or a caller holding the core lock.
  static err_t netif_output(netif* n, pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<Session*>(n->state);
    std::vector<std::uint8_t> packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    if (self->nat_.outbound(packet)) self->emit_(std::move(packet));
    return ERR_OK;
  }

  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<Session*>(arg);
    if (err != ERR_OK || !pcb) return ERR_VAL;
    const SyntheticPair pair{ntohl(ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip))), pcb->remote_port};
    std::optional<FlowKey> key = self ? self->nat_.flow_of(kProtoTcp, pair) : std::nullopt;
    if (!key) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    auto conn = std::make_shared<TcpConn>(self->ex_, pcb);
    conn->attach();
    if (!self->accepted_.try_send(boost::system::error_code{}, StackFlow{*key, pair, conn, {}})) {
      conn->forget();
      tcp_abort(pcb);
      // Its destructor takes the core lock, which this thread holds now.
      asio::post(self->ex_, [conn] {});
      return ERR_ABRT;
    }
    return ERR_OK;
  }

  static void on_udp(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<Session*>(arg);
    const SyntheticPair pair{ntohl(ip4_addr_get_u32(ip_2_ip4(addr))), port};
    std::shared_ptr<UdpConn> conn;
    if (auto it = self->udps_.find(pair); it != self->udps_.end()) conn = it->second.lock();
    if (!conn) {
      std::optional<FlowKey> key = self->nat_.flow_of(kProtoUdp, pair);
      if (key) {
        conn = std::make_shared<UdpConn>(self->ex_, self->udp_, pair);
        if (self->accepted_.try_send(boost::system::error_code{},
                                     StackFlow{*key, pair, {}, conn})) {
          self->udps_[pair] = conn;
        } else {
          conn.reset();
        }
      }
    }
    if (conn) conn->deliver(p);
    pbuf_free(p);
  }

  asio::any_io_executor ex_;
  std::size_t slot_;
  std::uint32_t addr_;
  ExitNat nat_;
  std::function<void(std::vector<std::uint8_t>)> emit_;
  AcceptChannel accepted_;
  netif netif_{};
  bool netif_added_ = false;
  tcp_pcb* listener_ = nullptr;
  std::shared_ptr<UdpPort> udp_ = std::make_shared<UdpPort>();
  std::map<SyntheticPair, std::weak_ptr<UdpConn>> udps_;
};

}  // namespace

Result<std::shared_ptr<ExitStack>> open_exit_stack(
    const asio::any_io_executor& ex, std::uint32_t client,
    std::function<void(std::vector<std::uint8_t>)> emit) {
  // Kept for the life of the process: lwIP has no teardown.
  std::call_once(g_stack_once, [] { tcpip_init(nullptr, nullptr); });
  std::size_t slot = 0;
  {
    std::lock_guard lock(g_slots_mutex);
    for (std::size_t n = 0; n < 254; ++n) {
      const std::size_t i = 1 + (g_next_slot - 1 + n) % 254;
      if (!g_slots.test(i)) {
        slot = i;
        g_slots.set(i);
        g_next_slot = 1 + i % 254;
        break;
      }
    }
  }
  if (slot == 0) return Error::msg("出口：同时当出口的太多了");
  auto session = std::make_shared<Session>(ex, slot, client, std::move(emit));
  if (Result<void> started = session->start(); !started) return started.error();
  return std::shared_ptr<ExitStack>(std::move(session));
}

}  // namespace tolva
