// Tests of the rendezvous session records, the node's hello and PeerInfo as a JSON value.
#include "vq-net/msg_rendezvous.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vq-net/tests/record_checks.hpp"
#include "vq-net/version.hpp"

namespace {

using vq::msg::Down;
using vq::msg::PeerInfo;
using vq::msg::RelayGrant;
using vq::msg::Up;
namespace down = vq::msg::down;
namespace up = vq::msg::up;
namespace rec = vq::rec;
using vq::test::read;
using vq::test::read_error;
using vq::test::write;

const PeerInfo kPeer{"123456789", "书房", std::string(64, 'f'), {"10.0.0.5:7000"}};
const std::string kPeerJson = R"({"id":"123456789","name":"书房","fp":")" + std::string(64, 'f') +
                              R"(","addrs":["10.0.0.5:7000"]})";

TEST(UpRecord, WritesTheNodesRecords) {
  struct Case {
    Up value;
    std::string json;
  };
  const Case cases[] = {
      {up::Hello{std::nullopt, "pc", {}, "1.0.28", {}},
       R"({"t":"hello","want_id":null,"name":"pc","addrs":[],"ver":"1.0.28"})"},
      {up::Hello{"42", "pc", {"10.0.0.2:9000", "[fe80::1]:9000"}, "1.0.28", {"relay2", "latest"}},
       R"({"t":"hello","want_id":"42","name":"pc","addrs":["10.0.0.2:9000","[fe80::1]:9000"],)"
       R"("ver":"1.0.28","caps":["relay2","latest"]})"},
      {up::Addrs{}, R"({"t":"addrs","addrs":[]})"},
      {up::Dial{"123", 1, false}, R"({"t":"dial","to":"123","req":1})"},
      {up::Dial{"fp:ab", 18446744073709551615u, true},
       R"({"t":"dial","to":"fp:ab","req":18446744073709551615,"backup":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.json);
    auto back = rec::from_json<Up>(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().text();
    EXPECT_EQ(*back, c.value);
  }
}

TEST(UpRecord, HelloAsksForTheSavedIdThenTheConfiguredOne) {
  struct Case {
    std::optional<std::string> saved;
    std::optional<std::string> configured;
    std::optional<std::string> want_id;
  };
  const Case cases[] = {
      {"111", "222", "111"},
      {std::nullopt, "222", "222"},
      {"111", std::nullopt, "111"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Up hello = vq::msg::make_hello(c.saved, c.configured, "pc", {"10.0.0.2:9000"});
    const auto& h = std::get<up::Hello>(hello);
    EXPECT_EQ(h.want_id, c.want_id);
    EXPECT_EQ(h.ver, vq::kVersion);
    EXPECT_EQ(h.caps, (std::vector<std::string>{"relay2", "latest"}));
  }
  EXPECT_EQ(write(vq::msg::make_hello(std::nullopt, std::nullopt, "pc", {})),
            R"({"t":"hello","want_id":null,"name":"pc","addrs":[],"ver":"1.0.28",)"
            R"("caps":["relay2","latest"]})");
}

TEST(DownRecord, ReadsTheServersRecords) {
  const std::string peer = kPeerJson;
  struct Case {
    std::string json;
    Down value;
  };
  const Case cases[] = {
      {R"({"t":"welcome","id":"42","seen":"1.2.3.4:5"})", down::Welcome{"42", "1.2.3.4:5"}},
      {R"({"id":"42","seen":"1.2.3.4:5","t":"welcome"})", down::Welcome{"42", "1.2.3.4:5"}},
      {R"({"t":"welcome","id":"42","motd":{"a":[1]},"seen":"s"})", down::Welcome{"42", "s"}},
      {R"({"t":"rejected","why":"版本太旧"})", down::Rejected{"版本太旧"}},
      {R"({"t":"seen","seen":"[::1]:5"})", down::Seen{"[::1]:5"}},
      {R"({"t":"latest","version":"1.0.29"})", down::Latest{"1.0.29"}},
      {R"({"t":"dial_err","req":18446744073709551615,"why":"不在线"})",
       down::DialErr{18446744073709551615u, "不在线"}},
      {R"({"t":"dial_ok","req":3,"peer":)" + peer + R"(,"session":4294967295})",
       down::DialOk{3, kPeer, 4294967295u, {}, {}}},
      {R"({"t":"dial_ok","req":3,"peer":)" + peer +
           R"(,"session":0,"relays":[{"name":"r1","tcp":null,"token":"s3cr3t"},)"
           R"({"udp":"1.1.1.1:3478","name":"r2","token":"t","tcp":"1.1.1.1:443"}],)"
           R"("relay_order":["r2","main"]})",
       down::DialOk{3,
                    kPeer,
                    0,
                    {{"r1", std::nullopt, std::nullopt, "s3cr3t"},
                     {"r2", "1.1.1.1:3478", "1.1.1.1:443", "t"}},
                    {"r2", "main"}}},
      {R"({"t":"incoming","from":)" + peer + R"(,"session":9})",
       down::Incoming{kPeer, 9, false, {}, {}}},
      {R"({"t":"incoming","from":{"id":"1","name":"n","fp":"f","addrs":[]},"session":9,)"
       R"("backup":true,"relay_order":["main"]})",
       down::Incoming{{"1", "n", "f", {}}, 9, true, {}, {"main"}}},
  };
  for (const auto& c : cases) {
    auto got = rec::from_json<Down>(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().text();
    EXPECT_EQ(*got, c.value) << c.json;
    // What the node reads it can also write and read back unchanged.
    auto again = rec::from_json<Down>(write(*got));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.value);
  }
}

TEST(DownRecord, RefusesBrokenRecords) {
  const std::string peer = kPeerJson;
  const std::string dial_ok = R"({"t":"dial_ok","req":3,"peer":)" + peer;
  struct Case {
    std::string json;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"t":"welcome","id":"42"})", "missing field `seen`"},
      {R"({"t":"welcome","id":42,"seen":"s"})", "invalid type"},
      {R"({"t":"bye"})", "unknown variant `bye`"},
      {R"({"id":"42","seen":"s"})", "missing field `t`"},
      {R"({"t":"welcome","t":"welcome","id":"42","seen":"s"})", "duplicate field `t`"},
      {R"({"t":"welcome","id":"42","seen":"s","seen":"s"})", "duplicate field `seen`"},
      {R"({"t":"rejected","why":null})", "invalid type: null"},
      {dial_ok + R"(,"session":1,"relays":null})", "invalid type: null"},
      {dial_ok + R"(,"session":1,"relay_order":null})", "invalid type: null"},
      {dial_ok + R"(,"session":4294967296})", "integer `4294967296`, expected u32"},
      {dial_ok + R"(,"session":-1})", "expected u32"},
      {dial_ok + R"(,"session":1.0})", "expected u32"},
      {dial_ok + "}", "missing field `session`"},
      {R"({"t":"dial_err","req":-1,"why":"x"})", "expected u64"},
      {R"({"t":"dial_err","req":18446744073709551616,"why":"x"})", "expected u64"},
      {dial_ok + R"(,"session":1,"relays":[{"name":"r","udp":"u"}]})", "missing field `token`"},
      {dial_ok + R"(,"session":1,"relays":[{"name":"r","token":"t","udp":5}]})", "invalid type"},
      {R"({"t":"incoming","from":{"id":"1","name":"n","fp":"f"},"session":9})",
       "missing field `addrs`"},
      {R"({"t":"incoming","from":)" + peer + R"(,"session":9,"backup":null})",
       "invalid type: null"},
      {R"({"t":"latest","version":"1"}x)", "trailing characters"},
      {R"([{"t":"latest","version":"1"}])", "invalid type"},
  };
  for (const auto& c : cases) {
    std::string error = read_error<Down>(c.json);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.json << " -> " << error;
  }
}

TEST(DownRecord, ErrorTexts) {
  EXPECT_EQ(read_error<Down>(R"({"t":"welcome","id":"42"})"), "missing field `seen`");
  EXPECT_EQ(read_error<Down>(R"({"t":"bye"})"),
            "unknown variant `bye`, expected one of `welcome`, `rejected`, `seen`, `dial_ok`, "
            "`dial_err`, `latest`, `incoming` at line 1 column 10");
  EXPECT_EQ(read_error<Down>(R"({"t":"seen","seen":"a"} x)"),
            "trailing characters at line 1 column 25");
}

TEST(RelayGrantRecord, UdpAndTcpAreOptionalTokenIsNot) {
  const RelayGrant none{"r", std::nullopt, std::nullopt, "tok"};
  for (const char* text :
       {R"({"name":"r","token":"tok"})", R"({"name":"r","udp":null,"tcp":null,"token":"tok"})"}) {
    auto got = rec::from_json<RelayGrant>(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(*got, none);
  }
  EXPECT_EQ(write(none), R"({"name":"r","udp":null,"tcp":null,"token":"tok"})");
  EXPECT_EQ(read_error<RelayGrant>(R"({"name":"r","udp":"u"})"),
            "missing field `token` at line 1 column 22");
}

TEST(RelayGrantRecord, DebugTextNeverShowsTheToken) {
  const std::string token = "TOKEN-s3cr3t";
  const RelayGrant grant{"r1", "1.2.3.4:3478", std::nullopt, token};
  EXPECT_EQ(rec::debug_text(grant),
            R"(RelayGrant { name: "r1", udp: Some("1.2.3.4:3478"), tcp: None })");

  const Down dial_ok = down::DialOk{7, {"a", "n", "f", {}}, 3, {grant}, {"r1", "main"}};
  EXPECT_EQ(rec::debug_text(dial_ok),
            R"(DialOk { req: 7, peer: PeerInfo { id: "a", name: "n", fp: "f", addrs: [] }, )"
            R"(session: 3, relays: [RelayGrant { name: "r1", udp: Some("1.2.3.4:3478"), )"
            R"(tcp: None }], relay_order: ["r1", "main"] })");
  const Down incoming = down::Incoming{{"a", "n", "f", {}}, 3, true, {grant, grant}, {}};
  const std::string text = rec::debug_text(incoming);
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
  EXPECT_NE(text.find("Incoming { from: PeerInfo"), std::string::npos) << text;
  // The wire form keeps it: the relay needs it.
  EXPECT_NE(write(incoming).find(token), std::string::npos);
}

TEST(PeerInfoRecord, RequiredMembersAndEmptyAddresses) {
  auto got = rec::from_json<PeerInfo>(R"({"addrs":[],"fp":"f","name":"n","id":"1"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (PeerInfo{"1", "n", "f", {}}));
  EXPECT_EQ(write(*got), R"({"id":"1","name":"n","fp":"f","addrs":[]})");
  EXPECT_EQ(read_error<PeerInfo>(R"({"id":"1","name":"n","fp":"f"})"),
            "missing field `addrs` at line 1 column 30");
}

TEST(PeerInfoRecord, AsGenericJsonKeysComeOutSorted) {
  const nlohmann::json value = vq::msg::peer_info_json(kPeer);
  EXPECT_EQ(value.dump(), R"({"addrs":["10.0.0.5:7000"],"fp":")" + std::string(64, 'f') +
                              R"(","id":"123456789","name":"书房"})");
  // As a member of a reply built as a JSON value.
  nlohmann::json reply = {{"ok", true}, {"peer", vq::msg::peer_info_json({"1", "n", "f", {}})}};
  EXPECT_EQ(reply.dump(), R"({"ok":true,"peer":{"addrs":[],"fp":"f","id":"1","name":"n"}})");
}

}  // namespace
