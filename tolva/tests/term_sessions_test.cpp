// Kept terminal sessions over a scripted pseudo-terminal: the store's rules and the terminal
// stream over loopback QUIC in the test process.
#include "tolva/peer/term_sessions.hpp"

#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/daemon/daemon_context.hpp"
#include "tolva/peer/term_stream.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace {

using namespace tolva;
using namespace tolva::test;
using namespace vq::aio::race_operators;
using Clock = std::chrono::steady_clock;
using vq::Result;
using vq::net::Stream;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

PtyChunk chunk_of(std::string_view s) { return PtyChunk(s.begin(), s.end()); }

vq::msg::TaggedFrame frame_of(std::uint8_t kind, std::string_view payload) {
  return {kind, chunk_of(payload)};
}

// A pseudo-terminal the test drives: output and exit from the test, input, sizes and kills
// recorded.
class ScriptedPty : public PtyControl {
 public:
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    input.append(bytes.begin(), bytes.end());
    ++blocking_writes;
    return {};
  }
  // Takes at most `room` bytes at once; without a room, nothing (input goes the blocking way).
  Result<std::size_t> write_now(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    if (!room) return std::size_t{0};
    const std::size_t n = std::min(*room, bytes.size());
    input.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    *room -= n;
    return n;
  }
  void resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(mu);
    resizes.emplace_back(cols, rows);
  }
  void close() override { out.reset(); }
  void kill() override {
    ++kills;
    end(1);
  }
  void end(std::int32_t code) {
    exit.try_send(code);
    exit.reset();
    close();
  }
  std::string typed() {
    std::lock_guard lock(mu);
    return input;
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes() {
    std::lock_guard lock(mu);
    return resizes;
  }

  std::mutex mu;
  std::string input;
  int blocking_writes = 0;
  std::optional<std::size_t> room;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;
  int kills = 0;
  vq::aio::Sender<PtyChunk> out;
  vq::aio::Sender<std::int32_t> exit;
};

std::pair<std::shared_ptr<ScriptedPty>, PtySpawn> scripted(std::string shell = "bash") {
  auto pty = std::make_shared<ScriptedPty>();
  auto [out_tx, out_rx] = vq::aio::make_channel<PtyChunk>(64);
  auto [exit_tx, exit_rx] = vq::aio::make_channel<std::int32_t>(1);
  pty->out = std::move(out_tx);
  pty->exit = std::move(exit_tx);
  PtySpawn spawn{std::move(shell), std::chrono::seconds(3), pty, std::move(out_rx),
                 std::move(exit_rx)};
  return {pty, std::move(spawn)};
}

// ---- the store's rules without streams -------------------------------------------------------

TEST(TermRules, KeepDurationText) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {59, "59 秒"}, {60, "1 分钟"}, {90, "1.5 分钟"}, {1800, "30 分钟"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(keep_duration_text(secs), text) << secs;
}

