// Tests of the LAN beacon, the node hello and MAC address texts.
#include "vq-net/msg_lan.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vq::msg::Beacon;
using vq::msg::Hello;
using vq::msg::MacAddress;

template <class T>
std::string lan_error_of(const vq::Result<T>& r) {
  return r ? std::string("(read)") : r.error().text();
}

const std::string fp(64, 'c');

std::string beacon_json(std::string_view port, std::string_view tail = "") {
  return R"({"t":"tolva","id":"123456789","fp":")" + fp + R"(","name":"office","port":)" +
         std::string(port) + std::string(tail) + "}";
}

struct BeaconRead {
  const char* what;
  std::string json;
  std::uint16_t port;
  std::optional<std::string> mac;
};

TEST(BeaconTest, Reads) {
  const BeaconRead cases[] = {
      {"all six members", beacon_json("31161", R"(,"mac":"0a:1b:2c:3d:4e:5f")"), 31161,
       "0a:1b:2c:3d:4e:5f"},
      {"no mac", beacon_json("31161"), 31161, std::nullopt},
      {"mac null", beacon_json("31161", R"(,"mac":null)"), 31161, std::nullopt},
      {"highest port", beacon_json("65535"), 65535, std::nullopt},
      {"port 0", beacon_json("0"), 0, std::nullopt},
      {"unknown members, also twice", beacon_json("9", R"(,"x":[1,{"y":null}],"x":true)"), 9,
       std::nullopt},
      {"trailing line break", beacon_json("9") + "\n", 9, std::nullopt},
      {"whitespace around", " \t\r\n" + beacon_json("9") + " \r\n\t ", 9, std::nullopt},
      {"members in another order",
       R"({"mac":"aa:bb:cc:dd:ee:ff","port":7,"name":"office","fp":")" + fp +
           R"(","id":"123456789","t":"tolva"})",
       7, "aa:bb:cc:dd:ee:ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<Beacon>(c.json);
    ASSERT_TRUE(r) << lan_error_of(r);
    EXPECT_EQ(r->t, "tolva");
    EXPECT_EQ(r->id, "123456789");
    EXPECT_EQ(r->fp, fp);
    EXPECT_EQ(r->name, "office");
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->mac, c.mac);
  }
}

struct LanBadRead {
  const char* what;
  std::string json;
  std::string error;  // a part of the reader's text
};

