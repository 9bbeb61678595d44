// One direction of a byte relay (port forwards, peer streams relayed to control clients): a
// buffer that grows while the traffic is bulk, and the loop that moves bytes through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"

namespace tolva {

// A relay starts each direction with the small size and doubles it, up to its limit, each time
// a read fills it: bulk transfers then move large pieces (one wake-up and one flush per piece
// instead of per few kilobytes), while quiet or interactive connections hold little memory.
// Port forwards may carry hundreds of busy connections at once, so theirs stop at 64 KiB; the
// streams relayed to local control clients (file copies among them) are few and go to 256 KiB.
// A forward's full read stays a little under 64 KiB so that it fits one packet of the largest
// size (kMaxUdpPayload, taken where the route carries it): 64 KiB would leave a tail of a few
// hundred bytes, sent and received as a packet of its own for every read.
inline constexpr std::size_t kRelayBufferFirst = 16 * 1024;
inline constexpr std::size_t kRelayBufferMax = 256 * 1024;
inline constexpr std::size_t kForwardBufferMax = 63 * 1024;

static_assert(kForwardBufferMax + 256 <= vq::net::kMaxUdpPayload);

class RelayBuffer {
 public:
  explicit RelayBuffer(std::size_t first = kRelayBufferFirst, std::size_t max = kRelayBufferMax)
      : size_(std::min(first, max)), max_(max) {}

  // Where the next read goes; allocated on first use.
  boost::asio::mutable_buffer space() {
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    return boost::asio::buffer(bytes_.get(), size_);
  }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::size_t limit() const { return max_; }

  // A read put n bytes at the start of space(); a full one makes the next space larger. The
  // bytes themselves are dropped then: write them out before.
  void filled(std::size_t n) {
    if (n < size_ || size_ >= max_) return;
    size_ = std::min(size_ * 2, max_);
    bytes_.reset();
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
  std::size_t max_;
};

// How one direction ended: `read` is the source's error (eof when it ended cleanly, also for a
// read that gave nothing); a failed write leaves it empty and sets write_failed.
struct PumpEnd {
  boost::system::error_code read;
  bool write_failed = false;
};

// A source that lends its received blocks (a QUIC stream), and a sink that takes filled blocks.
template <class S>
concept LendsBlocks = requires(S& s, std::vector<vq::net::StreamBlock>& blocks) {
  s.async_read_blocks(blocks, boost::asio::use_awaitable);
};
template <class S>
concept TakesBlocks = requires(S& s, vq::net::StreamBlock& block) {
  s.async_write_block(block, boost::asio::use_awaitable);
};

// Moves bytes from `from` to `to` until the source ends or either side fails. Bytes read before
// the source's end or error are written first. A source that lends blocks has them written out
// as they are; a sink that takes blocks gets the ones read into, sized as `buf` would be: the
// relay then copies no byte itself.
template <class From, class To>
boost::asio::awaitable<PumpEnd> pump_bytes(From& from, To& to, RelayBuffer buf = RelayBuffer()) {
  namespace asio = boost::asio;
  if constexpr (LendsBlocks<From>) {
    std::vector<vq::net::StreamBlock> blocks;  // given back to the source by the next read
    std::vector<asio::const_buffer> out;
    for (;;) {
      auto [lec, ln] = co_await from.async_read_blocks(blocks, asio::as_tuple(asio::use_awaitable));
      if (ln > 0) {
        out.clear();
        for (const vq::net::StreamBlock& b : blocks) out.push_back(b.bytes());
        auto [lwec, lwritten] =
            co_await asio::async_write(to, out, asio::as_tuple(asio::use_awaitable));
        if (lwec) co_return PumpEnd{{}, true};
      }
      if (!lec && ln == 0) co_return PumpEnd{asio::error::eof, false};
      if (lec) co_return PumpEnd{lec, false};
    }
  } else if constexpr (TakesBlocks<To>) {
    std::size_t size = buf.size();
    vq::net::StreamBlock block;
    for (;;) {
      if (block.capacity() < size) block = vq::net::StreamBlock(size);
      const std::size_t room = block.room().size();
      auto [tec, tn] =
          co_await from.async_read_some(block.room(), asio::as_tuple(asio::use_awaitable));
      if (tn > 0) {
        block.grow(tn);
        auto [twec, twritten] =
            co_await to.async_write_block(block, asio::as_tuple(asio::use_awaitable));
        if (twec) co_return PumpEnd{{}, true};
        if (tn == room) size = std::min(size * 2, buf.limit());
      }
      if (!tec && tn == 0) co_return PumpEnd{asio::error::eof, false};
      if (tec) co_return PumpEnd{tec, false};
    }
  } else {
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(buf.space(), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                         asio::as_tuple(asio::use_awaitable));
        if (wec) co_return PumpEnd{{}, true};
        buf.filled(n);
      }
      if (!ec && n == 0) co_return PumpEnd{asio::error::eof, false};
      if (ec) co_return PumpEnd{ec, false};
    }
  }
}

}  // namespace tolva
