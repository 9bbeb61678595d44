// Tests of message frames and typed frames, asynchronous and blocking, on scripted streams.
#include "vq-net/msg.hpp"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vq-net/record_impl.hpp"
#include "vq-net/record_json.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using nlohmann::json;
using vq::Error;
using vq::IoKind;
using vq::Result;
using vq::msg::TaggedFrame;
using vq::test::MemoryStream;

struct Note {
  std::string text;
  std::uint32_t n = 0;

  static constexpr std::string_view record_name = "Note";
  static constexpr auto record_fields() {
    return vq::rec::fields(vq::rec::field("text", &Note::text), vq::rec::field("n", &Note::n));
  }
  bool operator==(const Note&) const = default;
};

// A member the writer refuses, to see a serialisation failure.
struct Unwritable {
  bool operator==(const Unwritable&) const = default;
};

struct Broken {
  Unwritable what;

  static constexpr std::string_view record_name = "Broken";
  static constexpr auto record_fields() {
    return vq::rec::fields(vq::rec::field("what", &Broken::what));
  }
};

}  // namespace

template <>
struct vq::rec::Codec<Unwritable> {
  static constexpr std::string_view expected = "nothing";
  static void write(std::string&, const Unwritable&) { detail::fail("cannot write this"); }
  static void debug(std::string& out, const Unwritable&) { out += "Unwritable"; }
};