TEST(TermRules, LastLineDropsEscapesAndControls) {
  const std::string long_line(100, 'x');
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ls\r\nfile1  file2\r\n\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~\x1b[00m$ ", "user@host:~$"},
      {"\x1b]0;title\x07prompt> ", "prompt>"},
      {"\x1b]0;title\x1b\\next", "next"},
      {"one\n   \n\t\n", "one"},
      {"bell\x07 and del\x7f end\x1b", "bell and del end"},
      {long_line + "\n", std::string(80, 'x')},
      {"", ""},
      {"\xff ok", "\xef\xbf\xbd ok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(last_line(bytes_of(in)), want) << in;
}

TEST(TermRules, ReplayStartsAfterTheFirstNewlineOnlyWhenOutputWasDropped) {
  struct Case {
    std::string name;
    std::size_t total;    // bytes written
    std::size_t newline;  // position of one newline counted from the oldest kept byte, or none
    std::size_t want;     // replay length
  };
  const std::size_t cap = kTermScrollback;
  const std::vector<Case> cases{
      {"nothing dropped", 1000, 10, 1000},
      {"dropped, newline at 10", 2 * cap, 10, cap - 11},
      {"dropped, newline at 4095", 2 * cap, 4095, cap - 4096},
      {"dropped, newline at 4096", 2 * cap, 4096, cap},
      {"dropped, no newline", cap + 1, std::string::npos, cap},
  };
  for (const Case& c : cases) {
    TermState st;
    std::vector<std::uint8_t> data(c.total, 'a');
    if (c.newline != std::string::npos) data[c.total - std::min(c.total, cap) + c.newline] = '\n';
    st.scrollback.append(data);
    st.bytes = c.total;
    EXPECT_EQ(replay_snapshot(st).size(), c.want) << c.name;
  }
}

TEST(TermRules, TermTypeIsAPlainNameOrTheDefault) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"xterm-kitty", "xterm-kitty"},
      {"screen.xterm+256_c", "screen.xterm+256_c"},
      {"a b", "xterm-256color"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "xterm-256color"},
      {"", "xterm-256color"},
      {"x\n", "xterm-256color"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pty_term(in), want) << in;
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> clamps{
      {0, 1}, {1, 1}, {32766, 32766}, {32767, 32767}, {40000, 32767}, {65535, 32767}};
  for (const auto& [in, want] : clamps) EXPECT_EQ(pty_clamp(in), want) << in;
}

TEST(TermRules, RedrawIsOneRowMoreThenTheSize) {
  ScriptedPty pty;
  pty.redraw(100, 30);
  pty.redraw(80, 65535);
  using Sizes = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
  EXPECT_EQ(pty.sizes(), (Sizes{{100, 31}, {100, 30}, {80, 65535}, {80, 65535}}));
}

// ---- the store over a scripted terminal ------------------------------------------------------

class TermStoreTest : public ::testing::Test {
 protected:
  // Runs the io context until `done` holds.
  void until(const std::function<bool()>& done) {
    for (int i = 0; i < 100000 && !done(); ++i) io_.run_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done());
  }
  void attach(const std::shared_ptr<TermSession>& s, vq::aio::Sender<TermEvent> tx) {
    std::lock_guard lock(s->mu);
    s->state.attachment =
        TermAttachment{std::move(tx), std::make_shared<TermWake>(notify_), ++s->state.generation};
  }

  boost::asio::io_context io_;
  std::shared_ptr<vq::aio::Notify> notify_ = std::make_shared<vq::aio::Notify>(io_.get_executor());
  std::shared_ptr<TermRegistry> reg_ = std::make_shared<TermRegistry>();
};

TEST_F(TermStoreTest, TwoMebibytesOfOutputKeepTheNewestMebibyteAndTheCount) {
  auto [pty, spawn] = scripted();
  auto s = reg_->create(io_.get_executor(), "peer", 80, 24, std::move(spawn));
  EXPECT_EQ(s->id, 1u);
  std::vector<std::uint8_t> chunk(16384);
  std::size_t sent = 0;
  std::size_t n = 0;
  until([&] {
    while (sent < 2097152 && pty->out.try_send(chunk) == vq::aio::Sent::placed) {
      std::fill(chunk.begin(), chunk.end(), static_cast<std::uint8_t>('a' + (++n % 26)));
      sent += chunk.size();
    }
    std::lock_guard lock(s->mu);
    return s->state.bytes == 2097152;
  });
  const nlohmann::json listed = session_listing(*s, Clock::now());
  EXPECT_EQ(listed["bytes"], 2097152);
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->state.scrollback.size(), kTermScrollback);
}

