// The relay client: grant texts, the link frame codec, the CONNECT exchange and the link tasks.
#include "vq-net/relay2.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-asio/cloexec.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/bypass.hpp"
#include "vq-net/msg_reply.hpp"

namespace vq::net {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Host (brackets of an IPv6 literal removed) and port of a valid endpoint text.
std::pair<std::string, std::uint16_t> split_endpoint(std::string_view endpoint) {
  std::size_t colon = endpoint.rfind(':');
  std::string_view host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), parse_port_text(endpoint.substr(colon + 1)).value_or(0)};
}

std::string tcp_text(const tcp::endpoint& ep) {
  return addr_text(udp::endpoint(ep.address(), ep.port()));
}

std::string whole_seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

Error silence_error(Clock::duration limit) {
  return Error::io(IoKind::timed_out, whole_seconds(limit) + " 秒没收到东西");
}

asio::awaitable<Result<tcp::socket>> connect_plain(const tcp::endpoint& to) {
  tcp::socket socket(co_await asio::this_coro::executor);
  error_code open_ec;
  socket.open(to.protocol(), open_ec);
  vq::aio::close_on_exec(socket);
  auto [ec] = co_await socket.async_connect(to, kTuple);
  if (ec) co_return msg::io_error(ec);
  co_return std::move(socket);
}

asio::awaitable<Result<tcp::socket>> connect_bound(const tcp::endpoint& to,
                                                   const asio::ip::address& source,
                                                   const TcpBypass& bypass) {
  tcp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.open(to.protocol(), ec);
  vq::aio::close_on_exec(socket);
  if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return msg::io_error(ec);
  if (bypass.apply) {
    // The bind already picks the adapter; the option only makes it stricter.
    (void)bypass.apply(socket);
  }
  auto [cec] = co_await socket.async_connect(to, kTuple);
  if (cec) co_return msg::io_error(cec);
  co_return std::move(socket);
}

// The reply's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xe  ? 3
                      : (b >> 3) == 0x1e ? 4
                                         : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

// ---- Grant texts -------------------------------------------------------------------------------

// ---- Link stream -------------------------------------------------------------------------------

Result<void> check_link_frame_len(std::size_t len) {
  if (len < 1 || len > kMaxLinkFrame) {
    return Error::io(IoKind::invalid_data, fmt::format("帧长 {} 不对", len));
  }
  return {};
}

void append_link_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message) {
  out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
}

std::string connect_request(std::string_view target) {
  return fmt::format("CONNECT {0}:443 HTTP/1.1\r\nHost: {0}:443\r\n\r\n", target);
}

Result<void> check_connect_reply(std::string_view target, std::string_view reply) {
  std::string text = lossy_utf8(reply);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() >= 2 && words[1] == "200") return {};
  // No connection-refused kind exists; `other` stands for it.
  return Error::io(IoKind::other, fmt::format("CONNECT {} 不让进：{}", target, line));
}

asio::awaitable<Result<void>> connect_exchange(tcp::socket& socket, std::string_view target,
                                               Clock::duration limit) {
  std::string request = connect_request(target);
  Result<void> wrote = co_await msg::detail::write_all(
      socket, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!wrote) co_return wrote.error();
  asio::steady_timer timer(socket.get_executor(), limit);
  std::variant<Result<std::string>, std::tuple<error_code>> got =
      co_await (read_connect_reply(socket) || timer.async_wait(kTuple));
  if (got.index() == 1) co_return Error::io(IoKind::timed_out, "CONNECT 5 秒没回200");
  Result<std::string>& reply = std::get<0>(got);
  if (!reply) co_return reply.error();
  co_return check_connect_reply(target, *reply);
}

// ---- Connecting ---------------------------------------------------------------------------------

TcpBypass tun_tcp_bypass() {
  TcpBypass out;
  out.source = [](const tcp::endpoint& to) -> std::optional<asio::ip::address> {
    if (std::optional<asio::ip::address_v4> source = bypass_source(to.address())) return *source;
    return std::nullopt;
  };
  out.apply = [](tcp::socket& socket) { return apply_bypass(socket.native_handle()); };
  return out;
}