namespace {

error_code os_error(int e) { return error_code(e, boost::system::system_category()); }

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string frame(std::string_view body) {
  return be32(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

std::string tagged(std::uint8_t kind, std::string_view payload) {
  return static_cast<char>(kind) + be32(static_cast<std::uint32_t>(payload.size())) +
         std::string(payload);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// A JSON string whose whole text is exactly n bytes.
std::string json_string_of(std::size_t n) { return '"' + std::string(n - 2, 'a') + '"'; }

void expect_error(const Error& e, IoKind kind, std::string_view message) {
  EXPECT_EQ(e.kind(), kind);
  EXPECT_EQ(e.text(), message);
}

enum class Mode { async, sync, buffered };

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::async:
      return "async";
    case Mode::sync:
      return "sync";
    case Mode::buffered:
      return "buffered";
  }
  return "?";
}

void PrintTo(Mode m, std::ostream* os) { *os << mode_name(m); }

// Every case runs through the asynchronous operations and through their blocking twins; typed
// frames also through a TaggedFrameReader kept per stream.
class Framing : public ::testing::TestWithParam<Mode> {
 protected:
  bool sync() const { return GetParam() == Mode::sync; }
  bool buffered() const { return GetParam() == Mode::buffered; }

  // A new stream may take the place of one read before: its frames start afresh.
  MemoryStream stream(std::string_view input) {
    readers_.clear();
    return MemoryStream(io_.get_executor(), input);
  }
  MemoryStream open_stream() {
    readers_.clear();
    return MemoryStream(io_.get_executor());
  }

  template <class T>
  T finish(asio::awaitable<T> task) {
    std::optional<T> out = vq::test::run_task(io_, std::move(task), vq::test::RunUntil::idle);
    if (!out) {
      ADD_FAILURE() << "the operation never finished";
      return T(boost::system::in_place_error, Error::msg("unfinished"));
    }
    return std::move(*out);
  }

  // nullopt max: read_msg with its default maximum.
  Result<std::optional<json>> read_json(MemoryStream& s,
                                        std::optional<std::size_t> max = std::nullopt) {
    namespace m = vq::msg;
    if (sync()) return max ? m::read_msg_max_sync<json>(s, *max) : m::read_msg_sync<json>(s);
    return finish(max ? m::read_msg_max<json>(s, *max) : m::read_msg<json>(s));
  }

  template <class T>
  Result<void> write(MemoryStream& s, const T& record) {
    if (sync()) return vq::msg::write_msg_sync(s, record);
    return finish(vq::msg::write_msg(s, record));
  }

  Result<std::optional<TaggedFrame>> read_frame(MemoryStream& s) {
    if (sync()) return vq::msg::read_tagged_frame_sync(s);
    if (buffered()) return finish(readers_[&s].next(s));
    return finish(vq::msg::read_tagged_frame(s));
  }

  Result<void> write_frame(MemoryStream& s, std::uint8_t kind,
                           std::span<const std::uint8_t> payload) {
    if (sync()) return vq::msg::write_tagged_frame_sync(s, kind, payload);
    return finish(vq::msg::write_tagged_frame(s, kind, payload));
  }

  // Reads to the end, expecting every read to succeed.
  std::vector<json> read_all(MemoryStream& s) {
    std::vector<json> out;
    for (;;) {
      auto r = read_json(s);
      if (!r) {
        ADD_FAILURE() << r.error().text();
        return out;
      }
      if (!*r) return out;
      out.push_back(std::move(**r));
    }
  }

  asio::io_context io_;
  std::map<const MemoryStream*, vq::msg::TaggedFrameReader> readers_;
};

INSTANTIATE_TEST_SUITE_P(Msg, Framing, ::testing::Values(Mode::async, Mode::sync, Mode::buffered),
                         [](const auto& info) { return mode_name(info.param); });

// ---- message frames: reading -------------------------------------------------------------

TEST_P(Framing, BodyLengthAgainstMaximum) {
  enum class Expect { value, too_big, parse_error };
  struct Case {
    const char* name;
    std::string header;  // the announced length
    std::string body;    // what follows it on the stream
    std::optional<std::size_t> max;
    Expect expect;
    std::string message;  // for too_big
  };
  const std::string full = json_string_of(65536);
  const std::string over = json_string_of(65537);
  const Case cases[] = {
      {"exactly the default maximum", be32(65536), full, std::nullopt, Expect::value, ""},
      {"one above the default maximum", be32(65537), over, std::nullopt, Expect::too_big,
       "消息太大：65537 字节"},
      {"largest length", be32(0xFFFFFFFF), "{}", std::nullopt, Expect::too_big,
       "消息太大：4294967295 字节"},
      {"exactly a custom maximum", be32(10), json_string_of(10), 10, Expect::value, ""},
      {"above a custom maximum", be32(11), json_string_of(11), 10, Expect::too_big,
       "消息太大：11 字节"},
      {"large custom maximum", be32(70000), json_string_of(70000), vq::msg::kClipHistoryMaxBody,
       Expect::value, ""},
      {"empty body", be32(0), "", std::nullopt, Expect::parse_error, ""},
      {"empty body, maximum 0", be32(0), "", 0, Expect::parse_error, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s = stream(c.header + c.body);
    auto r = read_json(s, c.max);
    switch (c.expect) {
      case Expect::value:
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(**r, json::parse(c.body));
        EXPECT_EQ(s.unread(), 0u);
        break;
      case Expect::too_big:
        ASSERT_FALSE(r);
        expect_error(r.error(), IoKind::none, c.message);
        EXPECT_EQ(r.error().cause(), nullptr);
        EXPECT_EQ(s.unread(), c.body.size()) << "the body must stay unread";
        break;
      case Expect::parse_error:
        ASSERT_FALSE(r);
        expect_error(r.error(), IoKind::none, vq::rec::from_json<json>(c.body).error().text());
        break;
    }
  }
}

TEST_P(Framing, BodyHoldsExactlyOneValue) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1} x)", false},
      {"[1,2", false},
      {"\"\xff\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    MemoryStream s = stream(frame(c.body));
    auto r = read_json(s);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(**r, json::parse(c.body));
    } else {
      ASSERT_FALSE(r);
      // The reader's own error, unchanged.
      expect_error(r.error(), IoKind::none, vq::rec::from_json<json>(c.body).error().text());
    }
  }
}

TEST_P(Framing, ReadsTheNamedRecordType) {
  MemoryStream s = stream(frame(R"({"text":"你好","n":7})") + frame(R"({"text":"x"})"));
  Result<std::optional<Note>> first =
      sync() ? vq::msg::read_msg_sync<Note>(s) : finish(vq::msg::read_msg<Note>(s));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(**first, (Note{"你好", 7}));
  Result<std::optional<Note>> second =
      sync() ? vq::msg::read_msg_sync<Note>(s) : finish(vq::msg::read_msg<Note>(s));
  ASSERT_FALSE(second);
  expect_error(second.error(), IoKind::none,
               vq::rec::from_json<Note>(R"({"text":"x"})").error().text());
}

