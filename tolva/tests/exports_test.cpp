// Tests of the exported directories, the "~" paths, the saved forwards in tolva.json, the table
// of peers reached and the netsh runner.
#include "tolva/run/exports.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/linux/netsh.hpp"
#include "vq-net/tests/log_capture.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ParseExports, Table) {
  using List = std::vector<tolva::ExportCfg>;
  const std::string refused = "允许挂的目录要写绝对路径（或者 ~ 开头），不认识「";
  struct Case {
    const char* name;
    json elements;
    std::optional<List> out;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", json::array(), List{}, ""},
      {"repeat takes the later readonly",
       json::array({{{"path", " /data "}}, {{"path", "/data"}, {"readonly", true}}}),
       List{{"/data", true}}, ""},
      {"home forms as written",
       json::array({{{"path", "~"}}, {{"path", "~/Music"}}, {{"path", "~\\Music"}}}),
       List{{"~", false}, {"~/Music", false}, {"~\\Music", false}}, ""},
      {"readonly must be a boolean", json::array({{{"path", "/srv"}, {"readonly", "true"}}}),
       List{{"/srv", false}}, ""},
      {"order of first appearance",
       json::array({{{"path", "/b"}}, {{"path", "/a"}}, {{"path", "/b"}, {"readonly", true}}}),
       List{{"/b", true}, {"/a", false}}, ""},
      {"relative", json::array({{{"path", "Music"}}}), std::nullopt, refused + "Music」"},
      {"drive letter", json::array({{{"path", "C:\\data"}}}), std::nullopt, refused + "C:\\data」"},
      {"backslash root", json::array({{{"path", "\\data"}}}), std::nullopt, refused + "\\data」"},
      {"~user", json::array({{{"path", "~bob"}}}), std::nullopt, refused + "~bob」"},
      {"numeric path", json::array({{{"path", 5}}}), std::nullopt, refused + "」"},
      {"not an object", json::array({"/data"}), std::nullopt, refused + "」"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vq::Result<List> r = tolva::parse_exports(c.elements);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ExpandHome, Table) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/home/u", 1);
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"", "/home/u"},
      {"~", "/home/u"},
      {"~/Documents", "/home/u/Documents"},
      {"~\\Documents", "/home/u/Documents"},
      {"/srv/data", "/srv/data"},
      {"data", "/home/u/data"},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(tolva::expand_home(text), path) << text;
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(NormalizePath, Table) {
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/a/b/.././c", "/a/c"}, {"/..", "/"},        {"/../x", "/x"},
      {"a/../../b", "../b"},   {"./a/./b/", "a/b"}, {"/a/b/../..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tolva::normalize_path(in), out) << in;
}

TEST(RemoveForward, Table) {
  const json a1 = {{"listen", "A"}, {"peer", "1"}};
  const json a2 = {{"listen", "A"}, {"peer", "2"}};
  const json b = {{"listen", "B"}};
  const json blank = {{"listen", "A "}};
  const json number = {{"listen", 1}};
  const json none = {{"peer", "x"}};
  const std::vector<std::pair<json, json>> cases = {
      {json::array({a1, a2, b}), json::array({b})},
      {json::array({blank, number, "A", none, a1}), json::array({blank, number, "A", none})},
      {json::array(), json::array()},
  };
  for (const auto& [in, out] : cases) {
    json array = in;
    tolva::remove_forward(array, "A");
    EXPECT_EQ(array, out);
  }
}

// ---- saved forwards in tolva.json ------------------------------------------------------------

class SavedForwards : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(dir_.path() / "tolva.json") << text; }
  std::string read() const {
    std::ifstream in(dir_.path() / "tolva.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  json value() const { return json::parse(read()); }
  fs::file_time_type stamp() const { return fs::last_write_time(dir_.path() / "tolva.json"); }

  vq::test::TempDir dir_;
};

TEST_F(SavedForwards, SaveReplacesTheSameListenAndAppends) {
  write(
      R"({"zz_unknown":{"b":1,"a":2},"forwards":[{"listen":"127.0.0.1:1","peer":"p","host":"h","port":1},{"listen":"127.0.0.1:2","peer":"q","host":"h","port":2}]})");
  tolva::save_forward(dir_.path(), "127.0.0.1:1", "p2", "db", 5432);
  EXPECT_EQ(read(), R"({
  "forwards": [
    {
      "host": "h",
      "listen": "127.0.0.1:2",
      "peer": "q",
      "port": 2
    },
    {
      "host": "db",
      "listen": "127.0.0.1:1",
      "peer": "p2",
      "port": 5432
    }
  ],
  "zz_unknown": {
    "a": 2,
    "b": 1
  }
}
)");
}

