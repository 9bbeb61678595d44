// Bulk throughput of one QUIC stream over loopback between two endpoints (two threads, one
// io_context each), beside raw TCP over loopback and AES-128-GCM alone on one core, with the same
// amount in the same run. Each figure comes twice: per second of wall time, and per second of CPU
// time of the busier side (what one dedicated core per side would give, on a loaded machine).
// Usage: quic_bulk [MiB [quic]]   (default 1024; "quic" skips the references, for profiling;
// QUIC_BULK_CPUS=A,B pins the sending side to core A and the receiving side to core B, the AEAD
// reference to A; QUIC_BULK_STATS set prints the sender's connection figures to stderr)
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include <gnutls/crypto.h>

#include "vq-net/ident.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Moves the same number of bytes through a QUIC stream, a TCP socket and a bare AEAD loop, one
// after the other, and prints rates and their ratios. In run_quic, source sends and sink counts on
// separate threads, and two promises carry the elapsed time and the received total back to the
// calling thread. A one-byte answer ends both network transfers, so the sender's clock covers
// delivery and not just the handover to local buffers. CPU clocks are read by thread, and the
// slower side's figure divides the byte count.
constexpr std::size_t kChunk = 1024 * 1024;

// Unwraps a result or ends the whole process with the error text, from whichever thread it runs
// on. The coroutines and run_quic can therefore use the value at once, with no failure path of
// their own.
template <class T>
T must(vq::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Megabytes here are decimal (1e6 bytes) although the amount is given in MiB: 1 MiB in one second
// counts as 1.049 MB/s.
double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Throughput per second of wall time and per second of the busier side's CPU time.
struct Figure {
  double wall = 0;
  double cpu = 0;
};

Figure figure(std::uint64_t bytes, Clock::duration wall, double cpu_seconds) {
  return {mb_per_s(bytes, wall), static_cast<double>(bytes) / 1e6 / cpu_seconds};
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads another thread's CPU clock from outside, so it must run before that thread is joined,
// while the handle is still valid. The 0 returned on failure lets the other side win the std::max
// in run_quic.
double thread_cpu_seconds(std::thread& t) {
  clockid_t clock;
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return 0;
  return cpu_seconds(clock);
}

// The cores of QUIC_BULK_CPUS ("A,B"): sending side, receiving side; -1 where unpinned.
struct Cores {
  int send = -1;
  int recv = -1;
};

Cores cores_from_env() {
  Cores c;
  const char* v = std::getenv("QUIC_BULK_CPUS");
  if (v == nullptr) return c;
  char* end = nullptr;
  c.send = static_cast<int>(std::strtol(v, &end, 10));
  // After the first number, end points at the first character not parsed. "2,5" gives send 2 and
  // recv 5, "2" leaves recv at -1, and "-1,5" pins only the receiving side.
  if (end != nullptr && *end == ',') c.recv = static_cast<int>(std::strtol(end + 1, nullptr, 10));
  return c;
}

// Acts on a thread that is already running, so its first instructions may still execute on another
// core. A negative core means no pinning, while a core the system refuses ends the program, since
// the figures would not be for the cores asked for.
void pin(std::thread& t, int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (pthread_setaffinity_np(t.native_handle(), sizeof set, &set) != 0) {
    std::fprintf(stderr, "cannot pin to core %d\n", core);
    std::exit(1);
  }
}

// The receiving side: reads the stream to its end, then answers one byte.
asio::awaitable<void> sink(vq::net::Endpoint ep, std::promise<std::uint64_t>& got) {
  vq::net::Connection conn = must(co_await ep.accept(), "accept");
  vq::net::Stream s = must(co_await conn.accept_bi(), "accept_bi");
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    // as_tuple delivers the end of the stream as an error code instead of an exception. The bytes
    // are added before the code is tested, so data arriving together with an error still counts.
    // Any error ends the loop, and run_quic finds a short transfer by comparing totals.
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) break;
  }
  std::uint8_t done = 1;
  // Sent only after the read loop has ended, so its arrival tells the source that the receiver has
  // finished reading.
  co_await asio::async_write(s, asio::buffer(&done, 1), asio::use_awaitable);
  s.finish();
  got.set_value(total);
  // Keeps the connection and stream in scope until the connection has closed, which the source
  // brings about once it has the answer byte.
  co_await conn.closed();
}