TEST_P(Framing, EndBeforeLengthIsCleanEnd) {
  const std::string whole = frame("{}");
  for (std::size_t cut = 0; cut < 4; ++cut) {
    for (bool eof_error : {false, true}) {
      SCOPED_TRACE(testing::Message() << cut << " length bytes, eof error " << eof_error);
      MemoryStream s = open_stream();
      s.set_read_chunks({1});
      s.feed(whole.substr(0, cut));
      // A stream may also report its end as an error, with no end of input behind it.
      if (eof_error) {
        s.feed_error(asio::error::eof);
      } else {
        s.end_input();
      }
      auto r = read_json(s);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->has_value());
    }
  }
}

TEST_P(Framing, EndInsideBodyIsEarlyEof) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::size_t> chunks;
  };
  const std::string body = R"({"text":"abcdef"})";
  const Case cases[] = {
      {"no body byte", be32(body.size()), {}},
      {"half the body", frame(body).substr(0, 4 + body.size() / 2), {}},
      {"all but one byte, a byte at a time", frame(body).substr(0, 3 + body.size()), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s = stream(c.input);
    s.set_read_chunks(c.chunks);
    auto r = read_json(s);
    ASSERT_FALSE(r);
    expect_error(r.error(), IoKind::unexpected_eof, "early eof");
  }
}

