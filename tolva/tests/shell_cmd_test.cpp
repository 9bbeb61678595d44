// Shell commands run for a peer over a QUIC stream in the test process.
#include "tolva/peer/shell_cmd.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/tests/loopback_pair.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/record_json.hpp"

namespace {

using namespace tolva::test;
using namespace vq::aio::race_operators;
using vq::Result;
using vq::net::Stream;

struct Ran {
  vq::msg::Resp resp;
  std::string out, err;
  std::vector<std::size_t> frame_sizes;
  std::optional<std::int32_t> code;
};

class ShellTest : public LoopbackPair {
 protected:
  // Runs `cmd` for a peer that sends `input` frames first and then reads everything.
  asio::awaitable<Ran> shell(std::string cmd, std::vector<vq::msg::TaggedFrame> input) {
    Conns c = co_await connect();
    Stream peer = must(co_await c.out.open_bi());
    must(co_await vq::msg::write_msg(peer, nlohmann::json("shell")));
    Stream host = must(co_await c.in.accept_bi());
    must(co_await vq::msg::read_msg<nlohmann::json>(host));
    auto serve = [&]() -> asio::awaitable<Result<void>> {
      co_return co_await tolva::serve_shell(host, cmd);
    };
    auto use = [&]() -> asio::awaitable<Ran> {
      Ran ran;
      ran.resp = must(co_await vq::msg::read_msg<vq::msg::Resp>(peer)).value();
      for (const auto& f : input) {
        must(co_await vq::msg::write_tagged_frame(peer, f.kind, f.payload));
      }
      for (;;) {
        auto f = must(co_await vq::msg::read_tagged_frame(peer));
        if (!f) break;
        if (f->kind == tolva::kShellStdout) ran.out.append(f->payload.begin(), f->payload.end());
        if (f->kind == tolva::kShellStderr) ran.err.append(f->payload.begin(), f->payload.end());
        if (f->kind == tolva::kShellStdout) ran.frame_sizes.push_back(f->payload.size());
        if (f->kind == tolva::kShellExit && f->payload.size() == 4) {
          const auto& p = f->payload;
          ran.code =
              static_cast<std::int32_t>(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                        std::uint32_t(p[2]) << 8 | p[3]);
        }
      }
      peer.finish();
      co_return ran;
    };
    auto [served, ran] = co_await (serve() && use());
    EXPECT_TRUE(served) << error_of(served);
    co_return ran;
  }
};

vq::msg::TaggedFrame frame(std::uint8_t kind, std::string_view text = "") {
  return {kind, std::vector<std::uint8_t>(text.begin(), text.end())};
}

TEST_F(ShellTest, OutputErrorAndExitCode) {
  struct Case {
    std::string cmd;
    std::vector<vq::msg::TaggedFrame> input;
    std::string out, err;
    std::int32_t code;
  };
  const std::vector<Case> cases{
      {"printf out; printf err >&2; exit 7", {}, "out", "err", 7},
      {"printf '照片 ✓'", {}, "照片 ✓", "", 0},
      {"false", {}, "", "", 1},
      {"exit 3", {}, "", "", 3},
      // Input frames reach standard input; frames of other kinds are dropped.
      {"cat; echo done",
       {frame(1, "a"), frame(9, "ignored"), frame(1, "b\n"), frame(2)},
       "ab\ndone\n",
       "",
       0},
      {"wc -c", {frame(2)}, "0\n", "", 0},
      {"kill -9 $$", {}, "", "", -1},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.cmd);
      Ran ran = co_await shell(c.cmd, c.input);
      EXPECT_TRUE(ran.resp.ok);
      EXPECT_EQ(ran.out, c.out);
      EXPECT_EQ(ran.err, c.err);
      EXPECT_EQ(ran.code, c.code);
    }
  });
}

// The command gets its three pipes and nothing else of the daemon's: a descriptor the daemon left
// inheritable stays out of it.
TEST_F(ShellTest, TheCommandHoldsNoneOfTheDaemonsDescriptors) {
  const int held = ::dup2(STDERR_FILENO, 200);
  ASSERT_EQ(held, 200);
  run([&]() -> asio::awaitable<void> {
    Ran ran =
        co_await shell("if [ -e /proc/self/fd/200 ]; then echo held; else echo closed; fi", {});
    EXPECT_EQ(ran.out, "closed\n");
  });
  ::close(held);
}

TEST_F(ShellTest, LargeOutputArrivesInFramesOfAtMost32KiB) {
  run([&]() -> asio::awaitable<void> {
    const std::vector<vq::msg::TaggedFrame> none;
    Ran ran = co_await shell("head -c 300000 /dev/zero", none);
    EXPECT_EQ(ran.out.size(), 300000u);
    EXPECT_GT(ran.frame_sizes.size(), 1u);
    for (std::size_t n : ran.frame_sizes) EXPECT_LE(n, tolva::kShellChunk);
    EXPECT_EQ(ran.code, 0);
  });
}

TEST_F(ShellTest, AChildHoldingThePipesDelaysTheExitFrameAtMostBriefly) {
  run([&]() -> asio::awaitable<void> {
    const std::vector<vq::msg::TaggedFrame> none;
    const auto start = std::chrono::steady_clock::now();
    Ran ran = co_await shell("sleep 30 & echo started", none);
    EXPECT_EQ(ran.out, "started\n");
    EXPECT_EQ(ran.code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  });
}

TEST_F(ShellTest, ClosingThePeerStreamEndsTheCommand) {
  run([&]() -> asio::awaitable<void> {
    Conns c = co_await connect();
    Stream peer = must(co_await c.out.open_bi());
    must(co_await vq::msg::write_msg(peer, nlohmann::json("shell")));
    Stream host = must(co_await c.in.accept_bi());
    must(co_await vq::msg::read_msg<nlohmann::json>(host));
    auto serve = [&]() -> asio::awaitable<Result<void>> {
      co_return co_await tolva::serve_shell(host, "while true; do echo tick; sleep 0.05; done");
    };
    auto leave = [&]() -> asio::awaitable<void> {
      must(co_await vq::msg::read_msg<vq::msg::Resp>(peer));
      must(co_await vq::msg::read_tagged_frame(peer));
      c.out.close(0, "bye");
    };
    Result<void> served = co_await (serve() && leave());
    EXPECT_FALSE(served) << "the runner ends with the failed write";
  });
}

}  // namespace