TEST_F(TermStoreTest, ListingOfAttachedAndDetachedSessions) {
  auto [pty, spawn] = scripted("zsh");
  auto s = reg_->create(io_.get_executor(), "peer", 120, 40, std::move(spawn));
  auto [tx, rx] = vq::aio::make_channel<TermEvent>(64);
  attach(s, tx);
  const auto now = Clock::now();
  nlohmann::json listed = session_listing(*s, now);
  EXPECT_EQ(listed["attached"], true);
  EXPECT_TRUE(listed["detached_secs"].is_null());
  EXPECT_TRUE(listed["left_secs"].is_null());
  EXPECT_EQ(listed["shell"], "zsh");
  EXPECT_EQ(listed["cols"], 120);
  EXPECT_EQ(listed["rows"], 40);
  {
    std::lock_guard lock(s->mu);
    s->state.attachment.reset();
    s->state.detached_at = now - std::chrono::seconds(10);
    s->state.expires_at = *s->state.detached_at + std::chrono::seconds(1800);
  }
  listed = session_listing(*s, now);
  EXPECT_EQ(listed["attached"], false);
  EXPECT_EQ(listed["detached_secs"], 10);
  EXPECT_EQ(listed["left_secs"], 1790);
  // Keys in byte order, written compactly.
  EXPECT_EQ(listed.dump().substr(0, 24), R"({"attached":false,"bytes)");
}

TEST_F(TermStoreTest, TheNinthDetachKillsTheFirstDetached) {
  std::vector<std::shared_ptr<ScriptedPty>> ptys;
  std::vector<std::shared_ptr<TermSession>> sessions;
  std::vector<vq::aio::Receiver<TermEvent>> keep_open;
  for (int i = 0; i < 9; ++i) {
    auto [pty, spawn] = scripted();
    ptys.push_back(pty);
    sessions.push_back(reg_->create(io_.get_executor(), "peer", 80, 24, std::move(spawn)));
    auto [tx, rx] = vq::aio::make_channel<TermEvent>(64);
    keep_open.push_back(std::move(rx));
    attach(sessions.back(), tx);
  }
  // Another peer's detached sessions do not count.
  auto [other_pty, other_spawn] = scripted();
  auto other = reg_->create(io_.get_executor(), "other", 80, 24, std::move(other_spawn));
  auto [otx, orx] = vq::aio::make_channel<TermEvent>(64);
  attach(other, otx);
  reg_->detach_session(other, 1);
  for (int i = 0; i < 8; ++i) reg_->detach_session(sessions[i], 1);
  for (const auto& p : ptys) EXPECT_EQ(p->kills, 0);
  reg_->detach_session(sessions[8], 1);
  EXPECT_EQ(ptys[0]->kills, 1);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(ptys[i]->kills, 0) << i;
  EXPECT_EQ(other_pty->kills, 0);
  // The killed session leaves the store when its pump ends.
  until([&] { return reg_->owner_sessions("peer").size() == 8; });
  EXPECT_EQ(reg_->find_session("peer", sessions[0]->id), nullptr);
  EXPECT_EQ(reg_->find_session("other", sessions[1]->id), nullptr);
  EXPECT_NE(reg_->find_session("peer", sessions[1]->id), nullptr);
}

TEST_F(TermStoreTest, DetachOfAnOldAttachmentOrWithKeepZero) {
  auto [pty, spawn] = scripted();
  auto s = reg_->create(io_.get_executor(), "peer", 80, 24, std::move(spawn));
  auto [tx, rx] = vq::aio::make_channel<TermEvent>(64);
  attach(s, tx);  // generation 1
  attach(s, tx);  // generation 2: another client took over
  reg_->detach_session(s, 1);
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->state.attachment.has_value());
    EXPECT_FALSE(s->state.detached_at.has_value());
  }
  reg_->keep_secs = 0;
  reg_->detach_session(s, 2);
  EXPECT_EQ(pty->kills, 1);
  until([&] { return reg_->owner_sessions("peer").empty(); });
}

// One daemon life owns its sessions: when its context goes, their shells go with it.
TEST_F(TermStoreTest, TheEndOfTheDaemonRunEndsItsShells) {
  auto made = scripted();
  {
    tolva::DaemonContext ctx;
    ctx.set_term_keep(0.05);
    EXPECT_EQ(ctx.terms->keep_secs, 3u);
    auto s = ctx.terms->create(io_.get_executor(), "peer", 80, 24, std::move(made.second));
    EXPECT_NE(ctx.terms->find_session("peer", s->id), nullptr);
    EXPECT_EQ(made.first->kills, 0);
  }
  EXPECT_EQ(made.first->kills, 1);
}

// ---- the terminal stream over loopback QUIC --------------------------------------------------