TEST_P(Framing, StreamErrorsAreReturned) {
  struct Case {
    const char* name;
    std::string before;  // bytes the stream gives before failing
    error_code ec;
    IoKind kind;
    std::string message;
  };
  const std::string f = frame(R"({"a":1})");
  const Case cases[] = {
      {"reset before any byte", "", os_error(ECONNRESET), IoKind::connection_reset,
       "Connection reset by peer (os error 104)"},
      {"reset inside the length", f.substr(0, 2), os_error(ECONNRESET), IoKind::connection_reset,
       "Connection reset by peer (os error 104)"},
      {"broken pipe inside the body", f.substr(0, 6), os_error(EPIPE), IoKind::broken_pipe,
       "Broken pipe (os error 32)"},
      {"cancelled inside the body", f.substr(0, 6), asio::error::operation_aborted, IoKind::other,
       "Operation canceled (os error 125)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s = open_stream();
    s.feed(c.before);
    s.feed_error(c.ec);
    s.feed(f);  // never reached
    s.end_input();
    auto r = read_json(s);
    ASSERT_FALSE(r);
    expect_error(r.error(), c.kind, c.message);
  }
}

TEST_P(Framing, InterruptedReadsAreRetried) {
  const std::string f = frame(R"({"k":[1,2,3]})");
  MemoryStream s = open_stream();
  s.set_read_chunks({1});
  s.feed_error(os_error(EINTR));
  s.feed(f.substr(0, 2));
  s.feed_error(os_error(EINTR));
  s.feed(f.substr(2, 5));
  s.feed_error(os_error(EINTR));
  s.feed_error(os_error(EINTR));
  s.feed(f.substr(7));
  s.end_input();
  EXPECT_EQ(read_all(s), std::vector<json>{json::parse(R"({"k":[1,2,3]})")});

  // Interrupted once, then reset: the reset is the answer.
  MemoryStream t = open_stream();
  t.feed(f.substr(0, 5));
  t.feed_error(os_error(EINTR));
  t.feed_error(os_error(ECONNRESET));
  t.end_input();
  auto r = read_json(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::connection_reset);
}

TEST_P(Framing, FramesBackToBack) {
  const std::vector<json> values{json::parse(R"({"a":"中文"})"), json(7), json::array(),
                                 json::parse(R"({"nested":{"x":null}})")};
  std::string input;
  for (const json& v : values) input += frame(vq::rec::to_json(v).value());
  const std::vector<std::size_t> chunkings[] = {{}, {1}, {3}, {5, 1, 7}};
  for (const auto& chunks : chunkings) {
    SCOPED_TRACE(testing::Message() << "chunks " << testing::PrintToString(chunks));
    MemoryStream s = stream(input);
    s.set_read_chunks(chunks);
    EXPECT_EQ(read_all(s), values);
  }
}

// ---- message frames: writing -------------------------------------------------------------

TEST_P(Framing, WriteIsOneRequestOfLengthAndBody) {
  MemoryStream s = open_stream();
  ASSERT_TRUE(write(s, Note{"开", 3}));
  ASSERT_TRUE(write(s, json::parse(R"({"b":[true, null], "a":1.5})")));
  const std::string first = frame(R"({"text":"开","n":3})");
  const std::string second = frame(R"({"a":1.5,"b":[true,null]})");
  EXPECT_EQ(s.written_text(), first + second);
  EXPECT_EQ(s.write_requests(), (std::vector<std::size_t>{first.size(), second.size()}));
}

TEST_P(Framing, WriteAllLoop) {
  const Note note{"hello", 1};
  const std::string f = frame(R"({"text":"hello","n":1})");
  const std::size_t n = f.size();
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
    std::vector<error_code> errors;
    std::vector<std::size_t> requests;
    IoKind kind;  // none: success
    std::string message;
  };
  const Case cases[] = {
      {"accepted in pieces", {10}, {}, {n, n - 10, n - 20}, IoKind::none, ""},
      {"interrupted, then accepted",
       {},
       {os_error(EINTR), os_error(EINTR)},
       {n, n, n},
       IoKind::none,
       ""},
      {"nothing accepted", {0}, {}, {n}, IoKind::write_zero, "write zero"},
      {"nothing accepted after a piece", {4, 0}, {}, {n, n - 4}, IoKind::write_zero, "write zero"},
      {"reset",
       {},
       {os_error(ECONNRESET)},
       {n},
       IoKind::connection_reset,
       "Connection reset by peer (os error 104)"},
      {"broken pipe", {}, {os_error(EPIPE)}, {n}, IoKind::broken_pipe, "Broken pipe (os error 32)"},
  };
  ASSERT_GT(n, 20u);
  ASSERT_LT(n, 30u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s = open_stream();
    s.set_write_chunks(c.chunks);
    for (const auto& ec : c.errors) s.fail_next_write(ec);
    auto r = write(s, note);
    EXPECT_EQ(s.write_requests(), c.requests);
    if (c.kind == IoKind::none) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(s.written_text(), f);
    } else {
      ASSERT_FALSE(r);
      expect_error(r.error(), c.kind, c.message);
    }
  }
}

TEST_P(Framing, SerialisationFailureWritesNothing) {
  MemoryStream s = open_stream();
  auto r = write(s, Broken{});
  ASSERT_FALSE(r);
  expect_error(r.error(), IoKind::none, "cannot write this");
  EXPECT_TRUE(s.write_requests().empty());
}

// ---- raw bodies and data blocks ----------------------------------------------------------