asio::awaitable<Result<tcp::socket>> connect_relay_tcp(std::string endpoint,
                                                       const TcpBypass& bypass) {
  auto [host, port] = split_endpoint(endpoint);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        tcp::resolver::numeric_service, kTuple);
  if (rec) co_return msg::io_error(rec);
  if (results.empty()) {
    co_return Error::io(IoKind::invalid_input, "could not resolve to any address");
  }
  Error last;
  for (const auto& entry : results) {
    tcp::endpoint to = entry.endpoint();
    std::optional<asio::ip::address> source;
    if (bypass.source) source = bypass.source(to);
    if (source) {
      Result<tcp::socket> bound = co_await connect_bound(to, *source, bypass);
      if (bound) co_return std::move(*bound);
      spdlog::debug("从 {} 连 {} 失败（{}）：改回不绑地址连", ip_text(*source), tcp_text(to),
                    bound.error().text());
    }
    Result<tcp::socket> plain = co_await connect_plain(to);
    if (plain) co_return std::move(*plain);
    last = plain.error();
  }
  co_return last;
}

// ---- Relay links -------------------------------------------------------------------------------

// A link's outgoing queue. Not an Asio channel: Boost 1.81 leaves a buffered channel refusing
// try_send after a pending receive is cancelled, which the back-off and the pump both do.
class RelayLinks::OutQueue : public std::enable_shared_from_this<OutQueue> {
 public:
  // `strand`: the link task's, the only place the queue is waited on.
  explicit OutQueue(asio::any_io_executor strand) : timer_(std::move(strand)) {}

  // Any thread; false when full or closed.
  bool try_push(std::vector<std::uint8_t> datagram) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= kLinkQueueLen) return false;
      items_.push_back(std::move(datagram));
      wake = std::exchange(waiting_, false);
    }
    if (wake) poke();
    return true;
  }
  std::optional<std::vector<std::uint8_t>> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::vector<std::uint8_t> front = std::move(items_.front());
    items_.pop_front();
    return front;
  }
  // Any thread; what is still queued is dropped with the queue.
  void close() {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
      wake = std::exchange(waiting_, false);
    }
    if (wake) poke();
  }
  // The link task's strand only: true once something is queued, false once closed.
  asio::awaitable<bool> wait() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (!items_.empty()) co_return true;
        waiting_ = true;
      }
      timer_.expires_at(Instant::max());
      co_await timer_.async_wait(kTuple);
    }
  }

 private:
  // The timer belongs to the strand; a push from elsewhere cancels it there.
  void poke() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> items_;
  bool closed_ = false;
  bool waiting_ = false;
  asio::steady_timer timer_;
};

Clock::duration next_backoff(Clock::duration delay, Clock::duration cap) {
  return std::min(delay * 2, cap);
}

std::shared_ptr<RelayLinks> RelayLinks::make(asio::any_io_executor ex,
                                             std::shared_ptr<SocketState> state, Options options) {
  return std::shared_ptr<RelayLinks>(
      new RelayLinks(std::move(ex), std::move(state), std::move(options)));
}

std::shared_ptr<RelayLinks> RelayLinks::make(asio::any_io_executor ex,
                                             std::shared_ptr<SocketState> state) {
  return make(std::move(ex), std::move(state), Options{});
}

RelayLinks::RelayLinks(asio::any_io_executor ex, std::shared_ptr<SocketState> state,
                       Options options)
    : ex_(std::move(ex)),
      state_(std::move(state)),
      options_(std::move(options)),
      inbound_(ex_, kLinkInboundLen) {}

RelayLinks::~RelayLinks() = default;

Instant RelayLinks::now() const { return options_.now ? options_.now() : Clock::now(); }

udp::endpoint RelayLinks::link_for(const LinkKey& key) {
  std::lock_guard lock(entrances_mutex_);
  if (auto it = entrances_.find(key); it != entrances_.end()) return it->second;
  std::uint32_t id = next_id_++;
  udp::endpoint addr = relay_link_addr(id);
  asio::any_io_executor strand = asio::make_strand(ex_);
  auto queue = std::make_shared<OutQueue>(strand);
  std::shared_ptr<OutQueue> earlier;
  {
    std::lock_guard qlock(queues_mutex_);
    std::shared_ptr<OutQueue>& slot = queues_[id];
    earlier = std::exchange(slot, queue);
  }
  if (earlier) earlier->close();
  entrances_.emplace(key, addr);
  asio::co_spawn(strand, link_task(key, id, queue), [shown = key.display()](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::warn("外置中继 TCP {} 的任务停了：{}", shown, ex.what());
    }
  });
  return addr;
}

