// The connection log: the line format, open entries per connection and direction, the file's
// trim and the query.
#include "tolva/run/connlog.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/tests/loopback_pair.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using namespace tolva;
using namespace tolva::test;
namespace fs = std::filesystem;
using vq::net::PeerConn;

// Reads the bytes untranslated, so comparisons with the seeded text are exact. A file that does
// not exist yet reads as an empty string, which lets the polling loops below call this before the
// first line is written.
std::string connlog_read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits at each newline and leaves it out of the result; empty text gives no lines. The text is
// expected to end in a newline, as the log's own lines do.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Sets only the keys a line must have and leaves the rest at their defaults. The name is not
// ASCII: each character takes three bytes in UTF-8, which the test of the cut line depends on.
ConnLogEntry entry(std::uint64_t t, std::string id) {
  ConnLogEntry e;
  e.t = t;
  e.dir = "in";
  e.id = std::move(id);
  e.name = "笔记本";
  e.svcs = {"fwd"};
  return e;
}

// Counts the entries that came from the file, since open ones carry a "live" key. Open entries
// come first in a reply, so size minus this count is the index of the newest entry from the file.
std::size_t not_live(const nlohmann::json& reply) {
  std::size_t n = 0;
  for (const auto& e : reply["entries"]) n += e.contains("live") ? 0 : 1;
  return n;
}

TEST(ConnLogFormat, LinesKeepTheirKeyOrderAndLeaveEmptyKeysOut) {
  ConnLogEntry full = entry(1700000000, "123456789");
  full.claimed = "987";
  full.svcs = {"file", "fwd"};
  full.denied = {"shell"};
  full.secs = 42;
  full.path = "direct";
  full.addr = "192.0.2.1:4000";
  full.via = {"key", "password"};
  EXPECT_EQ(conn_log_line(full),
            R"({"t":1700000000,"dir":"in","id":"123456789","name":"笔记本","claimed":"987",)"
            R"("svcs":["file","fwd"],"denied":["shell"],"secs":42,"path":"direct",)"
            R"("addr":"192.0.2.1:4000","via":["key","password"]})");
  // Empty claimed, denied, addr and via are left out, but secs and path are written even when they
  // are 0 and "".
  EXPECT_EQ(conn_log_line(entry(5, "x")),
            R"({"t":5,"dir":"in","id":"x","name":"笔记本","svcs":["fwd"],"secs":0,"path":""})");
  EXPECT_EQ(parse_conn_log_line(conn_log_line(full)), full);
  // Parsing accepts the keys in any order, passes over an unknown one (x) and does without path.
  EXPECT_EQ(
      parse_conn_log_line(R"({"secs":0,"svcs":[],"name":"n","id":"i","dir":"out","t":1,"x":2})")
          ->dir,
      "out");
  // Three ways to be refused: not JSON at all, svcs missing, and t given as a string instead of a
  // number.
  for (std::string_view bad : {"not json", R"({"t":1,"dir":"in","id":"i","name":"n","secs":0})",
                               R"({"t":"1","dir":"in","id":"i","name":"n","svcs":[],"secs":0})"}) {
    EXPECT_FALSE(parse_conn_log_line(bad)) << bad;
  }
}

TEST(ConnLogFile, TrimKeepsTheLastLinesByteForByte) {
  auto log = std::make_shared<ConnLog>();
  vq::test::TempDir dir;
  const fs::path file = dir.path() / "connlog.jsonl";
  std::string seeded;
  // The two damaged lines sit at indexes 600 and 700. Every other line has t = 1000 + its index,
  // so an entry's time tells which line it was.
  for (int i = 0; i < 1100; ++i) {
    if (i == 600) {
      seeded += "not json at all\n";
    } else if (i == 700) {
      seeded += "\xff\xfe broken text\n";
    } else {
      seeded += conn_log_line(entry(1000 + i, "seed")) + "\n";
    }
  }
  { std::ofstream(file, std::ios::binary) << seeded; }
  // The seeding stream is a temporary that ends with its statement, so the file is flushed and
  // closed before the log opens it.
  open_conn_log(*log, dir.path());
  // Opening counts the damaged lines too and does not trim, although the file is already over 1000
  // lines. The trim comes with the next append.
  EXPECT_EQ(conn_log_lines(*log), 1100u);
  append_conn_log(*log, entry(9999, "newest"));
  EXPECT_EQ(conn_log_lines(*log), 1000u);
  std::vector<std::string> before = lines_of(seeded);
  std::vector<std::string> after = lines_of(connlog_read_text(file));
  ASSERT_EQ(after.size(), 1000u);
  EXPECT_TRUE(std::equal(before.begin() + 101, before.end(), after.begin()));
  EXPECT_EQ(after.back(), conn_log_line(entry(9999, "newest")));
  EXPECT_FALSE(fs::exists(dir.path() / "connlog.jsonl.tmp"));

  // Queries stop at the line that is not text (now line 600, so the newest line is not
  // reached) and skip the one that is not an entry.
  nlohmann::json reply = query_conn_log(*log, 1100);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(not_live(reply), 598u);
  nlohmann::json newest = reply["entries"][reply["entries"].size() - not_live(reply)];
  EXPECT_EQ(newest, (nlohmann::json{{"t", 1699},
                                    {"dir", "in"},
                                    {"id", "seed"},
                                    {"name", "笔记本"},
                                    {"svcs", {"fwd"}},
                                    {"secs", 0},
                                    {"path", ""}}));
}