// The clock starts after the handshake and the opening of the stream, so neither is part of the
// wall time.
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
    // A write may accept fewer than n bytes, so sent advances by what was taken. Restarting at the
    // front of data is fine because every byte is the same. For 2.5 MiB the pieces offered are 1,
    // 1 and 0.5 MiB if each is taken whole.
    sent += co_await s.async_write_some(asio::buffer(data.data(), n), asio::use_awaitable);
  }
  // Ends the sending direction; without it the sink's read loop would not see the end of the
  // stream and the answer would never come.
  s.finish();
  std::uint8_t done = 0;
  co_await asio::async_read(s, asio::buffer(&done, 1), asio::use_awaitable);
  // Hands over the time before the statistics are gathered and printed, so they do not lengthen
  // the measured transfer.
  took.set_value(Clock::now() - start);
  if (std::getenv("QUIC_BULK_STATS") != nullptr) {
    vq::net::ConnStats st = conn.stats();
    // The round-trip time is converted from nanoseconds to microseconds, and shows as 0 if there
    // is no value.
    std::fprintf(
        stderr, "rtt %lld us, cwnd %llu, sent %llu pkts, congestion events %llu, mtu %u\n",
        static_cast<long long>(st.rtt.value_or(std::chrono::nanoseconds(0)).count() / 1000),
        static_cast<unsigned long long>(st.cwnd), static_cast<unsigned long long>(st.sent_packets),
        static_cast<unsigned long long>(st.congestion_events), st.mtu);
  }
  conn.close(0, "bye");
  co_await conn.closed();
}

Figure run_quic(std::uint64_t bytes, Cores cores) {
  // Each context is run by exactly one thread, which the hint of 1 tells Asio. It also makes each
  // thread's CPU clock the cost of one side.
  asio::io_context server_io(1);
  asio::io_context client_io(1);
  auto transport = vq::net::transport_config();
  auto server_id = must(vq::net::generate_identity(), "identity");
  auto client_id = must(vq::net::generate_identity(), "identity");

  // Port 0 lets the system choose a free port; the client's target address below takes it from the
  // endpoint.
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
  // The client expects the fingerprint of the certificate just generated for the server, so the
  // server's identity has to exist first.
  auto config = must(vq::net::client_config(client_id, vq::net::fingerprint(server_id.cert_der),
                                            vq::net::kPeerAlpn, transport),
                     "client config");
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"),
                             must(server.local_address(), "local").port());

  std::promise<std::uint64_t> got;
  std::promise<Clock::duration> took;
  // An exception leaving a coroutine is thrown again out of run() and then out of the thread
  // function, which terminates the program. Otherwise the waits on the futures below could block
  // forever.
  auto on_done = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  // Both coroutines are queued before the threads start, because run() returns at once on a
  // context without work.
  asio::co_spawn(server_io, sink(server, got), on_done);
  asio::co_spawn(client_io, source(client, to, config, bytes, took), on_done);
  std::thread server_thread([&] { server_io.run(); });
  std::thread client_thread([&] { client_io.run(); });
  pin(server_thread, cores.recv);
  pin(client_thread, cores.send);
  Clock::duration d = took.get_future().get();
  std::uint64_t received = got.get_future().get();
  // Taken after both results are in but before the threads are stopped and joined. Each clock
  // counts from the start of its thread, so the handshake is included here although it is left out
  // of the wall time.
  double busiest = std::max(thread_cpu_seconds(server_thread), thread_cpu_seconds(client_thread));
  server.stop();
  client.stop();
  // Makes run() return even if a coroutine is still waiting for its connection to close, so the
  // joins can finish.
  server_io.stop();
  client_io.stop();
  server_thread.join();
  client_thread.join();
  if (received != bytes) {
    std::fprintf(stderr, "quic: received %llu of %llu bytes\n",
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  return figure(bytes, d, busiest);
}

// Uses blocking socket calls on two plain threads; the io_context only backs the sockets and is
// never run. The acceptor is already listening when the client thread starts, so a connect made
// before accept() waits in the backlog.
Figure run_tcp(std::uint64_t bytes, Cores cores) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  double server_cpu = 0;
  double client_cpu = 0;
  std::thread server([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    std::vector<std::uint8_t> buf(kChunk);
    boost::system::error_code ec;
    std::uint64_t total = 0;
    // Stops by count and not at the end of the stream, since the client keeps its sending
    // direction open while it waits for the answer.
    while (total < bytes) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      total += n;
      if (ec) break;
    }
    std::uint8_t done = 1;
    asio::write(s, asio::buffer(&done, 1), ec);
    // Each thread reads its own clock as its last step, because the clock is gone once the thread
    // has ended. The results are read only after the joins.
    server_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  });
  pin(server, cores.recv);
  Clock::duration d{};
  std::thread client([&] {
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
    d = Clock::now() - start;
    client_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  });
  pin(client, cores.send);
  client.join();
  server.join();
  return figure(bytes, d, std::max(server_cpu, client_cpu));
}

