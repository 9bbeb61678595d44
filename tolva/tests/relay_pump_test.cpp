// Tests of one relay direction: the bytes and the end it reports, and how its buffer grows,
// against a scripted source and a sink that can fail.
#include "tolva/peer/relay_pump.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tolva::PumpEnd;
using tolva::RelayBuffer;

constexpr std::size_t kFill = std::numeric_limits<std::size_t>::max();

std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 9)); }

// One read of the script: how many bytes (kFill: as many as the buffer takes) and its error.
struct Read {
  std::size_t n;
  error_code ec;
};

// Gives the scripted reads in order, numbering every byte it hands out; records each buffer
// size it was offered.
class ScriptedSource {
 public:
  using executor_type = asio::io_context::executor_type;

  ScriptedSource(asio::io_context& io, std::vector<Read> script)
      : io_(io), script_(std::move(script)) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Token>
  auto async_read_some(asio::mutable_buffer b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          offered.push_back(b.size());
          Read r = next_ < script_.size() ? script_[next_++] : Read{0, asio::error::eof};
          const std::size_t n = r.n == kFill ? b.size() : r.n;
          auto* out = static_cast<std::uint8_t*>(b.data());
          for (std::size_t i = 0; i < n; ++i) out[i] = byte_at(handed_ + i);
          handed_ += n;
          auto ex = asio::get_associated_executor(handler, io_.get_executor());
          asio::post(ex, [h = std::move(handler), ec = r.ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, b);
  }

  std::vector<std::size_t> offered;
  std::size_t handed() const { return handed_; }

 private:
  asio::io_context& io_;
  std::vector<Read> script_;
  std::size_t next_ = 0;
  std::size_t handed_ = 0;
};

// Takes at most 100000 bytes per write; after `fail_after` bytes every write fails.
class Sink {
 public:
  using executor_type = asio::io_context::executor_type;

  Sink(asio::io_context& io, std::size_t fail_after) : io_(io), fail_after_(fail_after) {}
  executor_type get_executor() { return io_.get_executor(); }

  // Gathers from a sequence of buffers, as a socket's writev does.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::vector<asio::const_buffer> bs(asio::buffer_sequence_begin(buffers),
                                       asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::const_buffer> bs) {
          error_code ec;
          std::size_t n = 0;
          if (got.size() >= fail_after_) {
            ec = asio::error::broken_pipe;
          } else {
            for (const asio::const_buffer& b : bs) {
              const std::size_t k = std::min<std::size_t>(b.size(), 100000 - n);
              const auto* in = static_cast<const std::uint8_t*>(b.data());
              got.insert(got.end(), in, in + k);
              n += k;
            }
          }
          auto ex = asio::get_associated_executor(handler, io_.get_executor());
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, std::move(bs));
  }

  std::vector<std::uint8_t> got;

 private:
  asio::io_context& io_;
  std::size_t fail_after_;
};

// The same script lent as blocks of at most 5000 bytes (a QUIC stream's lending reads); each read
// must come with the previous read's blocks given back.
class LendingSource {
 public:
  using executor_type = asio::io_context::executor_type;

  LendingSource(asio::io_context& io, std::vector<Read> script)
      : io_(io), script_(std::move(script)) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Token>
  auto async_read_blocks(std::vector<vq::net::StreamBlock>& blocks, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::vector<vq::net::StreamBlock>* out) {
          EXPECT_EQ(out->size(), last_blocks_) << "the last read's blocks were not given back";
          out->clear();
          Read r = next_ < script_.size() ? script_[next_++] : Read{0, asio::error::eof};
          const std::size_t n = r.n == kFill ? 64 * 1024 : r.n;
          for (std::size_t off = 0; off < n; off += 5000) {
            vq::net::StreamBlock b(5000);
            const std::size_t k = std::min<std::size_t>(5000, n - off);
            for (std::size_t i = 0; i < k; ++i) b.data()[i] = byte_at(handed_ + off + i);
            b.grow(k);
            out->push_back(std::move(b));
          }
          last_blocks_ = out->size();
          handed_ += n;
          auto ex = asio::get_associated_executor(handler, io_.get_executor());
          asio::post(ex, [h = std::move(handler), ec = r.ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, &blocks);
  }

  std::size_t handed() const { return handed_; }

 private:
  asio::io_context& io_;
  std::vector<Read> script_;
  std::size_t next_ = 0;
  std::size_t handed_ = 0;
  std::size_t last_blocks_ = 0;
};

// Takes whole blocks (a QUIC stream's block writes) and gives their storage back; after
// `fail_after` bytes every write fails and leaves the block as it was.
class TakingSink {
 public:
  using executor_type = asio::io_context::executor_type;

  TakingSink(asio::io_context& io, std::size_t fail_after) : io_(io), fail_after_(fail_after) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Token>
  auto async_write_block(vq::net::StreamBlock& block, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, vq::net::StreamBlock* b) {
          error_code ec;
          std::size_t n = b->size();
          if (got.size() >= fail_after_) {
            ec = asio::error::broken_pipe;
            n = 0;
          } else {
            got.insert(got.end(), b->data(), b->data() + n);
            b->clear();
          }
          auto ex = asio::get_associated_executor(handler, io_.get_executor());
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, &block);
  }

  std::vector<std::uint8_t> got;

 private:
  asio::io_context& io_;
  std::size_t fail_after_;
};

struct PumpCase {
  std::string name;
  std::vector<Read> script;
  std::size_t fail_after;
  error_code read;  // what the end reports
  bool write_failed;
  std::vector<std::size_t> offered;  // buffer sizes the source saw, in order
};