bool RelayLinks::link_send(const udp::endpoint& to, std::span<const std::uint8_t> datagram) {
  std::optional<std::uint32_t> id = relay_link_id_of(to);
  if (!id) return false;
  // A message that no frame can carry would end the connection at the relay.
  if (!check_link_frame_len(datagram.size())) return false;
  std::shared_ptr<OutQueue> queue;
  {
    std::lock_guard lock(queues_mutex_);
    auto it = queues_.find(*id);
    if (it == queues_.end()) return false;
    queue = it->second;
  }
  return queue->try_push(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
}

void RelayLinks::send_to_link(std::uint32_t link_id, std::vector<std::uint8_t> message) {
  link_send(relay_link_addr(link_id), message);
}

bool RelayLinks::link_is_live(const udp::endpoint& addr) const {
  std::optional<std::uint32_t> id = relay_link_id_of(addr);
  if (!id) return false;
  std::lock_guard lock(live_mutex_);
  return live_.contains(*id);
}

void RelayLinks::set_live(std::uint32_t id, bool live) {
  std::lock_guard lock(live_mutex_);
  if (live) {
    live_.insert(id);
  } else {
    live_.erase(id);
  }
}

asio::awaitable<std::optional<LinkDatagram>> RelayLinks::link_recv() {
  auto [ec, d] = co_await inbound_.async_receive(kTuple);
  if (ec) co_return std::nullopt;
  co_return std::move(d);
}

std::optional<LinkDatagram> RelayLinks::try_link_recv() {
  std::optional<LinkDatagram> out;
  inbound_.try_receive([&](error_code ec, LinkDatagram d) {
    if (!ec) out = std::move(d);
  });
  return out;
}

void RelayLinks::deliver_to(std::shared_ptr<VqSocket> socket) {
  bool start = false;
  {
    std::lock_guard lock(deliver_mutex_);
    socket_ = socket;
    start = !std::exchange(delivering_, true);
  }
  if (!start) return;
  asio::co_spawn(ex_, delivery_task(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::warn("外置中继 TCP 收到的东西交不出去了：{}", ex.what());
    }
  });
}

asio::awaitable<void> RelayLinks::delivery_task() {
  std::shared_ptr<RelayLinks> self = shared_from_this();
  for (;;) {
    std::optional<LinkDatagram> d = co_await link_recv();
    if (!d) co_return;
    std::shared_ptr<VqSocket> socket;
    {
      std::lock_guard lock(deliver_mutex_);
      socket = socket_.lock();
    }
    if (socket) socket->push_link_datagram(std::move(d->bytes), d->from);
  }
}

void RelayLinks::close_link(const LinkKey& key, std::uint32_t id) {
  {
    std::lock_guard lock(entrances_mutex_);
    entrances_.erase(key);
  }
  std::shared_ptr<OutQueue> queue;
  {
    std::lock_guard lock(queues_mutex_);
    if (auto it = queues_.find(id); it != queues_.end()) {
      queue = std::move(it->second);
      queues_.erase(it);
    }
  }
  if (queue) queue->close();
}

void RelayLinks::shutdown() {
  std::map<std::uint32_t, std::shared_ptr<OutQueue>> queues;
  {
    std::lock_guard lock(queues_mutex_);
    queues.swap(queues_);
  }
  for (auto& [id, queue] : queues) queue->close();
  inbound_.close();
}

std::uint32_t RelayLinks::next_id() const {
  std::lock_guard lock(entrances_mutex_);
  return next_id_;
}

asio::awaitable<Result<tcp::socket>> RelayLinks::open_link(const LinkKey& key) {
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.timings.connect_limit);
  std::variant<Result<tcp::socket>, std::tuple<error_code>> connected =
      co_await (connect_relay_tcp(key.endpoint, options_.bypass) || timer.async_wait(kTuple));
  if (connected.index() == 1) co_return Error::io(IoKind::timed_out, "5 秒没连上");
  Result<tcp::socket>& socket = std::get<0>(connected);
  if (!socket) co_return socket.error();
  error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  if (key.target) {
    Result<void> tunnel =
        co_await connect_exchange(*socket, *key.target, options_.timings.connect_reply_limit);
    if (!tunnel) co_return tunnel.error();
  }
  Result<void> preamble = co_await msg::detail::write_all(*socket, std::span(kLinkPreamble));
  if (!preamble) co_return preamble.error();
  co_return std::move(*socket);
}

