// The record engine: reader errors and positions, writer forms, debug text.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vq-net/record_impl.hpp"
#include "vq-net/record_json.hpp"

namespace {

namespace rec = vq::rec;

struct Inner {
  std::string name;
  bool flag = false;
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("name", &Inner::name), rec::field("flag", &Inner::flag).def());
  }
  bool operator==(const Inner&) const = default;
};

struct Sample {
  bool ok = false;
  std::uint16_t port = 0;
  std::int32_t delta = 0;
  float f32 = 0;
  double f64 = 0;
  std::optional<std::string> why;
  std::vector<std::string> list;
  std::map<std::string, std::uint8_t> counts;
  std::optional<Inner> inner;
  std::string secret;
  static constexpr std::string_view record_name = "Sample";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("ok", &Sample::ok), rec::field("port", &Sample::port).def(),
                       rec::field("delta", &Sample::delta).def().omit_zero(),
                       rec::field("f32", &Sample::f32).def(), rec::field("f64", &Sample::f64).def(),
                       rec::field("why", &Sample::why).omit_none(),
                       rec::field("list", &Sample::list).def().omit_empty(),
                       rec::field("counts", &Sample::counts).def().omit_empty(),
                       rec::field("inner", &Sample::inner).omit_none(),
                       rec::field("secret", &Sample::secret).def().omit_empty().hidden());
  }
  bool operator==(const Sample&) const = default;
};

namespace ev {
struct Stop {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const Stop&) const = default;
};
struct Go {
  std::uint8_t speed = 0;
  std::optional<bool> fast;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("speed", &Go::speed), rec::field("fast", &Go::fast).omit_none());
  }
  bool operator==(const Go&) const = default;
};
struct Named {
  Inner inner;
  static constexpr bool newtype = true;
  static constexpr auto record_fields() { return rec::fields(rec::field("", &Named::inner)); }
  bool operator==(const Named&) const = default;
};
}  // namespace ev

struct Event : std::variant<ev::Stop, ev::Go, ev::Named> {
  using variant::variant;
  static constexpr std::string_view record_name = "Event";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 3> variant_names{"stop", "go_now", "named"};
};

struct Holder {
  Event ev;
  static constexpr std::string_view record_name = "Holder";
  static constexpr auto record_fields() { return rec::fields(rec::field("ev", &Holder::ev)); }
};

std::string read_error(auto result) {
  return result ? std::string("(read)") : result.error().text();
}

struct ErrorCase {
  const char* input;
  const char* error;
};