// Who connected when is the owner's business: the file is made owner-only, and an older file
// that others could read is closed up at the next line.
TEST(ConnLogFile, OwnerOnly) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "older file" : "new file");
    auto log = std::make_shared<ConnLog>();
    vq::test::TempDir dir;
    const fs::path file = dir.path() / "connlog.jsonl";
    if (existed) {
      std::ofstream(file, std::ios::binary) << conn_log_line(entry(1, "old")) << "\n";
      ::chmod(file.c_str(), 0644);
    }
    // With this mask a plainly created file would be 0644, so 0600 can only come from the log
    // itself. The mask belongs to the whole process and is put back right after the append.
    const mode_t old_mask = ::umask(022);
    open_conn_log(*log, dir.path());
    append_conn_log(*log, entry(2, "new"));
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 0777 drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A kill in the middle of an append leaves the file ending in a piece of a line, here cut
// inside a character. The next start drops the piece: the lines before it stay, and the lines
// appended after it are whole and shown.
TEST(ConnLogFile, TheNextStartDropsALineCutByAKill) {
  struct Case {
    const char* name;
    std::size_t whole;  // lines before the piece
  };
  for (const Case c : {Case{"after whole lines", 3}, Case{"the only line", 0}}) {
    auto log = std::make_shared<ConnLog>();
    vq::test::TempDir dir;
    const fs::path file = dir.path() / "connlog.jsonl";
    std::string seeded;
    for (std::size_t i = 0; i < c.whole; ++i) seeded += conn_log_line(entry(i, "before")) + "\n";
    const std::string torn = conn_log_line(entry(50, "torn"));
    // Adding 1 to the position keeps just the first of the three bytes of the name's first
    // character, so the piece is neither valid JSON nor valid UTF-8.
    const std::string piece = torn.substr(0, torn.find("笔记本") + 1);
    { std::ofstream(file, std::ios::binary) << seeded << piece; }

    open_conn_log(*log, dir.path());
    // The piece is already gone from the count after opening. With no whole lines before it the
    // count is 0.
    EXPECT_EQ(conn_log_lines(*log), c.whole) << c.name;
    append_conn_log(*log, entry(99, "after"));
    // Comparing the whole file shows that the new line starts right after the last whole one. Had
    // the piece stayed, the new line would have been joined to it and both lost.
    EXPECT_EQ(connlog_read_text(file), seeded + conn_log_line(entry(99, "after")) + "\n") << c.name;
    nlohmann::json reply = query_conn_log(*log, 0);
    ASSERT_EQ(not_live(reply), c.whole + 1) << c.name;
    EXPECT_EQ(reply["entries"][0]["id"], "after") << c.name;
  }
}

TEST(ConnLogFile, QueryLimits) {
  auto log = std::make_shared<ConnLog>();
  vq::test::TempDir dir;
  std::string seeded;
  for (int i = 0; i < 1100; ++i) seeded += conn_log_line(entry(i, "q")) + "\n";
  { std::ofstream(dir.path() / "connlog.jsonl", std::ios::binary) << seeded; }
  open_conn_log(*log, dir.path());
  // A limit of 0 stands for the default of 200. A limit above the number of lines returns what
  // there is: 5000 gives 1100. Nothing is appended here, so the file is not trimmed.
  for (auto [limit, want] : std::vector<std::pair<std::uint32_t, std::size_t>>{
           {0, 200}, {5, 5}, {5000, 1100}, {1100, 1100}}) {
    nlohmann::json reply = query_conn_log(*log, limit);
    EXPECT_EQ(reply["entries"].size(), want) << limit;
    // Newest first, the file read from its end.
    if (not_live(reply) > 0) {
      // Even with a limit of 5 the first file entry must be the last line written, t = 1099, so
      // the limit cuts off the oldest entries.
      const auto& last_file = reply["entries"][reply["entries"].size() - not_live(reply)];
      EXPECT_EQ(last_file["t"], 1099) << limit;
    }
  }
  EXPECT_EQ(query_conn_log(*log, 0).dump().find(" "), std::string::npos);
}