struct Client {
  Stream stream;
  nlohmann::json note;
  bool ok = false;
  std::string why;
};

struct Frames {
  std::string out;
  std::optional<std::int32_t> code;
  std::optional<std::string> error;
  bool ended = false;
};

class TermStreamTest : public LoopbackPair {
 protected:
  struct Pair {
    Stream peer;
    std::shared_ptr<Stream> host;
  };
  asio::awaitable<Pair> open() {
    if (!conns_) conns_.emplace(co_await connect());
    Stream peer = must(co_await conns_->out.open_bi());
    must(co_await vq::msg::write_msg(peer, nlohmann::json("term")));
    auto host = std::make_shared<Stream>(must(co_await conns_->in.accept_bi()));
    must(co_await vq::msg::read_msg<nlohmann::json>(*host));
    co_return Pair{std::move(peer), host};
  }
  // Serves on the host side in the background; the reply is read here.
  template <class Serve>
  asio::awaitable<Client> start(Serve serve) {
    Pair p = co_await open();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [host = p.host, serve]() -> asio::awaitable<void> {
          Result<void> r = co_await serve(*host);
          EXPECT_TRUE(r) << error_of(r);
        },
        asio::detached);
    Client c{std::move(p.peer), nullptr, false, ""};
    vq::msg::Resp resp = must(co_await vq::msg::read_msg<vq::msg::Resp>(c.stream)).value();
    c.ok = resp.ok;
    c.why = resp.why.value_or("");
    if (c.ok && !c.why.empty()) c.note = nlohmann::json::parse(c.why);
    co_return c;
  }
  // Trivial arguments only, and named objects for co_awaited calls: GCC 12 destroys temporary
  // arguments of a co_awaited call twice.
  asio::awaitable<Client> term(const char* peer, const char* op, std::uint64_t id = 0,
                               std::uint16_t cols = 0, std::uint16_t rows = 0) {
    const vq::msg::req::Term t{op, id, cols, rows};
    const std::string owner = peer;
    auto serve = [this, owner, t](Stream& s) { return term_sessions_control(s, host_, owner, t); };
    co_return co_await start(serve);
  }
  // Output until `want` has arrived, or until the stream ends.
  asio::awaitable<Frames> read_frames(Stream& s, std::string_view want = {}) {
    Frames f;
    for (;;) {
      if (!want.empty() && f.out.find(want) != std::string::npos) co_return f;
      auto frame = must(co_await vq::msg::read_tagged_frame(s));
      if (!frame) {
        f.ended = true;
        co_return f;
      }
      const auto& p = frame->payload;
      if (frame->kind == kTermOutput) f.out.append(p.begin(), p.end());
      if (frame->kind == kTermExit && p.size() == 4) {
        f.code = static_cast<std::int32_t>(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                           std::uint32_t(p[2]) << 8 | p[3]);
      }
      if (frame->kind == kTermError) f.error = std::string(p.begin(), p.end());
    }
  }
  asio::awaitable<void> until(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) co_await sleep_for(std::chrono::milliseconds(2));
  }

  std::optional<Conns> conns_;
  std::shared_ptr<TermRegistry> reg_ = std::make_shared<TermRegistry>();
  TermHost host_{reg_, blocking()};
};