TEST(BeaconTest, RefusesMalformedDatagrams) {
  const LanBadRead cases[] = {
      {"port 65536", beacon_json("65536"), "invalid value: integer `65536`, expected u16"},
      {"port -1", beacon_json("-1"), "invalid value: integer `-1`, expected u16"},
      {"port 1.5", beacon_json("1.5"), "invalid type: floating point `1.5`, expected u16"},
      {"port 1.0", beacon_json("1.0"), "expected u16"},
      {"port as text", beacon_json(R"("31161")"), "invalid type: string \"31161\", expected u16"},
      {"no port", R"({"t":"tolva","id":"1","fp":"f","name":"n"})", "missing field `port`"},
      {"no t", R"({"id":"1","fp":"f","name":"n","port":1})", "missing field `t`"},
      {"t null", R"({"t":null,"id":"1","fp":"f","name":"n","port":1})", "invalid type: null"},
      {"id as a number", R"({"t":"tolva","id":5,"fp":"f","name":"n","port":1})",
       "invalid type: integer `5`, expected a string"},
      {"id twice", R"({"t":"tolva","id":"1","id":"1","fp":"f","name":"n","port":1})",
       "duplicate field `id`"},
      {"mac as a number", beacon_json("1", R"(,"mac":5)"), "invalid type: integer `5`"},
      {"second object", beacon_json("1") + "{}", "trailing characters"},
      {"not JSON", "hello", "expected value"},
      {"bare marker", "tolva", "expected ident"},
      {"an array", "[]", "invalid type"},
      {"nothing", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<Beacon>(c.json);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(BeaconTest, ErrorTextsNamePlace) {
  EXPECT_EQ(
      lan_error_of(vq::rec::from_json<Beacon>(R"({"t":"tolva","id":"1","fp":"f","name":"n"})")),
      "missing field `port` at line 1 column 42");
  EXPECT_EQ(lan_error_of(vq::rec::from_json<Beacon>(
                R"({"t":"tolva","id":"1","fp":"f","name":"n","port":65536})")),
            "invalid value: integer `65536`, expected u16 at line 1 column 54");
  EXPECT_EQ(lan_error_of(vq::rec::from_json<Beacon>(
                R"({"t":"tolva","id":"1","fp":"f","name":"n","port":1} {})")),
            "trailing characters at line 1 column 53");
}

TEST(BeaconTest, AcceptsOnlyExactMarkerFromOthers) {
  struct Case {
    std::string t;
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"tolva", "987654321", true},
      {"tolva", "123456789", false},  // our own beacon, looped back
      {"Tolva", "987654321", false},
      {"TOLVA", "987654321", false},
      {"tolv", "987654321", false},
      {"tolva ", "987654321", false},
      {std::string("tolva\0", 6), "987654321", false},
      {"tolva-hello", "987654321", false},
      {"", "987654321", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    Beacon b{c.t, c.id, fp, "x", 1, std::nullopt};
    EXPECT_EQ(vq::msg::accept_beacon(b, "123456789"), c.accepted);
  }
}

TEST(BeaconTest, MarkerWithNulFromTheWireIsDropped) {
  auto r =
      vq::rec::from_json<Beacon>(R"({"t":"tolva\u0000","id":"2","fp":"f","name":"n","port":1})");
  ASSERT_TRUE(r) << lan_error_of(r);
  EXPECT_EQ(r->t.size(), 6u);
  EXPECT_FALSE(vq::msg::accept_beacon(*r, "1"));
}

TEST(BeaconTest, BuildsAndWritesCompact) {
  const MacAddress mac{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  auto b = vq::msg::make_beacon("123456789", fp, "书房 PC", 31161, mac);
  ASSERT_TRUE(b);
  auto json = vq::rec::to_json(*b);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"t":"tolva","id":"123456789","fp":")" + fp +
                       R"(","name":"书房 PC","port":31161,"mac":"0a:1b:2c:3d:4e:5f"})");
  EXPECT_LE(json->size(), 2048u);
  auto back = vq::rec::from_json<Beacon>(*json);
  ASSERT_TRUE(back) << lan_error_of(back);
  EXPECT_EQ(*back, *b);
  EXPECT_TRUE(vq::msg::accept_beacon(*back, "987654321"));

  auto no_mac = vq::msg::make_beacon("123456789", fp, "n", 1, std::nullopt);
  ASSERT_TRUE(no_mac);
  EXPECT_EQ(*vq::rec::to_json(*no_mac),
            R"({"t":"tolva","id":"123456789","fp":")" + fp + R"(","name":"n","port":1})");

  EXPECT_FALSE(vq::msg::make_beacon("", fp, "n", 1, mac)) << "no ID, no beacon";
}

TEST(HelloTest, Reads) {
  struct Case {
    const char* what;
    std::string json;
    Hello want;
  };
  const Case cases[] = {
      {"only t", R"({"t":"tolva-hello"})", {"tolva-hello", "", "", {}}},
      {"full",
       R"({"t":"tolva-hello","id":"42","name":"laptop","macs":["aa:bb:cc:dd:ee:ff",)"
       R"("00:11:22:33:44:55"]})",
       {"tolva-hello", "42", "laptop", {"aa:bb:cc:dd:ee:ff", "00:11:22:33:44:55"}}},
      {"other marker still reads", R"({"t":"tolva","x":1})", {"tolva", "", "", {}}},
      {"empty macs", R"({"macs":[],"t":"tolva-hello"})", {"tolva-hello", "", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<Hello>(c.json);
    ASSERT_TRUE(r) << lan_error_of(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(HelloTest, RefusesMalformed) {
  const LanBadRead cases[] = {
      {"no t", R"({"id":"42"})", "missing field `t`"},
      {"id null", R"({"t":"tolva-hello","id":null})", "invalid type: null, expected a string"},
      {"name null", R"({"t":"tolva-hello","name":null})", "invalid type: null"},
      {"macs null", R"({"t":"tolva-hello","macs":null})", "invalid type: null"},
      {"macs not texts", R"({"t":"tolva-hello","macs":[1]})", "invalid type: integer `1`"},
      {"macs twice", R"({"t":"tolva-hello","macs":[],"macs":[]})", "duplicate field `macs`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<Hello>(c.json);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(HelloTest, AcceptsOnlyExactMarker) {
  const std::pair<std::string, bool> cases[] = {
      {"tolva-hello", true},   {"tolva", false},       {"Tolva-Hello", false},
      {"tolva-hello ", false}, {"tolva_hello", false}, {"", false},
  };
  for (const auto& [t, accepted] : cases) {
    SCOPED_TRACE(t);
    EXPECT_EQ(vq::msg::accept_hello(Hello{t, "", "", {}}), accepted);
  }
}

TEST(HelloTest, BuildsWithoutDuplicatesAndWritesMacsOnlyWhenAny) {
  const MacAddress a{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const MacAddress b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::vector<MacAddress> adapters{a, b, a, b, a};
  Hello h = vq::msg::make_hello("42", "laptop", adapters);
  EXPECT_TRUE(vq::msg::accept_hello(h));
  EXPECT_EQ(h.macs, (std::vector<std::string>{"aa:bb:cc:dd:ee:ff", "00:11:22:33:44:55"}));
  EXPECT_EQ(*vq::rec::to_json(h),
            R"({"t":"tolva-hello","id":"42","name":"laptop","macs":["aa:bb:cc:dd:ee:ff",)"
            R"("00:11:22:33:44:55"]})");
  auto back = vq::rec::from_json<Hello>(*vq::rec::to_json(h));
  ASSERT_TRUE(back) << lan_error_of(back);
  EXPECT_EQ(*back, h);

  // No ID and no adapters: `id` is still written, `macs` is not.
  Hello bare = vq::msg::make_hello("", "laptop", {});
  EXPECT_EQ(*vq::rec::to_json(bare), R"({"t":"tolva-hello","id":"","name":"laptop"})");
}

TEST(MacTest, Formats) {
  EXPECT_EQ(vq::msg::format_mac({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(vq::msg::format_mac({0, 0, 0, 0, 0, 0}), "00:00:00:00:00:00");
  EXPECT_EQ(vq::msg::format_mac({0xff, 0xfe, 0xa0, 0x09, 0x90, 0xab}), "ff:fe:a0:09:90:ab");
}

TEST(MacTest, Parses) {
  const MacAddress want{0xaa, 0xbb, 0x0c, 0xdd, 0xe0, 0x1f};
  const std::pair<std::string_view, bool> cases[] = {
      {"aa:bb:0c:dd:e0:1f", true},
      {"AA-BB-0C-DD-E0-1F", true},
      {"Aa:bB-0c:Dd-e0:1F", true},
      {"  aa:bb:0c:dd:e0:1f\r\n", true},
      {"aa:bb:0c:dd:e0", false},
      {"aa:bb:0c:dd:e0:1f:00", false},
      {"aa:bb:0c:dd:e0:1f:", false},
      {"aabb:0c:dd:e0:1f:", false},
      {"a:bbb:0c:dd:e0:1f", false},
      {"aa::bb:0c:dd:e0:1", false},
      {"aa.bb.0c.dd.e0.1f", false},
      {"aa bb 0c dd e0 1f", false},
      {"aabb0cdde01f", false},
      {"gg:bb:0c:dd:e0:1f", false},
      {"+a:bb:0c:dd:e0:1f", false},
      {"aa:bb:0c:dd:e0:1 f", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    auto mac = vq::msg::parse_mac(text);
    EXPECT_EQ(mac.has_value(), ok);
    if (mac && ok) {
      EXPECT_EQ(*mac, want);
    }
  }
}

TEST(MacTest, FormatReadsBack) {
  for (const MacAddress& mac :
       {MacAddress{0, 1, 2, 3, 4, 5}, MacAddress{255, 128, 127, 16, 15, 0}}) {
    EXPECT_EQ(vq::msg::parse_mac(vq::msg::format_mac(mac)), mac);
  }
}

}  // namespace