// read_msg_body (both modes) and read_data_block (async) under the caller's maximum: the bytes
// come back as they were sent; over the limit each reader gives its own text, and no I/O kind.
TEST_P(Framing, LengthPrefixedBytesAgainstCallersMaximum) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max;
    std::optional<std::string> bytes;  // the block read; nullopt and no error: a clean end
    IoKind kind;
    std::string body_error;  // read_msg_body's error; empty: none
    std::string data_error;  // read_data_block's
    std::size_t unread;
  };
  const std::string png("\x89PNG\r\n\x1a\n\x00\xff", 10);  // neither JSON nor UTF-8
  const Case cases[] = {
      {"bytes as they came", frame(png) + "next", 10, png, IoKind::none, "", "", 4},
      {"empty block", be32(0), 0, "", IoKind::none, "", "", 0},
      {"one above the caller's maximum", be32(11) + png + "x", 10, std::nullopt, IoKind::none,
       "消息太大：11 字节", "数据太长：11 字节", 11},
      {"nothing", "", 10, std::nullopt, IoKind::none, "", "", 0},
      {"end inside the length", be32(5).substr(0, 3), 10, std::nullopt, IoKind::none, "", "", 0},
      {"body cut short", be32(10) + "abc", 10, std::nullopt, IoKind::unexpected_eof, "early eof",
       "early eof", 0},
  };
  auto data_too_big = [](std::uint32_t n) {
    return Error::msg("数据太长：" + std::to_string(n) + " 字节");
  };
  using Got = Result<std::optional<std::string>>;
  for (const Case& c : cases) {
    for (bool data : {false, true}) {
      if (data && sync()) continue;
      SCOPED_TRACE(testing::Message() << c.name << (data ? ", data block" : ", message body"));
      MemoryStream s = stream(c.input);
      s.set_read_chunks({3});
      Got got = std::optional<std::string>();
      if (data) {
        auto block = finish(vq::msg::read_data_block(s, c.max, data_too_big));
        if (!block) {
          got = Got(boost::system::in_place_error, block.error());
        } else if (*block) {
          got = std::optional<std::string>(text(**block));
        }
      } else {
        got = sync() ? vq::msg::read_msg_body_sync(s, c.max)
                     : finish(vq::msg::read_msg_body(s, c.max));
      }
      EXPECT_EQ(s.unread(), c.unread);
      if (c.body_error.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.bytes);
        continue;
      }
      ASSERT_FALSE(got);
      expect_error(got.error(), c.kind, data ? c.data_error : c.body_error);
    }
  }
}

TEST(MsgWrite, BodyAndDataBlockLeaveInOneRequest) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> data;  // nullopt: write_msg_body alone
  };
  const Case cases[] = {
      {"a body", R"({"op":"stat"})", std::nullopt},
      {"a body taken as it is", "not json at all", std::nullopt},
      {"a body and its data", R"({"op":"write"})",
       std::string("\x00\x01"
                   "data\xff",
                   7)},
      {"a body and empty data", R"({"op":"read"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryStream s(io.get_executor());
    Result<void> w = c.data ? *vq::test::run_task(
                                  io, vq::msg::write_msg_body_with_data(s, c.body, bytes(*c.data)))
                            : *vq::test::run_task(io, vq::msg::write_msg_body(s, c.body));
    ASSERT_TRUE(w) << w.error().text();
    const std::string want = frame(c.body) + (c.data ? frame(*c.data) : "");
    EXPECT_EQ(s.written_text(), want);
    EXPECT_EQ(s.write_requests(), std::vector<std::size_t>{want.size()});

    // What the readers take back.
    MemoryStream r(io.get_executor(), want);
    auto body = *vq::test::run_task(io, vq::msg::read_msg_body(r, c.body.size()));
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(**body, c.body);
    if (!c.data) continue;
    auto block = *vq::test::run_task(
        io, vq::msg::read_data_block(r, c.data->size(), [](std::uint32_t) { return Error(); }));
    ASSERT_TRUE(block && *block);
    EXPECT_EQ(text(**block), *c.data);
  }
}

// ---- typed frames ------------------------------------------------------------------------

TEST_P(Framing, TaggedWriteIsOneRequest) {
  std::string pad(72, '\0');
  pad.replace(0, 4, "FJOY");
  struct Case {
    std::uint8_t kind;
    std::string payload;
  };
  const Case cases[] = {
      {vq::msg::kFrameVideo, std::string(300, '\x7f')},
      {vq::msg::kFrameControl, ""},
      {vq::msg::kFrameControl, R"({"t":"key"})"},
      {vq::msg::kFrameAudio, std::string("\x00\x01\x02", 3)},
      {vq::msg::kFrameGamepad, pad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int{c.kind} << ", " << c.payload.size());
    MemoryStream s = open_stream();
    auto payload = bytes(c.payload);
    ASSERT_TRUE(write_frame(s, c.kind, payload));
    EXPECT_EQ(s.written_text(), tagged(c.kind, c.payload));
    EXPECT_EQ(s.write_requests(), std::vector<std::size_t>{5 + c.payload.size()});
  }
}