TEST_F(TermStreamTest, OpenTypeResizeAndExit) {
  run([&]() -> asio::awaitable<void> {
    auto made = scripted();
    std::shared_ptr<ScriptedPty> pty = made.first;
    auto sp = std::make_shared<PtySpawn>(std::move(made.second));
    auto serve = [this, sp](Stream& s) {
      return serve_pty_spawned(s, host_, "peer", 120, 40, std::move(*sp));
    };
    Client c = co_await start(serve);
    CO_ASSERT(c.ok);
    EXPECT_EQ(c.note, nlohmann::json::parse(
                          std::string(R"({"id":1,"keep":1800,"replay":0,"shell":"bash"})")));
    EXPECT_EQ(c.why, R"({"id":1,"keep":1800,"replay":0,"shell":"bash"})");
    // Size frames of 3 and 5 bytes and other kinds are ignored; input keeps its order.
    std::vector<vq::msg::TaggedFrame> frames;
    frames.push_back(frame_of(kTermResize, std::string("\0d\0", 3)));
    frames.push_back(frame_of(kTermResize, std::string("\0d\0\x1e\0", 5)));
    frames.push_back(frame_of(2, "x"));
    frames.push_back(frame_of(kTermInput, "ls"));
    frames.push_back(frame_of(kTermResize, std::string("\0d\0\x1e", 4)));
    frames.push_back(frame_of(kTermInput, "\n"));
    for (const auto& f : frames)
      must(co_await vq::msg::write_tagged_frame(c.stream, f.kind, f.payload));
    co_await until([&] { return pty->typed() == "ls\n"; });
    EXPECT_EQ(pty->typed(), std::string("ls\n"));
    using Sizes = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(pty->sizes(), (Sizes{{100, 30}}));
    PtyChunk hi = chunk_of("hi");
    const bool placed = co_await pty->out.send(std::move(hi));
    EXPECT_TRUE(placed);
    Frames got = co_await read_frames(c.stream, std::string_view("hi"));
    EXPECT_EQ(got.out, std::string("hi"));
    pty->end(3);
    got = co_await read_frames(c.stream);
    EXPECT_EQ(got.out, std::string(kTermResetSequence));
    EXPECT_EQ(got.code, 3);
    EXPECT_TRUE(got.ended);
    c.stream.finish();
  });
}

// Keys go to the terminal at once, not by way of the blocking pool; what a full terminal cannot
// take waits in the queue, and later keys wait behind it, so input keeps its order.
TEST_F(TermStreamTest, KeysGoToTheTerminalAtOnceAndKeepTheirOrderWhenItIsFull) {
  struct Case {
    std::size_t room;
    std::vector<std::string> keys;
    int most_blocking_writes;
  };
  const std::vector<Case> cases{
      {1 << 20, {"l", "s", "\n"}, 0},
      {2, {"hello", "X", "yz"}, 3},
      {0, {"a", "b"}, 2},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      auto made = scripted();
      std::shared_ptr<ScriptedPty> pty = made.first;
      pty->room = c.room;
      auto sp = std::make_shared<PtySpawn>(std::move(made.second));
      auto serve = [this, sp](Stream& s) {
        return serve_pty_spawned(s, host_, "peer", 80, 24, std::move(*sp));
      };
      Client client = co_await start(serve);
      CO_ASSERT(client.ok);
      std::string all;
      for (const std::string& k : c.keys) {
        all += k;
        must(co_await vq::msg::write_tagged_frame(client.stream, kTermInput, bytes_of(k)));
      }
      co_await until([&] { return pty->typed().size() >= all.size(); });
      EXPECT_EQ(pty->typed(), all) << c.room;
      {
        std::lock_guard lock(pty->mu);
        EXPECT_LE(pty->blocking_writes, c.most_blocking_writes) << c.room;
        if (c.room > all.size()) {
          EXPECT_EQ(pty->blocking_writes, 0);
        }
      }
      pty->end(0);
      Frames got = co_await read_frames(client.stream);
      EXPECT_EQ(got.code, 0);
      client.stream.finish();
    }
  });
}