class ConnLogLive : public LoopbackPair {};

TEST_F(ConnLogLive, OpenEntriesAreWrittenWhenTheConnectionCloses) {
  auto log = std::make_shared<ConnLog>();
  vq::test::TempDir dir;
  open_conn_log(*log, dir.path());
  run([&]() -> asio::awaitable<void> {
    Conns c = co_await connect();
    // Both connections carry the same peer id, so the lookups by id below have to combine their
    // open entries.
    auto peer = std::make_shared<PeerConn>(vq::msg::PeerInfo{"400000001", "笔记本", "", {}},
                                           std::nullopt, c.in, 0, false);
    // A second connection of the same peer, kept open.
    Conns c2 = co_await connect();
    auto other = std::make_shared<PeerConn>(vq::msg::PeerInfo{"400000001", "笔记本", "", {}},
                                            std::nullopt, c2.in, 0, false);
    append_conn_event(*log, peer, ConnDir::incoming, "ping", true);
    append_conn_event(*log, peer, ConnDir::incoming, "auth", false);
    // Neither an allowed ping nor a refused auth opens an entry, so the peer is not listed yet.
    EXPECT_EQ(query_conn_log(*log, 0).dump().find("400000001"), std::string::npos);
    append_conn_event(*log, peer, ConnDir::incoming, "fwd", true);
    append_conn_event(*log, peer, ConnDir::incoming, "shell", false);
    append_conn_event(*log, peer, ConnDir::incoming, "fwd", true);
    append_conn_event(*log, peer, ConnDir::outgoing, "mount", true);
    append_conn_event(*log, peer, ConnDir::outgoing, "desktop", false);
    append_conn_event(*log, other, ConnDir::incoming, "desktop", false);
    // Refused, then allowed once the local user clicked: used, no longer refused.
    append_conn_event(*log, peer, ConnDir::incoming, "file", false);
    append_conn_event(*log, peer, ConnDir::incoming, "file", true);
    // The refusals of both incoming connections are merged and sorted: shell from the first,
    // desktop from the second. File is missing because it was allowed later.
    EXPECT_EQ(live_denied_services(*log, "400000001"),
              (std::vector<std::string>{"desktop", "shell"}));
    // The repeated fwd counts once, and mount is absent because it was used in the outgoing
    // direction.
    EXPECT_EQ(live_used_services(*log, "400000001"), (std::vector<std::string>{"file", "fwd"}));
    EXPECT_TRUE(live_used_services(*log, "400000002").empty());
    EXPECT_EQ(live_connections(*log, "400000002"), std::nullopt);

    c.in.close(0, "bye");
    std::string text;
    // The lines are written some time after the close, so this polls for up to 3 seconds (300
    // waits of 10 ms) and stops once both directions have their line.
    for (int i = 0; i < 300 && lines_of(text).size() < 2; ++i) {
      co_await sleep_for(std::chrono::milliseconds(10));
      text = connlog_read_text(dir.path() / "connlog.jsonl");
    }
    std::vector<std::string> lines = lines_of(text);
    // The plain gtest ASSERT macros use a return statement, which a coroutine may not contain.
    CO_ASSERT(lines.size() == 2u);
    // The two directions may be written in either order, so the incoming line is moved to the
    // front before they are checked.
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return a.find(R"("dir":"in")") != std::string::npos &&
             b.find(R"("dir":"in")") == std::string::npos;
    });
    auto in = parse_conn_log_line(lines[0]);
    auto out = parse_conn_log_line(lines[1]);
    CO_ASSERT(in && out);
    EXPECT_EQ(in->svcs, (std::vector<std::string>{"file", "fwd"}));
    // The written entry keeps the refusal of file next to its later use, unlike the live list
    // above, which drops it.
    EXPECT_EQ(in->denied, (std::vector<std::string>{"file", "shell"}));
    EXPECT_EQ(out->dir, "out");
    EXPECT_EQ(out->svcs, std::vector<std::string>{"mount"});
    EXPECT_EQ(out->denied, std::vector<std::string>{"desktop"});
    EXPECT_TRUE(out->via.empty());
    // The closed connection's shell refusal no longer counts, while the second connection is still
    // open and keeps its desktop.
    EXPECT_EQ(live_denied_services(*log, "400000001"), std::vector<std::string>{"desktop"});
    // A little more time shows that no line is written twice and that the connection still open
    // adds none.
    co_await sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lines_of(connlog_read_text(dir.path() / "connlog.jsonl")).size(), 2u);
  });
}