TEST_F(SavedForwards, SaveOverAForwardsMemberOfAnotherKind) {
  write(R"({"forwards":"x"})");
  tolva::save_forward(dir_.path(), "L", "p", "h", 0);
  EXPECT_EQ(value()["forwards"],
            json::array({{{"host", "h"}, {"listen", "L"}, {"peer", "p"}, {"port", 0}}}));
}

TEST_F(SavedForwards, SaveFailureIsLogged) {
  vq::test::LogCapture log;
  tolva::save_forward(dir_.path(), "L", "p", "h", 1);  // no tolva.json
  EXPECT_FALSE(fs::exists(dir_.path() / "tolva.json"));
  const std::string expected = "转发 L 没记进 tolva.json（重启后要重新加）：读 " +
                               (dir_.path() / "tolva.json").string() + ": ";
  EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
}

TEST_F(SavedForwards, RemoveTellsWhetherOneWasThere) {
  write(
      R"({"x":1,"forwards":[{"listen":"A","peer":"p","host":"h","port":1},{"listen":"B","peer":"p","host":"h","port":2}]})");
  EXPECT_TRUE(tolva::remove_saved_forward(dir_.path(), "A"));
  EXPECT_EQ(value()["forwards"].size(), 1u);

  const std::string before = read();
  const auto when = stamp();
  EXPECT_FALSE(tolva::remove_saved_forward(dir_.path(), "A"));  // not saved: no rewrite
  EXPECT_EQ(read(), before);
  EXPECT_EQ(stamp(), when);

  EXPECT_TRUE(tolva::remove_saved_forward(dir_.path(), "B"));
  EXPECT_EQ(value(), json({{"x", 1}}));  // the last one takes the member with it
}

TEST_F(SavedForwards, RemoveWithoutAFile) {
  EXPECT_FALSE(tolva::remove_saved_forward(dir_.path(), "A"));
  EXPECT_FALSE(fs::exists(dir_.path() / "tolva.json"));
}

// ---- peers reached ---------------------------------------------------------------------------

TEST(PeersReached, SinceAnInstant) {
  tolva::PeersReached reached;
  tolva::clear_peer_connections(reached);
  const auto before = tolva::PeerClock::now();
  EXPECT_FALSE(tolva::peer_connected_since(reached, "123", before));  // nothing noted yet
  tolva::note_peer_connected(reached, "123");
  const auto after = tolva::PeerClock::now();
  EXPECT_TRUE(tolva::peer_connected_since(reached, "123", before));
  EXPECT_FALSE(tolva::peer_used_since(reached, "123", after + std::chrono::seconds(1)));
  EXPECT_FALSE(tolva::peer_connected_since(reached, "1234", before));  // byte for byte
  tolva::clear_peer_connections(reached);
  EXPECT_FALSE(tolva::peer_connected_since(reached, "123", before));
}

TEST(RunNetsh, ExitStatusDecides) {
  EXPECT_FALSE(tolva::run_netsh({"advfirewall", "firewall", "show", "rule", "name=all"}));

  // A stand-in on PATH: its exit status is the first argument; it prints to both outputs.
  vq::test::TempDir bin;
  const fs::path script = bin.path() / "netsh";
  std::ofstream(script) << "#!/bin/sh\necho out; echo err >&2; echo \"$2\" > \"$3\"; exit $1\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  const fs::path seen = bin.path() / "seen";
  EXPECT_TRUE(tolva::run_netsh({"0", "one argument", seen.string()}));
  std::ifstream in(seen);
  std::string arg;
  std::getline(in, arg);
  EXPECT_EQ(arg, "one argument");
  EXPECT_FALSE(tolva::run_netsh({"3", "x", seen.string()}));
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