TEST_F(TermStreamTest, AttachTakesOverReplaysAndCloseEndsTheAttachedClient) {
  run([&]() -> asio::awaitable<void> {
    auto made = scripted();
    std::shared_ptr<ScriptedPty> pty = made.first;
    auto sp = std::make_shared<PtySpawn>(std::move(made.second));
    auto first_done = std::make_shared<bool>(false);
    auto serve = [this, sp, first_done](Stream& s) -> asio::awaitable<Result<void>> {
      const std::string owner = "peer";
      Result<PtySpawn> spawned = std::move(*sp);
      Result<void> served =
          co_await serve_pty_spawned(s, host_, owner, 120, 40, std::move(spawned));
      *first_done = true;
      co_return served;
    };
    Client first = co_await start(serve);
    CO_ASSERT(first.ok);
    PtyChunk one = chunk_of("one\n");
    const bool placed = co_await pty->out.send(std::move(one));
    EXPECT_TRUE(placed);
    Frames got = co_await read_frames(first.stream, std::string_view("one\n"));

    // Someone else's id, an unknown id, an unknown operation.
    Client other = co_await term("intruder", "attach", 1, 0, 0);
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.why, std::string("没有终端会话 1（超时关掉了，或者不是这台设备开的）"));
    Client missing = co_await term("peer", "close", 9, 0, 0);
    EXPECT_EQ(missing.why, std::string("没有终端会话 9"));
    Client unknown = co_await term("peer", "LIST", 0, 0, 0);
    EXPECT_EQ(unknown.why, std::string("终端会话不认识 LIST"));

    // The same size as stored: a redraw, no resize; the earlier output first.
    Client second = co_await term("peer", "attach", 1, 120, 40);
    CO_ASSERT(second.ok);
    EXPECT_EQ(second.note["replay"], 4);
    got = co_await read_frames(second.stream, std::string_view("one\n"));
    EXPECT_EQ(got.out, std::string("one\n"));
    using Sizes = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(pty->sizes(), (Sizes{{120, 41}, {120, 40}}));
    got = co_await read_frames(first.stream);
    EXPECT_EQ(got.error, std::string("终端会话 1 在别处接上了"));
    EXPECT_TRUE(got.ended);
    // What the displaced client still types is read and dropped; the new client's keys arrive.
    must(co_await vq::msg::write_tagged_frame(first.stream, kTermInput, bytes_of("stale")));
    first.stream.finish();
    co_await until([&] { return *first_done; });
    EXPECT_TRUE(*first_done);
    must(co_await vq::msg::write_tagged_frame(second.stream, kTermInput, bytes_of("fresh")));
    co_await until([&] { return pty->typed().find("fresh") != std::string::npos; });
    EXPECT_EQ(pty->typed(), "fresh");

    Client listed = co_await term("peer", "list", 0, 0, 0);
    CO_ASSERT(listed.ok);
    EXPECT_EQ(listed.note["keep"], 1800);
    EXPECT_EQ(listed.note["sessions"][0]["attached"], true);
    EXPECT_EQ(listed.note["sessions"][0]["last"], std::string("one"));

    Client closed = co_await term("peer", "close", 1, 0, 0);
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.why, std::string(""));
    got = co_await read_frames(second.stream);
    EXPECT_EQ(got.out, std::string(kTermResetSequence));
    EXPECT_EQ(got.code, 1);
    second.stream.finish();
    Client after = co_await term("peer", "list", 0, 0, 0);
    EXPECT_EQ(after.why, R"({"keep":1800,"sessions":[]})");
  });
}

TEST_F(TermStreamTest, AClientThatGoesAwayDetaches) {
  run([&]() -> asio::awaitable<void> {
    auto made = scripted();
    std::shared_ptr<ScriptedPty> pty = made.first;
    auto sp = std::make_shared<PtySpawn>(std::move(made.second));
    auto serve = [this, sp](Stream& s) {
      return serve_pty_spawned(s, host_, "peer", 80, 24, std::move(*sp));
    };
    Client c = co_await start(serve);
    CO_ASSERT(c.ok);
    c.stream.finish();
    auto detached = [&] {
      auto s = reg_->find_session("peer", 1);
      if (!s) return false;
      std::lock_guard lock(s->mu);
      return s->state.detached_at.has_value();
    };
    co_await until(detached);
    Client listed = co_await term("peer", "list", 0, 0, 0);
    EXPECT_EQ(listed.note["sessions"][0]["attached"], false);
    EXPECT_TRUE(listed.note["sessions"][0]["detached_secs"].is_number());
    // Back again: the size differs, so one resize.
    Client back = co_await term("peer", "attach", 1, 100, 30);
    EXPECT_TRUE(back.ok);
    using Sizes = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(pty->sizes(), (Sizes{{100, 30}}));
    pty->end(0);
    Frames got = co_await read_frames(back.stream);
    EXPECT_EQ(got.code, 0);
    back.stream.finish();
  });
}

}  // namespace