TEST_P(Framing, TaggedRead) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<TaggedFrame> frames;  // read in order before the outcome below
    IoKind kind;                      // none: then a clean end
    std::string message;
  };
  const std::string video = tagged(0x10, "picture");
  const Case cases[] = {
      {"nothing", "", {}, IoKind::none, ""},
      {"1 header byte", video.substr(0, 1), {}, IoKind::none, ""},
      {"3 header bytes", video.substr(0, 3), {}, IoKind::none, ""},
      {"4 header bytes", video.substr(0, 4), {}, IoKind::none, ""},
      {"frame, then 4 header bytes",
       video + video.substr(0, 4),
       {{0x10, bytes("picture")}},
       IoKind::none,
       ""},
      {"empty control payload",
       tagged(0x11, "") + tagged(0x20, "x"),
       {{0x11, {}}, {0x20, bytes("x")}},
       IoKind::none,
       ""},
      {"header only", video.substr(0, 5), {}, IoKind::unexpected_eof, "early eof"},
      {"inside the payload", video.substr(0, 9), {}, IoKind::unexpected_eof, "early eof"},
      {"one above the maximum",
       "\x10" + be32(16777217) + "abc",
       {},
       IoKind::invalid_data,
       "帧太大"},
      {"largest length", "\x12" + be32(0xFFFFFFFF) + "abc", {}, IoKind::invalid_data, "帧太大"},
  };
  for (const Case& c : cases) {
    const std::vector<std::size_t> chunkings[] = {{}, {1}};
    for (const auto& chunks : chunkings) {
      SCOPED_TRACE(testing::Message() << c.name << (chunks.empty() ? "" : ", a byte at a time"));
      MemoryStream s = stream(c.input);
      s.set_read_chunks(chunks);
      for (const TaggedFrame& want : c.frames) {
        auto r = read_frame(s);
        ASSERT_TRUE(r && r->has_value()) << (r ? "no frame" : r.error().text());
        EXPECT_EQ(**r, want);
      }
      auto r = read_frame(s);
      if (c.kind == IoKind::none) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_FALSE(r->has_value());
      } else {
        ASSERT_FALSE(r);
        expect_error(r.error(), c.kind, c.message);
      }
    }
  }
}

TEST_P(Framing, TaggedSizeLimit) {
  std::vector<std::uint8_t> payload(vq::msg::kMaxTaggedPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  MemoryStream writer = open_stream();
  ASSERT_TRUE(write_frame(writer, vq::msg::kFrameVideo, payload));
  EXPECT_EQ(writer.write_requests(), std::vector<std::size_t>{5 + payload.size()});

  MemoryStream s = stream(text(writer.written()));
  auto r = read_frame(s);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->kind, vq::msg::kFrameVideo);
  EXPECT_TRUE((*r)->payload == payload);

  // One byte more is refused before any of it is read.
  const std::string rest(1000, 'p');
  MemoryStream over = stream("\x10" + be32(16777217) + rest);
  auto refused = read_frame(over);
  ASSERT_FALSE(refused);
  expect_error(refused.error(), IoKind::invalid_data, "帧太大");
  if (!buffered()) {
    EXPECT_EQ(over.unread(), rest.size());
  }
}

// A length is only the peer's word: a payload's buffer grows with the bytes that come, so a
// header claiming the largest frame, followed by little, costs little.
TEST_P(Framing, PayloadBuffersGrowWithTheData) {
  const std::string claims[] = {"\x10" + be32(16777216), be32(65536)};
  for (const std::string& claim : claims) {
    const bool tagged_frame = claim.size() == 5;
    SCOPED_TRACE(tagged_frame ? "typed frame" : "message");
    MemoryStream s = stream(claim + std::string(100, 'p'));
    if (tagged_frame) {
      auto r = read_frame(s);
      ASSERT_FALSE(r);
      expect_error(r.error(), IoKind::unexpected_eof, "early eof");
    } else {
      auto r = read_json(s);
      ASSERT_FALSE(r);
    }
    EXPECT_LE(s.largest_read(), std::size_t{16 * 1024});
  }
}

