// Bulk throughput of one QUIC stream over loopback between two endpoints (two threads, one
// io_context each), beside raw TCP over loopback with the same amount in the same run.
// Usage: quic_bulk [MiB [quic]]   (default 1024; "quic" skips the TCP reference, for profiling;
// QUIC_BULK_STATS set prints the sender's connection figures to stderr)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "vq-net/ident.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1024 * 1024;

template <class T>
T must(vq::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The receiving side: reads the stream to its end, then answers one byte.
asio::awaitable<void> sink(vq::net::Endpoint ep, std::promise<std::uint64_t>& got) {
  vq::net::Connection conn = must(co_await ep.accept(), "accept");
  vq::net::Stream s = must(co_await conn.accept_bi(), "accept_bi");
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) break;
  }
  std::uint8_t done = 1;
  co_await asio::async_write(s, asio::buffer(&done, 1), asio::use_awaitable);
  s.finish();
  got.set_value(total);
  co_await conn.closed();
}

asio::awaitable<void> source(vq::net::Endpoint ep, asio::ip::udp::endpoint to,
                             vq::net::ClientConfig config, std::uint64_t bytes,
                             std::promise<Clock::duration>& took) {
  vq::net::Connection conn = must(co_await ep.connect(to, config), "connect");
  vq::net::Stream s = must(co_await conn.open_bi(), "open_bi");
  std::vector<std::uint8_t> data(kChunk, 0x5a);
  auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < bytes) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - sent));
    sent += co_await s.async_write_some(asio::buffer(data.data(), n), asio::use_awaitable);
  }
  s.finish();
  std::uint8_t done = 0;
  co_await asio::async_read(s, asio::buffer(&done, 1), asio::use_awaitable);
  took.set_value(Clock::now() - start);
  if (std::getenv("QUIC_BULK_STATS") != nullptr) {
    vq::net::ConnStats st = conn.stats();
    std::fprintf(
        stderr, "rtt %lld us, cwnd %llu, sent %llu pkts, congestion events %llu, mtu %u\n",
        static_cast<long long>(st.rtt.value_or(std::chrono::nanoseconds(0)).count() / 1000),
        static_cast<unsigned long long>(st.cwnd), static_cast<unsigned long long>(st.sent_packets),
        static_cast<unsigned long long>(st.congestion_events), st.mtu);
  }
  conn.close(0, "bye");
  co_await conn.closed();
}

double run_quic(std::uint64_t bytes) {
  asio::io_context server_io(1);
  asio::io_context client_io(1);
  auto transport = vq::net::transport_config();
  auto server_id = must(vq::net::generate_identity(), "identity");
  auto client_id = must(vq::net::generate_identity(), "identity");

  auto server_sock =
      must(vq::net::VqSocket::make(must(vq::net::bind_udp_v6(server_io.get_executor(), 0), "bind")),
           "socket");
  auto server = must(
      vq::net::Endpoint::make(
          server_sock,
          must(vq::net::server_config(server_id, vq::net::kPeerAlpn, transport), "server config")),
      "endpoint");
  auto client_sock =
      must(vq::net::VqSocket::make(must(vq::net::bind_udp_v6(client_io.get_executor(), 0), "bind")),
           "socket");
  auto client = must(vq::net::Endpoint::make(client_sock, std::nullopt), "endpoint");
  auto config = must(vq::net::client_config(client_id, vq::net::fingerprint(server_id.cert_der),
                                            vq::net::kPeerAlpn, transport),
                     "client config");
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"),
                             must(server.local_address(), "local").port());

  std::promise<std::uint64_t> got;
  std::promise<Clock::duration> took;
  auto on_done = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(server_io, sink(server, got), on_done);
  asio::co_spawn(client_io, source(client, to, config, bytes, took), on_done);
  std::thread server_thread([&] { server_io.run(); });
  std::thread client_thread([&] { client_io.run(); });
  Clock::duration d = took.get_future().get();
  std::uint64_t received = got.get_future().get();
  server.stop();
  client.stop();
  server_io.stop();
  client_io.stop();
  server_thread.join();
  client_thread.join();
  if (received != bytes) {
    std::fprintf(stderr, "quic: received %llu of %llu bytes\n",
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  return mb_per_s(bytes, d);
}

double run_tcp(std::uint64_t bytes) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    std::vector<std::uint8_t> buf(kChunk);
    boost::system::error_code ec;
    std::uint64_t total = 0;
    while (total < bytes) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      total += n;
      if (ec) break;
    }
    std::uint8_t done = 1;
    asio::write(s, asio::buffer(&done, 1), ec);
  });
  asio::ip::tcp::socket c(io);
  c.connect({asio::ip::make_address("127.0.0.1"), port});
  std::vector<std::uint8_t> data(kChunk, 0x5a);
  auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < bytes) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - sent));
    sent += asio::write(c, asio::buffer(data.data(), n));
  }
  std::uint8_t done = 0;
  asio::read(c, asio::buffer(&done, 1));
  Clock::duration d = Clock::now() - start;
  server.join();
  return mb_per_s(bytes, d);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::uint64_t bytes = mib * 1024 * 1024;
  double quic = run_quic(bytes);
  std::printf("quic: %.0f MB/s\n", quic);
  std::fflush(stdout);
  if (argc > 2 && std::string(argv[2]) == "quic") return 0;
  double tcp = run_tcp(bytes);
  std::printf("tcp: %.0f MB/s\n", tcp);
  std::printf("ratio: %.3f\n", quic / tcp);
  return 0;
}