TEST(RecordReader, PlainRecordErrorsCarryPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"why":"x"})", "missing field `ok` at line 1 column 11"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok` at line 1 column 15"},
      {R"({"ok":true,"port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {R"({"ok":true,"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 20"},
      {R"({"ok":true,"port":1.0})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 21"},
      {R"({"ok":true,"port":1e3})",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 21"},
      {R"({"ok":true,"port":-0})",
       "invalid type: floating point `-0.0`, expected u16 at line 1 column 20"},
      {R"({"ok":true,"port":"80"})",
       "invalid type: string \"80\", expected u16 at line 1 column 22"},
      {R"({"ok":true,"delta":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 29"},
      {R"({"ok":null})", "invalid type: null, expected a boolean at line 1 column 10"},
      {R"({"ok":true,"port":null})", "invalid type: null, expected u16 at line 1 column 22"},
      {R"({"ok":true,"list":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 21"},
      {R"({"ok":true,"list":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"ok":true,"inner":{}})", "missing field `name` at line 1 column 21"},
      {"{\"ok\":true}\n{}", "trailing characters at line 2 column 1"},
      {R"({"ok":true} x)", "trailing characters at line 1 column 13"},
      {R"({"ok":tru})", "expected ident at line 1 column 10"},
      {R"({"ok":true,})", "trailing comma at line 1 column 12"},
      {R"({"ok" true})", "expected `:` at line 1 column 7"},
      {R"({"ok":true "x":1})", "expected `,` or `}` at line 1 column 12"},
      {R"({ok:true})", "key must be a string at line 1 column 2"},
      {R"({"ok":true,"port":01})", "invalid number at line 1 column 20"},
      {R"({"ok":true,"f64":1e999})", "number out of range at line 1 column 22"},
      {R"({"ok":true,"why":"a)", "EOF while parsing a string at line 1 column 19"},
      {R"({"ok":true,"why":"\q"})", "invalid escape at line 1 column 20"},
      {"{\"ok\":true,\"why\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {R"({"ok":true,"why":"\ud800"})", "unexpected end of hex escape at line 1 column 25"},
      {R"({"ok":true,"why":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {"{\"ok\":true,\"why\":\"\xff\"}", "invalid unicode code point at line 1 column 20"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 0"},
      {R"({"ok":true)", "EOF while parsing an object at line 1 column 10"},
      {R"({"ok":true,"list":[1)",
       "invalid type: integer `1`, expected a string at line 1 column 20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(rec::from_json<Sample>(c.input)), c.error) << c.input;
  }
}

TEST(RecordReader, TaggedRecordErrors) {
  const ErrorCase cases[] = {
      {R"({"t":"Stop"})",
       "unknown variant `Stop`, expected one of `stop`, `go_now`, `named` at line 1 column 11"},
      {R"({"t":"Stop","x":1})",
       "unknown variant `Stop`, expected one of `stop`, `go_now`, `named` at line 1 column 11"},
      {R"({"speed":1})", "missing field `t` at line 1 column 11"},
      {R"({"t":"stop","t":"stop"})", "duplicate field `t` at line 1 column 15"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      // Fields of a variant are read from a buffered copy: no position, as peers have always seen.
      {R"({"t":"go_now"})", "missing field `speed`"},
      {R"({"t":"go_now","speed":256})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"go_now","speed":1,"speed":2})", "duplicate field `speed`"},
      {R"({"t":"go_now","speed":1,"fast":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"named","flag":true})", "missing field `name`"},
      {R"(null)", "invalid type: null, expected internally tagged enum Event at line 1 column 4"},
      {R"({"t":"stop"} {})", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(rec::from_json<Event>(c.input)), c.error) << c.input;
  }
  // Inside a plain record, the variant's error takes the position after the enclosing object.
  EXPECT_EQ(read_error(rec::from_json<Holder>(R"({"ev":{"t":"go_now"}})")),
            "missing field `speed` at line 1 column 21");
}

TEST(RecordReader, TaggedRecordsReadAnyMemberOrder) {
  auto a = rec::from_json<Event>(R"({"speed":3,"x":[1,{"y":null}],"t":"go_now","x":2})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, Event(ev::Go{3, std::nullopt}));
  auto unit = rec::from_json<Event>(R"({"t":"stop","speed":"anything"})");
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, Event(ev::Stop{}));
  auto named = rec::from_json<Event>(R"({"name":"n","t":"named"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, Event(ev::Named{Inner{"n", false}}));
}

TEST(RecordReader, ValuesAndDefaults) {
  auto s = rec::from_json<Sample>(
      " {\"x\":1,\"x\":2,\"ok\":true,\"f32\":1e40,\"f64\":1,\"why\":null,\"counts\":{\"b\":1,\"a\":"
      "2,\"b\":3}}\n");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->ok);
  EXPECT_EQ(s->port, 0);
  EXPECT_TRUE(std::isinf(s->f32));
  EXPECT_EQ(s->f64, 1.0);
  EXPECT_FALSE(s->why);
  EXPECT_EQ(s->counts, (std::map<std::string, std::uint8_t>{{"a", 2}, {"b", 3}}));
  auto big = rec::from_json<Sample>(R"({"ok":false,"f32":-3.5e38,"f64":-5e-400})");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->f32, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(big->f64, 0.0);
}

TEST(RecordReader, NestingLimit) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(rec::from_json<nlohmann::json>(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_EQ(read_error(rec::from_json<nlohmann::json>(deep)),
            "recursion limit exceeded at line 1 column 128");
}

TEST(RecordWriter, CanonicalForms) {
  Sample s;
  s.ok = true;
  s.f32 = 0.1f;
  s.f64 = 1e21;
  s.counts = {{"b", 1}, {"a", 2}};
  s.why = "中文\"\n\x01";
  EXPECT_EQ(rec::to_json(s).value(),
            "{\"ok\":true,\"port\":0,\"f32\":0.1,\"f64\":1e21,\"why\":\"中文\\\"\\n\\u0001\","
            "\"counts\":{\"a\":2,\"b\":1}}");
  EXPECT_EQ(rec::to_json(Event(ev::Stop{})).value(), R"({"t":"stop"})");
  EXPECT_EQ(rec::to_json(Event(ev::Named{Inner{"n", true}})).value(),
            R"({"t":"named","name":"n","flag":true})");
  const std::pair<float, const char*> floats[] = {{1.0f, "1.0"},
                                                  {-0.0f, "-0.0"},
                                                  {1e13f, "1e13"},
                                                  {1e12f, "1000000000000.0"},
                                                  {1e-6f, "0.000001"},
                                                  {1e-7f, "1e-7"},
                                                  {1.5e-5f, "0.000015"},
                                                  {16777216.0f, "16777216.0"},
                                                  {std::numeric_limits<float>::infinity(), "null"}};
  for (auto [v, text] : floats) EXPECT_EQ(rec::to_json(v).value(), text) << text;
  const std::pair<double, const char*> doubles[] = {
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {123.456, "123.456"},
      {1.7976931348623157e308, "1.7976931348623157e308"}};
  for (auto [v, text] : doubles) EXPECT_EQ(rec::to_json(v).value(), text) << text;
}

TEST(RecordWriter, RoundTrip) {
  Sample s;
  s.ok = true;
  s.port = 65535;
  s.delta = -7;
  s.f32 = 3.4028235e38f;
  s.f64 = -2.5;
  s.list = {"a", "b"};
  s.inner = Inner{"x", true};
  s.secret = "k";
  auto back = rec::from_json<Sample>(rec::to_json(s).value());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  for (const Event& e :
       {Event(ev::Stop{}), Event(ev::Go{7, true}), Event(ev::Named{{"q", true}})}) {
    auto b = rec::from_json<Event>(rec::to_json(e).value());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, e);
  }
}

TEST(RecordDebug, RustLikeNotation) {
  Sample s;
  s.why = "a\"b";
  s.list = {"x"};
  s.f32 = 1e20f;
  s.secret = "hidden";
  EXPECT_EQ(rec::debug_text(s),
            "Sample { ok: false, port: 0, delta: 0, f32: 1e20, f64: 0.0, why: Some(\"a\\\"b\"), "
            "list: [\"x\"], counts: {}, inner: None }");
  EXPECT_EQ(rec::debug_text(Event(ev::Stop{})), "Stop");
  EXPECT_EQ(rec::debug_text(Event(ev::Go{1, std::nullopt})), "GoNow { speed: 1, fast: None }");
  EXPECT_EQ(rec::debug_text(Event(ev::Named{{"n", false}})),
            "Named(Inner { name: \"n\", flag: false })");
}

TEST(RecordFreeForm, KeepsLastDuplicateAndSortsKeys) {
  auto v = rec::from_json<nlohmann::json>(R"({"b":1,"a":[true,null,-1,2.5],"b":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(rec::to_json(*v).value(), R"({"a":[true,null,-1,2.5],"b":"x"})");
}

}  // namespace

namespace {

// A record read from an already parsed value follows the text reader's rules without positions.
TEST(RecordFromValue, SameRulesWithoutPositions) {
  const ErrorCase cases[] = {
      {R"({"why":"x"})", "missing field `ok`"},
      {R"({"ok":true,"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"ok":true,"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"ok":true,"port":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"ok":true,"inner":{}})", "missing field `name`"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"({"ok":true,"port":8,"list":["a"],"inner":{"name":"n"},"extra":[1]})", "(read)"},
  };
  for (const auto& c : cases) {
    const auto value = nlohmann::json::parse(c.input);
    EXPECT_EQ(read_error(rec::from_value<Sample>(value)), c.error) << c.input;
  }
  const auto sample = rec::from_value<Sample>(nlohmann::json{{"ok", true}, {"port", 8}});
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->port, 8);
  const auto event = rec::from_value<Event>(nlohmann::json{{"t", "go_now"}, {"speed", 3}});
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<ev::Go>(*event).speed, 3);
}

}  // namespace

namespace {

namespace sorted {
struct Pair {
  std::uint8_t a = 0;
  std::optional<std::string> z;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("a", &Pair::a), rec::field("z", &Pair::z).omit_none());
  }
  bool operator==(const Pair&) const = default;
};
struct Late {
  std::optional<std::uint8_t> x;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("x", &Late::x).omit_none());
  }
  bool operator==(const Late&) const = default;
};
struct Wrapped {
  Inner inner;
  static constexpr bool newtype = true;
  static constexpr auto record_fields() { return rec::fields(rec::field("", &Wrapped::inner)); }
  bool operator==(const Wrapped&) const = default;
};
}  // namespace sorted

struct InOrder : std::variant<sorted::Pair, sorted::Late, sorted::Wrapped> {
  using variant::variant;
  static constexpr std::string_view record_name = "InOrder";
  static constexpr std::string_view tag = "m";
  static constexpr bool tag_in_order = true;
  static constexpr std::array<std::string_view, 3> variant_names{"pair", "late", "wrapped"};
  bool operator==(const InOrder&) const = default;
};

TEST(RecordWriter, TagAmongTheMembersInByteOrder) {
  const std::pair<InOrder, const char*> cases[] = {
      {sorted::Pair{1, "x"}, R"({"a":1,"m":"pair","z":"x"})"},
      {sorted::Pair{1, std::nullopt}, R"({"a":1,"m":"pair"})"},
      {sorted::Late{}, R"({"m":"late"})"},
      {sorted::Late{2}, R"({"m":"late","x":2})"},
      {sorted::Wrapped{Inner{"n", true}}, R"({"flag":true,"m":"wrapped","name":"n"})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(rec::to_json(value).value(), text);
    EXPECT_EQ(rec::from_json<InOrder>(text).value(), value) << text;
  }
}

struct Loose {
  std::optional<std::uint8_t> n;
  std::vector<std::uint16_t> list;
  bool on = false;
  std::string name;
  static constexpr std::string_view record_name = "Loose";
  static constexpr auto record_fields() {
    return rec::fields(
        rec::field("n", &Loose::n).lenient_def(), rec::field("list", &Loose::list).lenient_def(),
        rec::field("on", &Loose::on).lenient_def(), rec::field("name", &Loose::name));
  }
  bool operator==(const Loose&) const = default;
};

// A bad member reads as absent, and the members after it are still read from the text.
TEST(RecordReader, LenientMembersSkipBadValues) {
  const std::pair<const char*, Loose> cases[] = {
      {R"({"name":"a"})", Loose{std::nullopt, {}, false, "a"}},
      {R"({"n":300,"list":[1,"x",3],"on":"yes","name":"b"})", Loose{std::nullopt, {}, false, "b"}},
      {R"({"n":-1,"list":{"a":[1]},"on":1,"name":"c"})", Loose{std::nullopt, {}, false, "c"}},
      {R"({"n":7,"list":[1,2],"on":true,"name":"d"})", Loose{7, {1, 2}, true, "d"}},
      {R"({"list":[65536], "n" : 2.0 ,"name":"e","on":null})", Loose{std::nullopt, {}, false, "e"}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(rec::from_json<Loose>(text).value(), want) << text;
    EXPECT_EQ(rec::from_value<Loose>(nlohmann::json::parse(text)).value(), want) << text;
  }
  // The record itself and its strict members still fail.
  EXPECT_EQ(read_error(rec::from_json<Loose>(R"({"n":1})")),
            "missing field `name` at line 1 column 7");
  EXPECT_EQ(read_error(rec::from_json<Loose>(R"({"name":1})")),
            "invalid type: integer `1`, expected a string at line 1 column 9");
  EXPECT_FALSE(rec::from_json<Loose>(R"({"n":[1,}],"name":"x"})"));  // not JSON at all
}

}  // namespace