// AES-128-GCM alone on one core through GnuTLS, as QUIC uses it: packets of 1452 bytes on the
// wire (a 1-byte header flag, 16-byte ID and 4-byte number as associated data, 16-byte tag).
Figure run_aead(std::uint64_t bytes, Cores cores) {
  constexpr std::size_t kAd = 1 + 16 + 4;
  constexpr std::size_t kTag = 16;
  // 1452 - 21 - 16 leaves 1415 bytes of plaintext per packet, and only these count towards the
  // throughput.
  constexpr std::size_t kPlain = 1452 - kAd - kTag;
  Figure result;
  // A thread of its own can be pinned without moving the caller.
  std::thread worker([&] {
    std::uint8_t key_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    gnutls_datum_t key{key_bytes, sizeof key_bytes};
    gnutls_aead_cipher_hd_t hd = nullptr;
    if (gnutls_aead_cipher_init(&hd, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) {
      std::fprintf(stderr, "aead: no AES-128-GCM\n");
      std::exit(1);
    }
    std::vector<std::uint8_t> plain(kPlain, 0x5a);
    std::vector<std::uint8_t> out(kPlain + kTag);
    std::uint8_t ad[kAd] = {0x40};
    std::uint8_t nonce[12] = {};
    std::uint64_t done = 0;
    std::uint64_t pn = 0;
    auto start = Clock::now();
    double cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    while (done < bytes) {
      ++pn;
      // The packet number fills the last 8 of the 12 nonce bytes and grows by one each time, so no
      // nonce repeats under the key.
      std::memcpy(nonce + 4, &pn, sizeof pn);
      // The length is both input (room in out) and output (bytes written), so it is set again for
      // each packet.
      std::size_t out_len = out.size();
      if (gnutls_aead_cipher_encrypt(hd, nonce, sizeof nonce, ad, sizeof ad, kTag, plain.data(),
                                     plain.size(), out.data(), &out_len) != 0) {
        std::fprintf(stderr, "aead: encryption failed\n");
        std::exit(1);
      }
      done += plain.size();
    }
    // Whole packets overshoot the request, so the rate uses done: 1 MiB takes 742 packets, or
    // 1,049,930 bytes.
    result = figure(done, Clock::now() - start, cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start);
    gnutls_aead_cipher_deinit(hd);
  });
  pin(worker, cores.send);
  worker.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::uint64_t bytes = mib * 1024 * 1024;
  Cores cores = cores_from_env();
  Figure quic = run_quic(bytes, cores);
  std::printf("quic: %.0f MB/s\n", quic.wall);
  std::printf("quic per cpu: %.0f MB/s\n", quic.cpu);
  // Shows the QUIC figures before the reference runs start, even when stdout is a pipe and
  // therefore buffered.
  std::fflush(stdout);
  if (argc > 2 && std::string(argv[2]) == "quic") return 0;
  Figure tcp = run_tcp(bytes, cores);
  std::printf("tcp: %.0f MB/s\n", tcp.wall);
  std::printf("tcp per cpu: %.0f MB/s\n", tcp.cpu);
  // Above 1 means QUIC was faster: 600 against 2400 MB/s prints 0.250.
  std::printf("ratio: %.3f\n", quic.wall / tcp.wall);
  Figure aead = run_aead(bytes, cores);
  std::printf("aead: %.0f MB/s\n", aead.wall);
  std::printf("aead per cpu: %.0f MB/s\n", aead.cpu);
  std::printf("ratio to aead: %.3f\n", quic.wall / aead.wall);
  std::printf("ratio per cpu: %.3f of tcp, %.3f of aead\n", quic.cpu / tcp.cpu,
              quic.cpu / aead.cpu);
  return 0;
}
