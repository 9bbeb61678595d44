// Two QUIC endpoints in the test process over loopback, a blocking pool, and a runner that
// drives one coroutine body to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-net/error.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"

namespace tolva::test {

namespace asio = boost::asio;

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

// Unwraps a result, or throws its error text. In a body given to run() the exception ends the
// coroutine, arrives in the completion handler and is rethrown by run(), so a failed setup step
// stops the test at once.
template <class T>
T must(vq::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

inline void must(vq::Result<void> r) {
  if (!r) throw std::runtime_error(r.error().text());
}

// A success gives a fixed text instead of reading an error that is not there, so a comparison with
// an expected message fails readably.
template <class T>
std::string error_of(const vq::Result<T>& r) {
  return r ? std::string("(no error)") : r.error().text();
}

// Bytes of an xorshift generator: the same seed gives the same bytes, and a shorter length is a
// prefix of a longer one, so the receiving end can recompute what was sent. The + 1 gives seed 0 a
// nonzero start; from zero, xorshift would yield zeros for ever.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Suspends only the calling coroutine, so the io_context goes on serving both endpoints meanwhile;
// a thread sleep would stall them, as they share its thread.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A connection from `a` to `b`: a.out is a's end, b's end is in.
class LoopbackPair : public ::testing::Test {
 protected:
  struct Peer {
    vq::net::Identity id;
    std::string fp;
    vq::net::Endpoint ep;
    vq::net::udp::endpoint addr;
  };
  struct Conns {
    vq::net::Connection out;
    vq::net::Connection in;
  };

  // Port 0 lets the system choose a free port, so addr can be built only after the endpoint exists
  // and tells its port. The copy in endpoints_ is what run() stops, also for a peer the test holds
  // itself.
  Peer make_peer() {
    Peer p;
    p.id = must(vq::net::generate_identity());
    p.fp = vq::net::fingerprint(p.id.cert_der);
    auto sock = must(vq::net::VqSocket::make(must(vq::net::bind_udp_v6(io_.get_executor(), 0)),
                                             vq::net::VqSocket::Parts{}));
    auto server = must(vq::net::server_config(p.id, vq::net::kPeerAlpn, transport_));
    p.ep = must(vq::net::Endpoint::make(sock, server));
    p.addr = vq::net::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                    must(p.ep.local_address()).port());
    endpoints_.push_back(p.ep);
    return p;
  }

  // Accepts only after the dial has finished, and takes whichever connection b hands out next, so
  // b should have no earlier one waiting. Both peers are held by reference and must outlive the
  // coroutine.
  asio::awaitable<Conns> connect(Peer& a, Peer& b) {
    auto config = must(vq::net::client_config(a.id, b.fp, vq::net::kPeerAlpn, transport_));
    vq::net::Connection out = must(co_await a.ep.connect(b.addr, config));
    vq::net::Connection in = must(co_await b.ep.accept());
    co_return Conns{out, in};
  }

  // A fresh connection between two fresh endpoints.
  asio::awaitable<Conns> connect() {
    // Both peers are added before a reference is taken, as push_back may move the elements. The
    // references live across the co_await, so peers_ must not grow until it ends.
    peers_.push_back(make_peer());
    peers_.push_back(make_peer());
    co_return co_await connect(peers_[peers_.size() - 2], peers_.back());
  }

  // Runs the body to its end (or a hang guard), then stops every endpoint.
  void run(std::function<asio::awaitable<void>()> body,
           std::chrono::seconds guard = std::chrono::seconds(90)) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      // Set for a body that threw as well, so that the guard's message means a hang and nothing
      // else.
      done = true;
      for (auto& ep : endpoints_) ep.stop();
      // Makes run_for return now, even with timers or reads still pending; otherwise it could last
      // until the guard.
      io_.stop();
    });
    io_.run_for(guard);
    ASSERT_TRUE(done) << "the test body did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  void TearDown() override {
    // Lets go of the endpoints first. A stopped context runs nothing until restart(), and poll()
    // then runs the handlers that are ready, without waiting, while the fixture's members still
    // exist.
    endpoints_.clear();
    peers_.clear();
    io_.restart();
    io_.poll();
  }

  asio::any_io_executor blocking() { return pool_.get_executor(); }

  // Declared first and so destroyed last: the endpoints and peers below were made on its executor.
  asio::io_context io_;
  asio::thread_pool pool_{2};
  vq::net::TransportConfig transport_ = vq::net::peer_transport_config(std::nullopt, std::nullopt);
  std::vector<vq::net::Endpoint> endpoints_;
  std::vector<Peer> peers_;
};

}  // namespace tolva::test