// The selected path is sampled once a second with no timer running: the samples follow each
// change of the selection, the first direct address sticks, and the other direction's entry
// counts from its own start.
TEST_F(ConnLogLive, PathSamplesFollowTheSelection) {
  auto log = std::make_shared<ConnLog>();
  vq::test::TempDir dir;
  open_conn_log(*log, dir.path());
  run([&]() -> asio::awaitable<void> {
    Conns c = co_await connect();
    auto peer = std::make_shared<PeerConn>(vq::msg::PeerInfo{"400000001", "笔记本", "", {}},
                                           std::nullopt, c.in, 0, false);
    // Gives the peer two paths with exactly one selected. For direct it is the path with id 1 and
    // the given address; for relay it is the other one, whose own address must never turn up as an
    // entry's addr.
    auto select = [&](vq::net::PathKind kind, std::string addr) {
      vq::net::PathInfo relay;
      relay.addr = "中继";
      relay.kind = vq::net::PathKind::relay;
      vq::net::PathInfo other;
      other.id = 1;
      other.addr = std::move(addr);
      other.kind = kind;
      (kind == vq::net::PathKind::relay ? relay : other).selected = true;
      peer->set_paths({relay, other});
    };
    // Finds the open entry of one direction. When there is none it returns an empty object, not
    // null, because value() throws on null. The reply is held in a local since the loop runs over
    // a part of it.
    auto live = [&](std::string_view dir) {
      const nlohmann::json reply = query_conn_log(*log, 0);
      for (const auto& e : reply["entries"]) {
        if (e.contains("live") && e["dir"] == dir) return e;
      }
      return nlohmann::json::object();
    };
    // Polls for up to 10 seconds, because samples are a second apart and the path may need several
    // of them to change. The condition is checked once more after the last wait.
    auto until = [&](auto done) -> asio::awaitable<bool> {
      for (int i = 0; i < 1000 && !done(); ++i) co_await sleep_for(std::chrono::milliseconds(10));
      co_return done();
    };
    select(vq::net::PathKind::direct, "198.51.100.7:4000");
    append_conn_event(*log, peer, ConnDir::incoming, "fwd", true);
    // The first sample is taken at once.
    EXPECT_TRUE(co_await until([&] { return live("in").value("path", "") == "direct"; }))
        << live("in").dump();
    EXPECT_EQ(live("in")["addr"], "198.51.100.7:4000");
    // The relay is selected before the outgoing entry opens, so that entry's samples start with
    // the relay.
    select(vq::net::PathKind::relay, "");
    append_conn_event(*log, peer, ConnDir::outgoing, "mount", true);
    // The relay overtakes the one direct sample; the outgoing entry never saw the direct path.
    EXPECT_TRUE(co_await until([&] { return live("in").value("path", "") == "relay"; }))
        << live("in").dump();
    // The path has moved on to relay, but the address of the earlier direct path stays.
    EXPECT_EQ(live("in")["addr"], "198.51.100.7:4000");
    EXPECT_TRUE(co_await until([&] { return live("out").value("path", "") == "relay"; }))
        << live("out").dump();
    EXPECT_FALSE(live("out").contains("addr")) << live("out").dump();
    c.in.close(0, "bye");
    std::string text;
    for (int i = 0; i < 300 && lines_of(text).size() < 2; ++i) {
      co_await sleep_for(std::chrono::milliseconds(10));
      text = connlog_read_text(dir.path() / "connlog.jsonl");
    }
    CO_ASSERT(lines_of(text).size() == 2u);
    for (const std::string& line : lines_of(text)) {
      auto e = parse_conn_log_line(line);
      CO_ASSERT(e);
      EXPECT_EQ(e->path, "relay") << line;
      // A line without an addr key parses to an empty addr, as for the outgoing entry.
      EXPECT_EQ(e->addr, e->dir == "in" ? "198.51.100.7:4000" : "") << line;
    }
  });
}

}  // namespace