constexpr std::size_t K = 1024;
const error_code kEof = asio::error::eof;
const error_code kReset = asio::error::connection_reset;
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

class PumpTest : public ::testing::TestWithParam<PumpCase> {};

TEST_P(PumpTest, WritesEveryByteReadAndReportsTheEnd) {
  const PumpCase& c = GetParam();
  asio::io_context io;
  ScriptedSource from(io, c.script);
  Sink to(io, c.fail_after);
  std::optional<PumpEnd> end;
  asio::co_spawn(io, tolva::pump_bytes(from, to, RelayBuffer(16 * K, 256 * K)),
                 [&](std::exception_ptr e, PumpEnd r) {
                   if (e) std::rethrow_exception(e);
                   end = r;
                 });
  io.run();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->read, c.read);
  EXPECT_EQ(end->write_failed, c.write_failed);
  EXPECT_EQ(from.offered, c.offered);
  // Without a failed write, everything read arrived, in order.
  if (!c.write_failed) {
    ASSERT_EQ(to.got.size(), from.handed());
  }
  for (std::size_t i = 0; i < to.got.size(); ++i) {
    ASSERT_EQ(to.got[i], byte_at(i)) << "byte " << i;
  }
}

// The same scripts through a source that lends blocks and into a sink that takes them: the same
// bytes in the same order, the same end, and the sink's reads sized as the copying relay's.
TEST_P(PumpTest, BlocksCarryTheSameBytesAndEnd) {
  const PumpCase& c = GetParam();
  auto check = [&](const std::vector<std::uint8_t>& got, std::size_t handed, const PumpEnd& end) {
    EXPECT_EQ(end.read, c.read);
    EXPECT_EQ(end.write_failed, c.write_failed);
    if (!c.write_failed) {
      ASSERT_EQ(got.size(), handed);
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], byte_at(i)) << "byte " << i;
    }
  };
  {
    SCOPED_TRACE("lending source");
    asio::io_context io;
    LendingSource from(io, c.script);
    Sink to(io, c.fail_after);
    std::optional<PumpEnd> end;
    asio::co_spawn(io, tolva::pump_bytes(from, to), [&](std::exception_ptr e, PumpEnd r) {
      if (e) std::rethrow_exception(e);
      end = r;
    });
    io.run();
    ASSERT_TRUE(end.has_value());
    check(to.got, from.handed(), *end);
  }
  {
    SCOPED_TRACE("taking sink");
    asio::io_context io;
    ScriptedSource from(io, c.script);
    TakingSink to(io, c.fail_after);
    std::optional<PumpEnd> end;
    asio::co_spawn(io, tolva::pump_bytes(from, to, RelayBuffer(16 * K, 256 * K)),
                   [&](std::exception_ptr e, PumpEnd r) {
                     if (e) std::rethrow_exception(e);
                     end = r;
                   });
    io.run();
    ASSERT_TRUE(end.has_value());
    check(to.got, from.handed(), *end);
    EXPECT_EQ(from.offered, c.offered);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Directions, PumpTest,
    ::testing::Values(
        // Full reads double the buffer up to its limit, where it stays.
        PumpCase{"bulk_grows_to_the_limit",
                 {{kFill, {}},
                  {kFill, {}},
                  {kFill, {}},
                  {kFill, {}},
                  {kFill, {}},
                  {kFill, {}},
                  {0, kEof}},
                 kNever,
                 kEof,
                 false,
                 {16 * K, 32 * K, 64 * K, 128 * K, 256 * K, 256 * K, 256 * K}},
        // Reads that leave room keep it small.
        PumpCase{"short_reads_stay_small",
                 {{100, {}}, {16 * K - 1, {}}, {1, {}}, {0, kEof}},
                 kNever,
                 kEof,
                 false,
                 {16 * K, 16 * K, 16 * K, 16 * K}},
        PumpCase{"full_read_after_short_ones",
                 {{5, {}}, {kFill, {}}, {7, {}}, {0, kEof}},
                 kNever,
                 kEof,
                 false,
                 {16 * K, 16 * K, 32 * K, 32 * K}},
        // Bytes that come with the end or an error are written before the end is reported.
        PumpCase{"bytes_with_the_end",
                 {{kFill, {}}, {300, kEof}},
                 kNever,
                 kEof,
                 false,
                 {16 * K, 32 * K}},
        PumpCase{"bytes_with_a_reset", {{50, kReset}}, kNever, kReset, false, {16 * K}},
        PumpCase{
            "empty_read_is_the_end", {{10, {}}, {0, {}}}, kNever, kEof, false, {16 * K, 16 * K}},
        // A failed write stops the direction; nothing more is read.
        PumpCase{"sink_fails",
                 {{kFill, {}}, {kFill, {}}, {kFill, {}}},
                 16 * K,
                 {},
                 true,
                 {16 * K, 32 * K}}),
    [](const ::testing::TestParamInfo<PumpCase>& info) { return info.param.name; });

TEST(RelayBufferTest, GrowsOnlyOnFullReadsUpToItsLimit) {
  struct Step {
    std::size_t read;
    std::size_t size_after;
  };
  const std::vector<Step> steps{
      {16 * K - 1, 16 * K}, {16 * K, 32 * K}, {32 * K, 48 * K}, {1, 48 * K}, {48 * K, 48 * K}};
  RelayBuffer buf(16 * K, 48 * K);
  for (const Step& s : steps) {
    EXPECT_EQ(buf.space().size(), buf.size());
    buf.filled(s.read);
    EXPECT_EQ(buf.size(), s.size_after) << "after a read of " << s.read;
  }
}

}  // namespace