asio::awaitable<void> RelayLinks::link_task(LinkKey key, std::uint32_t id,
                                            std::shared_ptr<OutQueue> queue) {
  std::shared_ptr<RelayLinks> self = shared_from_this();
  const RelayLinkTimings& timings = options_.timings;
  const udp::endpoint addr = relay_link_addr(id);
  const std::string shown = key.display();
  Clock::duration backoff = timings.first_backoff;
  std::uint32_t failures = 0;
  std::optional<Instant> idle_since;
  for (;;) {
    if (state_->routes().is_external_relay_addr(addr)) {
      idle_since.reset();
    } else {
      Instant t = now();
      if (!idle_since) idle_since = t;
      if (t - *idle_since > timings.idle_close) {
        spdlog::debug("外置中继 TCP {} 没人用了，关掉", shown);
        close_link(key, id);
        co_return;
      }
    }

    Result<tcp::socket> socket = co_await open_link(key);
    if (!socket) {
      if (failures++ == 0) {
        spdlog::info("外置中继 TCP {} 连不上：{}（{} 秒后再试）", shown, socket.error().text(),
                     whole_seconds(backoff));
      } else {
        spdlog::debug("外置中继 TCP {} 连不上：{}", shown, socket.error().text());
      }
    } else {
      failures = 0;
      spdlog::info("外置中继 TCP {} 连上了", shown);
      set_live(id, true);
      state_->raise_route_change();
      Instant since = now();
      Result<void> ended = co_await pump(*socket, addr, *queue);
      set_live(id, false);
      std::string reason = ended ? std::string("关了") : ended.error().text();
      Clock::duration lasted = now() - since;
      spdlog::info("外置中继 TCP {} 断了（连了 {} 秒）：{}", shown, whole_seconds(lasted), reason);
      if (lasted > timings.long_connection) backoff = timings.first_backoff;
      error_code ignored;
      socket->close(ignored);
    }

    // Back-off: what is queued meanwhile would only reach a relay that has forgotten us.
    asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
    auto discard = [&]() -> asio::awaitable<void> {
      while (co_await queue->wait()) {
        while (queue->try_pop()) {
        }
      }
    };
    std::variant<std::tuple<error_code>, std::monostate> waited =
        co_await (timer.async_wait(kTuple) || discard());
    if (waited.index() == 1) co_return;
    backoff = next_backoff(backoff, timings.max_backoff);
  }
}

asio::awaitable<Result<void>> RelayLinks::pump(tcp::socket& socket, const udp::endpoint& addr,
                                               OutQueue& queue) {
  std::variant<Result<void>, Result<void>> ended =
      co_await (receive_frames(socket, addr) || send_batches(socket, queue));
  co_return std::visit([](Result<void>& r) { return std::move(r); }, ended);
}

asio::awaitable<Result<void>> RelayLinks::receive_frames(tcp::socket& socket,
                                                         const udp::endpoint& addr) {
  for (;;) {
    asio::steady_timer timer(socket.get_executor(), options_.timings.silence_limit);
    std::variant<Result<std::vector<std::uint8_t>>, std::tuple<error_code>> got =
        co_await (read_link_frame(socket) || timer.async_wait(kTuple));
    if (got.index() == 1) co_return silence_error(options_.timings.silence_limit);
    Result<std::vector<std::uint8_t>>& frame = std::get<0>(got);
    if (!frame) co_return frame.error();
    LinkDatagram d{addr, std::move(*frame)};
    // Waits for room: a slow consumer holds back this link's reading, not its writing.
    auto [ec] = co_await inbound_.async_send(error_code{}, std::move(d), kTuple);
    if (ec) co_return Result<void>{};
  }
}

asio::awaitable<Result<void>> RelayLinks::send_batches(tcp::socket& socket, OutQueue& queue) {
  std::vector<std::uint8_t> batch;
  for (;;) {
    if (!co_await queue.wait()) co_return Result<void>{};
    batch.clear();
    batch.reserve(16384);
    while (batch.size() < kLinkBatchBytes) {
      std::optional<std::vector<std::uint8_t>> next = queue.try_pop();
      if (!next) break;
      append_link_frame(batch, *next);
    }
    Result<void> wrote = co_await msg::detail::write_all(socket, std::span(batch));
    if (!wrote) co_return wrote;
  }
}

}  // namespace vq::net