// Keys typed in a burst arrive together: the buffered reader takes them all with one read.
TEST(TaggedFrameReader, OneReadForFramesThatArrivedTogether) {
  asio::io_context io;
  const std::string input = tagged(0x01, "a") + tagged(0x01, "bc") + tagged(0x02, "");
  MemoryStream s(io.get_executor(), input);
  vq::msg::TaggedFrameReader reader;
  const TaggedFrame want[] = {{0x01, bytes("a")}, {0x01, bytes("bc")}, {0x02, {}}};
  for (const TaggedFrame& w : want) {
    auto r = vq::test::run_task(io, reader.next(s), vq::test::RunUntil::idle);
    ASSERT_TRUE(r && *r && r->value()) << (r && !*r ? r->error().text() : "no frame");
    EXPECT_EQ(*r->value(), w);
    EXPECT_EQ(s.read_calls(), 1U);
  }
}

TEST_P(Framing, TaggedStreamErrors) {
  const std::string f = tagged(0x12, "opus");
  MemoryStream s = open_stream();
  s.set_read_chunks({2});
  s.feed(f.substr(0, 3));
  s.feed_error(os_error(EINTR));
  s.feed(f.substr(3));
  s.feed_error(os_error(EINTR));
  s.feed(f.substr(0, 6));
  s.feed_error(os_error(ECONNRESET));
  auto first = read_frame(s);
  ASSERT_TRUE(first && first->has_value()) << (first ? "no frame" : first.error().text());
  EXPECT_EQ(**first, (TaggedFrame{0x12, bytes("opus")}));
  auto second = read_frame(s);
  ASSERT_FALSE(second);
  expect_error(second.error(), IoKind::connection_reset, "Connection reset by peer (os error 104)");

  MemoryStream w = open_stream();
  w.set_write_chunks({0});
  auto payload = bytes("opus");
  auto r = write_frame(w, 0x12, payload);
  ASSERT_FALSE(r);
  expect_error(r.error(), IoKind::write_zero, "write zero");
}

// ---- error mapping -----------------------------------------------------------------------

TEST(MsgIoError, KindAndText) {
  struct Case {
    error_code ec;
    IoKind kind;
    std::string message;
  };
  const Case cases[] = {
      {asio::error::eof, IoKind::unexpected_eof, "early eof"},
      {os_error(ECONNRESET), IoKind::connection_reset, "Connection reset by peer (os error 104)"},
      {make_error_code(boost::system::errc::broken_pipe), IoKind::broken_pipe,
       "Broken pipe (os error 32)"},
      {os_error(EACCES), IoKind::permission_denied, "Permission denied (os error 13)"},
      {os_error(ENOENT), IoKind::not_found, "No such file or directory (os error 2)"},
      {os_error(ETIMEDOUT), IoKind::timed_out, "Connection timed out (os error 110)"},
      {os_error(EINVAL), IoKind::invalid_input, "Invalid argument (os error 22)"},
      {os_error(ECONNREFUSED), IoKind::other, "Connection refused (os error 111)"},
      {asio::error::host_not_found, IoKind::other, "Host not found (authoritative)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.to_string());
    EXPECT_EQ(vq::msg::io_kind(c.ec), c.kind);
    expect_error(vq::msg::io_error(c.ec), c.kind, c.message);
  }
}

// ---- blocking streams without an io_context ----------------------------------------------

TEST(MsgBlocking, BufferReaderAndWriter) {
  vq::msg::BufferWriter w;
  ASSERT_TRUE(vq::msg::write_msg_sync(w, Note{"a", 1}));
  ASSERT_TRUE(vq::msg::write_tagged_frame_sync(w, vq::msg::kFrameControl, bytes("{}")));
  ASSERT_TRUE(vq::msg::write_msg_sync(w, json("end")));
  const std::vector<std::uint8_t> all = w.take();
  EXPECT_EQ(text(all), frame(R"({"text":"a","n":1})") + tagged(0x11, "{}") + frame(R"("end")"));
  EXPECT_TRUE(w.bytes().empty());

  vq::msg::BufferReader r(all);
  auto note = vq::msg::read_msg_sync<Note>(r);
  ASSERT_TRUE(note && note->has_value());
  EXPECT_EQ(**note, (Note{"a", 1}));
  auto control = vq::msg::read_tagged_frame_sync(r);
  ASSERT_TRUE(control && control->has_value());
  EXPECT_EQ(**control, (TaggedFrame{0x11, bytes("{}")}));
  auto end = vq::msg::read_msg_sync<json>(r);
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ(**end, json("end"));
  EXPECT_EQ(r.remaining(), 0u);
  auto none = vq::msg::read_msg_sync<json>(r);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const std::string cut = frame(R"({"a":1})").substr(0, 7);
  vq::msg::BufferReader short_body(cut);
  auto early = vq::msg::read_msg_sync<json>(short_body);
  ASSERT_FALSE(early);
  expect_error(early.error(), IoKind::unexpected_eof, "early eof");
}

// ---- two connected ends ------------------------------------------------------------------

TEST(MsgMemoryStream, ReaderWaitsForWriter) {
  asio::io_context io;
  auto ends = MemoryStream::connected_pair(io.get_executor());
  MemoryStream& a = ends.first;
  MemoryStream& b = ends.second;
  b.set_read_chunks({1});
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto one = co_await vq::msg::read_msg<json>(b);
        seen.push_back(one && *one ? (*one)->dump() : "?");
        auto frame = co_await vq::msg::read_tagged_frame(b);
        seen.push_back(frame && *frame ? text((*frame)->payload) : "?");
        auto two = co_await vq::msg::read_msg<json>(b);
        seen.push_back(two && *two ? (*two)->dump() : "?");
        auto end = co_await vq::msg::read_msg<json>(b);
        seen.push_back(end && !*end ? "end" : "?");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await vq::msg::write_msg(a, json(1));
        co_await vq::msg::write_tagged_frame(a, vq::msg::kFrameAudio, bytes("frame"));
        co_await vq::msg::write_msg(a, json("two"));
        a.shutdown_write();
      },
      asio::detached);
  vq::test::run_ready(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "frame", "\"two\"", "end"}));
}

TEST(MsgMemoryStream, DestroyedEndIsEndOfStream) {
  asio::io_context io;
  std::optional<MemoryStream> a;
  std::optional<MemoryStream> b;
  {
    auto ends = MemoryStream::connected_pair(io.get_executor());
    a.emplace(std::move(ends.first));
    b.emplace(std::move(ends.second));
  }
  std::optional<Result<std::optional<json>>> got;
  asio::co_spawn(io, vq::msg::read_msg<json>(*b),
                 [&](std::exception_ptr, Result<std::optional<json>> r) { got = std::move(r); });
  vq::test::run_ready(io);
  EXPECT_FALSE(got) << "the read waits while the other end lives";
  a.reset();
  vq::test::run_ready(io);
  ASSERT_TRUE(got && *got) << "the read must end cleanly";
  EXPECT_FALSE(got->value().has_value());
  auto w = vq::msg::write_msg_sync(*b, json(1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), IoKind::broken_pipe);
}

TEST(MsgMemoryStream, WaitingReadCanBeCancelled) {
  asio::io_context io;
  auto ends = MemoryStream::connected_pair(io.get_executor());
  MemoryStream& a = ends.first;
  MemoryStream& b = ends.second;
  asio::cancellation_signal cancel;
  std::optional<error_code> result;
  char buf[4];
  b.async_read_some(asio::buffer(buf),
                    asio::bind_cancellation_slot(cancel.slot(),
                                                 [&](error_code ec, std::size_t) { result = ec; }));
  vq::test::run_ready(io);
  EXPECT_FALSE(result) << "a read with nothing to take must wait";
  cancel.emit(asio::cancellation_type::terminal);
  vq::test::run_ready(io);
  EXPECT_EQ(result, error_code(asio::error::operation_aborted));

  // The stream is usable after the cancelled read.
  std::size_t n = 0;
  b.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t k) {
    result = ec;
    n = k;
  });
  error_code wec;
  a.write_some(asio::buffer("data", 4), wec);
  vq::test::run_ready(io);
  EXPECT_EQ(result, error_code());
  EXPECT_EQ(std::string(buf, n), "data");
}

}  // namespace
