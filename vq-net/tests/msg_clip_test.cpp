// Tests of the clipboard content records, the image transfer and the version stamps.
#include "vq-net/msg_clip.hpp"

#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <png.h>

#include "vq-net/msg.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace vq::msg {
namespace {

// The top of the range, used where a sum, a product or a conversion through floating point would
// give a wrong value.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Writes the high half of a byte first, two lowercase digits per byte, to match the digests
// spelled out in the ClipHash test.
std::string hex(const ClipDigest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Noise compresses badly, so the PNG spans several 64 KiB pieces.
ClipImage noise_image(std::uint64_t width, std::uint64_t height) {
  // Four bytes a pixel with no row padding. The parentheses make this a vector of that many zero
  // bytes, which the loop then overwrites.
  ClipImage image{width, height, std::vector<std::uint8_t>(width * height * 4)};
  // The fixed seed gives the same pixels on every run. Tests below rely on the resulting PNG
  // sizes, such as more than 65,536 bytes for 200×150, so another seed or formula can change their
  // piece counts.
  std::uint32_t x = 12345;
  for (auto& b : image.rgba) {
    x = x * 1103515245 + 12345;
    // The low bits of such a generator repeat after a few steps and would compress well, so the
    // byte is taken from bits 16 to 23.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return image;
}

// Encodes a noise picture with the encoder under test. ASSERT cannot be used in a function that
// returns a value, so a failure is recorded with EXPECT and an empty vector goes back to the
// caller.
std::vector<std::uint8_t> png_of(std::uint64_t width, std::uint64_t height) {
  ClipImage image = noise_image(width, height);
  Result<std::vector<std::uint8_t>> png = encode_png_rgba(width, height, image.rgba);
  EXPECT_TRUE(png) << png.error().text();
  return png ? *png : std::vector<std::uint8_t>{};
}

// A 1×1 picture whose header claims another size (its checksum fixed up): the data behind the
// header cannot fill it.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  // Starts from a valid file, so the size and its checksum are the only things changed.
  std::vector<std::uint8_t> png = png_of(1, 1);
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, ...; the checksum follows the
  // 13 bytes of IHDR data and covers the type and the data.
  for (int i = 0; i < 4; ++i) {
    // PNG integers are big-endian: 8192 is 0x2000 and becomes the bytes 0, 0, 32, 0. Width lies at
    // offsets 16 to 19 and height at 20 to 23.
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  // This is the CRC-32 that PNG uses, computed bit by bit over 4 + 13 = 17 bytes from offset 12.
  // With the old checksum left in place, a decoder could refuse the header as damaged and the
  // tests would not reach the size checks.
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 12; i < 12 + 4 + 13; ++i) {
    crc ^= png[i];
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc ^= 0xFFFFFFFF;
  // The checksum sits right behind the IHDR data, at 8 + 4 + 4 + 13 = 29.
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return png;
}

// A PNG of any layout, as other programs write them: `samples` are the raw rows (16-bit samples
// big-endian), `palette` RGB triples, `trns` the tRNS chunk's bytes.
struct PngSpec {
  // The defaults describe one 8-bit RGBA pixel, but `samples` starts empty and has to be filled to
  // suit the layout.
  int colour = PNG_COLOR_TYPE_RGBA;
  int depth = 8;
  // Height must not be zero, since write_png divides by it to find the row length.
  std::uint32_t width = 1, height = 1;
  std::vector<std::uint8_t> samples;
  // Leaving this or `trns` empty means that the chunk is not written at all.
  std::vector<std::uint8_t> palette;
  // The meaning follows the colour type. For a palette it holds one alpha byte per entry, for RGB
  // and grey it names the one transparent colour as two big-endian bytes per channel.
  std::vector<std::uint8_t> trns;
};

// Lets the table rows below leave out the palette and transparency. The vectors are taken by value
// and moved into the result, so temporaries are not copied.
PngSpec spec(int colour, int depth, std::uint32_t width, std::uint32_t height,
             std::vector<std::uint8_t> samples, std::vector<std::uint8_t> palette = {},
             std::vector<std::uint8_t> trns = {}) {
  return PngSpec{colour,         depth, width, height, std::move(samples), std::move(palette),
                 std::move(trns)};
}

// libpng hands over the file in portions and calls this for each, so it must append. The pointer
// it gets back is the `out` that write_png registered with png_set_write_fn.
void png_collect(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Builds a fixture with libpng directly instead of the encoder under test, because the decoder
// tests need palette, grey and 16-bit files. A libpng failure is recorded as a test failure and
// returns an empty vector.
std::vector<std::uint8_t> write_png(const PngSpec& spec) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(spec.height);
  // The row length comes from the data, not from depth and channels, so packed rows work too: two
  // 1-bit pixels are one byte for one row. `samples` must hold a whole number of equal rows.
  const std::size_t stride = spec.samples.size() / spec.height;
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    // libpng's row pointers are not const although writing just reads the pixels, hence the cast.
    rows[y] = const_cast<png_bytep>(spec.samples.data() + y * stride);
  }
  // No error handler was given, so a failing libpng call below does not return but jumps back to
  // this point with a nonzero value. The structs have to be released here, because the normal
  // release at the end is then skipped.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  png_set_write_fn(png, &out, png_collect, nullptr);
  // The header comes first because libpng checks later settings, such as the palette, against the
  // colour type and depth.
  png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    std::vector<png_color> colours;
    // Takes three bytes per colour; one or two left over at the end are ignored.
    for (std::size_t i = 0; i + 2 < spec.palette.size(); i += 3) {
      colours.push_back(png_color{spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
    }
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  }
  if (!spec.trns.empty()) {
    // Stays zero for a palette picture, where libpng uses the byte array instead. For RGB the
    // bytes {0, 10, 0, 20, 0, 30} become the key colour (10, 20, 30).
    png_color_16 colour{};
    if (spec.colour == PNG_COLOR_TYPE_RGB) {
      colour.red = static_cast<png_uint_16>((spec.trns[0] << 8) | spec.trns[1]);
      colour.green = static_cast<png_uint_16>((spec.trns[2] << 8) | spec.trns[3]);
      colour.blue = static_cast<png_uint_16>((spec.trns[4] << 8) | spec.trns[5]);
    } else if (spec.colour == PNG_COLOR_TYPE_GRAY) {
      colour.gray = static_cast<png_uint_16>((spec.trns[0] << 8) | spec.trns[1]);
    }
    // Both forms are passed, and libpng picks the one that fits the colour type. A shorter list
    // than the palette is allowed: {128} sets the first entry and leaves the rest opaque.
    png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), &colour);
  }
  // The order is fixed by the format: header, palette and transparency go out first, then the
  // rows, then the end chunk.
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Frames and raw bytes laid out as a peer would send them.
class Wire {
 public:
  // Uses the same message writer as a real sender, which puts the four-byte length in front of the
  // JSON. Returning *this allows a whole exchange to be written as one chain.
  Wire& frame(const ClipMsg& m) {
    Result<void> ok = write_msg_sync(out_, m);
    EXPECT_TRUE(ok);
    return *this;
  }
  // Appends data without a length in front, as picture data follows its record. The record's `len`
  // alone tells the reader where it ends, so tests can make the two disagree.
  Wire& bytes(const std::vector<std::uint8_t>& b) {
    boost::system::error_code ec;
    out_.write_some(boost::asio::buffer(b), ec);
    return *this;
  }
  std::vector<std::uint8_t> take() { return out_.take(); }

 private:
  BufferWriter out_;
};

// Runs the stream coroutines to their end on one io_context, with picture coding given to a
// separate one-thread pool. The helpers record failures themselves and fold the nested results, so
// a test body compares plain values. The stream object belongs to the test, which is how several
// messages are read from the same bytes.
class ClipStream : public ::testing::Test {
 protected:
  using Read = Result<ClipRead>;

  // Reads one message, leaving the stream for further reads.
  Read read_one(test::MemoryStream& stream, std::vector<ClipProgress>* progress = nullptr) {
    // Stays empty when the caller wants no progress, which also covers reading and writing without
    // a callback.
    ClipProgressFn fn;
    if (progress) fn = [progress](const ClipProgress& p) { progress->push_back(p); };
    std::optional<Read> got = test::run_task(io_, read_clip_body(stream, pool_.get_executor(), fn));
    EXPECT_TRUE(got) << "read_clip_body never finished";
    // An empty optional means that the task did not finish. Turning it into an error leaves
    // callers with just one kind of failure to handle.
    return got ? std::move(*got) : Read(boost::system::in_place_error, Error::msg("unfinished"));
  }

  // Writes one content to memory and returns the wire bytes. `requests` receives the size of each
  // write made to the stream, which shows how the data was split; the joined bytes cannot show
  // that.
  std::vector<std::uint8_t> write_one(const std::optional<Ver>& v, const ClipContent& content,
                                      std::vector<ClipProgress>* progress = nullptr,
                                      std::vector<std::size_t>* requests = nullptr) {
    test::MemoryStream out(io_.get_executor());
    ClipProgressFn fn;
    if (progress) fn = [progress](const ClipProgress& p) { progress->push_back(p); };
    auto done = test::run_task(io_, write_clip_body(out, v, content, pool_.get_executor(), fn));
    EXPECT_TRUE(done);
    // The outer result says whether the task finished, the inner one whether the write succeeded.
    // The inner one may be looked at only when the outer one is there.
    if (done) {
      EXPECT_TRUE(*done) << done->error().text();
    }
    if (requests) *requests = out.write_requests();
    return out.written();
  }

  // Both helpers give a bracketed text for the wrong kind of outcome, so a comparison with the
  // expected text fails and shows what came instead.
  std::string error_of(const Read& r) { return r ? std::string("(no error)") : r.error().text(); }
  std::string notice_of(const Read& r) {
    if (!r) return "(error) " + r.error().text();
    const auto* n = std::get_if<ClipNotice>(&*r);
    return n ? n->text : std::string("(a message)");
  }
  // The message read, or none with the reason in the test's output.
  std::optional<ClipReceived> message_of(const Read& r) {
    if (!r) {
      // ASSERT needs a function returning void, so the failure is added by hand and the caller
      // tests the optional.
      ADD_FAILURE() << r.error().text();
      return std::nullopt;
    }
    if (const auto* n = std::get_if<ClipNotice>(&*r)) {
      ADD_FAILURE() << n->text;
      return std::nullopt;
    }
    return std::get<ClipReceived>(*r);
  }

  boost::asio::io_context io_;
  // Declared after io_ and so destroyed before it: the pool joins its thread while the io_context
  // it may still post to exists.
  boost::asio::thread_pool pool_{1};
};

// ---- records --------------------------------------------------------------------------------

TEST(ClipMsgRecord, WritesAndReadsBack) {
  // A missing stamp leaves `v` out instead of writing null. The origin 18446744073709551615 must
  // come back exactly, which it would not do through a double.
  struct Case {
    ClipMsg msg;
    std::string json;
  } cases[] = {
      {clip_msg::Text{"hi", std::nullopt}, R"({"t":"text","text":"hi"})"},
      {clip_msg::Text{"剪贴板\n\"x\"", Ver{1700000000000, 42}},
       R"({"t":"text","text":"剪贴板\n\"x\"","v":{"t":1700000000000,"o":42}})"},
      {clip_msg::Image{1920, 1080, 53211, std::nullopt},
       R"({"t":"image","width":1920,"height":1080,"len":53211})"},
      {clip_msg::Image{1, 2, 3, Ver{4, u64_max}},
       R"({"t":"image","width":1,"height":2,"len":3,"v":{"t":4,"o":18446744073709551615}})"},
      {clip_msg::Empty{}, R"({"t":"empty"})"},
      {clip_msg::Empty{Ver{9, 0}}, R"({"t":"empty","v":{"t":9,"o":0}})"},
  };
  for (const Case& c : cases) {
    Result<std::string> json = rec::to_json(c.msg);
    // Both results are dereferenced right after their checks, so a failure ends the test instead
    // of going on.
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json);
    Result<ClipMsg> back = rec::from_json<ClipMsg>(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().text();
    EXPECT_EQ(*back, c.msg) << c.json;
  }
}

// The reader is looser than the writer: a null `v` equals none, members may come in another order,
// and unknown ones are skipped. {"o":2,"t":1} still becomes Ver{1, 2}.
TEST(ClipMsgRecord, ReadsOtherWritersForms) {
  struct Case {
    std::string json;
    ClipMsg want;
  } cases[] = {
      {R"({"t":"text","text":"a","v":null})", clip_msg::Text{"a", std::nullopt}},
      {R"({"v":{"o":2,"t":1},"text":"a","t":"text"})", clip_msg::Text{"a", Ver{1, 2}}},
      {R"({"t":"empty","v":null,"extra":[1]})", clip_msg::Empty{}},
      {R"({"len":3,"t":"image","height":2,"width":1,"name":"x.png"})",
       clip_msg::Image{1, 2, 3, std::nullopt}},
  };
  for (const Case& c : cases) {
    Result<ClipMsg> got = rec::from_json<ClipMsg>(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// Known members get no such leniency. A stamp with half its parts, a null text or a negative
// length refuses the whole record, where a null `v` would pass.
TEST(ClipMsgRecord, RefusesMalformedRecords) {
  struct Case {
    std::string json;
    std::string error_part;
  } cases[] = {
      {R"({"t":"text","text":"a","v":{"t":1}})", "missing field `o`"},
      {R"({"t":"text","text":"a","v":{"t":-1,"o":1}})", "invalid value: integer `-1`"},
      {R"({"t":"text","text":null})", "invalid type: null"},
      {R"({"t":"text"})", "missing field `text`"},
      {R"({"t":"image","width":1,"height":1})", "missing field `len`"},
      {R"({"t":"image","width":1,"height":1,"len":-5})", "invalid value: integer `-5`"},
      {R"({"t":"picture"})", "unknown variant `picture`, expected one of `text`, `image`, `empty`"},
      {R"({"text":"a"})", "missing field `t`"},
  };
  for (const Case& c : cases) {
    Result<ClipMsg> got = rec::from_json<ClipMsg>(c.json);
    ASSERT_FALSE(got) << c.json;
    // Searches for a part of the message, so text around it, such as a position, may change
    // without breaking the test.
    EXPECT_NE(got.error().text().find(c.error_part), std::string::npos)
        << c.json << " gave " << got.error().text();
  }
}

// Time decides and the origin just breaks a tie, so {2, 0} beats {1, u64_max}. A stamp is not
// newer than itself, which keeps an equal stamp from replacing the current content.
TEST(Ver, NewerByTimeThenOrigin) {
  struct Case {
    Ver a, b;
    bool a_newer;
  } cases[] = {
      {{2, 0}, {1, u64_max}, true},
      {{1, 5}, {1, 4}, true},
      {{1, 4}, {1, 5}, false},
      {{1, 4}, {1, 4}, false},
      {{u64_max, 0}, {0, u64_max}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a > c.b, c.a_newer) << c.a.t << "/" << c.a.o << " vs " << c.b.t << "/" << c.b.o;
  }
}

// ---- sizes and limits -------------------------------------------------------------------------

TEST(ClipSizes, FormatsBytesKilobytesAndMegabytes) {
  // The unit is chosen before rounding. 1048575 is still below a megabyte, so it is shown as 1024
  // KB and not 1.0 MB; 1536 is 1.5 KB and rounds to 2. Only megabytes carry a decimal.
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},    {1024, "1 KB"},
      {1536, "2 KB"},      {200000, "195 KB"},  {1048575, "1024 KB"},
      {1048576, "1.0 MB"}, {1572864, "1.5 MB"}, {268435456, "256.0 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_bytes(c.n), c.text) << c.n;
}

TEST(ClipSizes, ImageLimits) {
  // Both limits are inclusive: 67,108,864 pixels and 268,435,456 bytes pass, one byte more does
  // not. 2^32 × 2^32 wraps to 0 in 64 bits and would slip through a plain multiplication. A zero
  // side makes zero pixels and is not too large, however long the other side is.
  struct Case {
    std::uint64_t width, height, len;
    bool too_large;
  } cases[] = {
      {8192, 8192, 1000, false},  // exactly 67,108,864 pixels
      {8193, 8192, 1000, true},
      {67108864, 1, 1000, false},
      {1, 1, 268435456, false},
      {1, 1, 268435457, true},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1, true},  // product beyond 64 bits
      {u64_max, 2, 1, true},
      {0, u64_max, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clip_image_too_large(c.width, c.height, c.len), c.too_large)
        << c.width << "x" << c.height << " len " << c.len;
  }
  EXPECT_EQ(clip_image_too_large_error(8193, 8192, 1000).text(),
            "图片太大：8193×8192，1000 B（最多 67108864 像素、256.0 MB）");
}

// ---- image transfer ---------------------------------------------------------------------------

TEST_F(ClipStream, TextAndEmptyTravelInTheirRecords) {
  struct Case {
    std::optional<Ver> v;
    ClipContent content;
    std::string body;
  } cases[] = {
      {std::nullopt, ClipText{"hi"}, R"({"t":"text","text":"hi"})"},
      {Ver{5, 6}, ClipText{"a\r\nb"}, R"({"t":"text","text":"a\r\nb","v":{"t":5,"o":6}})"},
      {std::nullopt, ClipEmpty{}, R"({"t":"empty"})"},
      {Ver{7, 8}, ClipEmpty{}, R"({"t":"empty","v":{"t":7,"o":8}})"},
      // The secret flag stays on this machine.
      {std::nullopt, ClipText{"pw", true}, R"({"t":"text","text":"pw"})"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> wire = write_one(c.v, c.content);
    ASSERT_GE(wire.size(), 4u);
    // The first four bytes are the frame length; what follows must be the JSON alone.
    EXPECT_EQ(std::string(wire.begin() + 4, wire.end()), c.body);

    test::MemoryStream in(io_.get_executor(), wire);
    std::optional<ClipReceived> got = message_of(read_one(in));
    ASSERT_TRUE(got) << c.body;
    ClipContent want = c.content;
    // The flag is not sent, so the receiver cannot know it and the expected value has to be
    // cleared before comparing.
    if (auto* t = std::get_if<ClipText>(&want)) t->secret = false;
    // The last part is the hold on decoded bytes. It is null here, as read_one passes no decode
    // gate.
    EXPECT_EQ(*got, (ClipReceived{want, c.v, nullptr})) << c.body;
    // A second read meets the end of input exactly, which shows that the first one took neither
    // too little nor too much.
    EXPECT_EQ(error_of(read_one(in)), "对方关了") << "the end after the record";
  }
}

// A stamp may also come as [time, origin], but is written back as an object. The pair must be
// exactly two numbers that are not negative, so one, three or a text are refused.
TEST_F(ClipStream, StampsAlsoReadAsPairs) {
  const std::string body = R"({"t":"text","text":"a","v":[1700000000000,42]})";
  Result<ClipMsg> got = rec::from_json<ClipMsg>(body);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, ClipMsg(clip_msg::Text{"a", Ver{1700000000000, 42}}));
  EXPECT_EQ(*rec::to_json(*got), R"({"t":"text","text":"a","v":{"t":1700000000000,"o":42}})");
  for (const char* bad : {R"({"t":"empty","v":[1]})", R"({"t":"empty","v":[1,2,3]})",
                          R"({"t":"empty","v":[1,-2]})", R"({"t":"empty","v":"x"})"}) {
    EXPECT_FALSE(rec::from_json<ClipMsg>(bad)) << bad;
  }
}

TEST_F(ClipStream, ImageRoundTripInPiecesWithProgress) {
  const ClipImage image = noise_image(200, 150);  // 120,000 RGBA bytes
  std::vector<ClipProgress> sent;
  std::vector<std::size_t> requests;
  // The size of each write is collected along with the progress, so that the two lists can be
  // matched entry by entry.
  std::vector<std::uint8_t> wire = write_one(Ver{11, 12}, image, &sent, &requests);

  // The record, then the PNG in pieces of at most 64 KiB, each in one write.
  ASSERT_GE(sent.size(), 3u);
  const std::uint64_t len = sent.back().total;
  EXPECT_GT(len, 65536u);
  // Progress is reported once per write: the first entry belongs to the record with nothing done
  // yet, the others to one piece of the PNG each.
  ASSERT_EQ(requests.size(), sent.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].width, 200u);
    EXPECT_EQ(sent[i].height, 150u);
    EXPECT_EQ(sent[i].total, len);
    if (i == 0) {
      EXPECT_EQ(sent[i].done, 0u);
      // The record's own bytes are not part of `len`, so the first write stays out of the sum.
      continue;
    }
    EXPECT_LE(requests[i], 65536u);
    sum += requests[i];
    EXPECT_EQ(sent[i].done, sum);
  }
  EXPECT_EQ(sum, len);
  EXPECT_EQ(wire.size(), requests[0] + len);

  // The PNG itself is 8-bit RGBA: colour type 6, bit depth 8.
  const std::size_t png_at = requests[0];
  // The last byte looked at is offset 25, so at least 26 bytes of PNG must be there. The depth is
  // at 24 because 8 of signature, 8 of chunk head and 8 of width and height come before it.
  ASSERT_GT(wire.size(), png_at + 26);
  EXPECT_EQ(wire[png_at + 1], 'P');
  EXPECT_EQ(wire[png_at + 24], 8);
  EXPECT_EQ(wire[png_at + 25], 6);

  test::MemoryStream in(io_.get_executor(), wire);
  // At most 1000 bytes arrive per read, so the reader has to gather a piece from many reads. The
  // equal progress lists below show that it reports by piece and not by read.
  in.set_read_chunks({1000});
  std::vector<ClipProgress> received;
  std::optional<ClipReceived> got = message_of(read_one(in, &received));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ClipReceived{image, Ver{11, 12}, nullptr}));
  EXPECT_EQ(received, sent) << "both sides see the same pieces";
}

TEST_F(ClipStream, TooLargeImageIsDrainedWithProgressAndTheNextFrameStillReads) {
  // The content is not a PNG, which does not matter: the record alone, one column over the pixel
  // limit, decides that the picture is not decoded. Its bytes must still be consumed, or the next
  // frame's length would be read from the junk.
  const std::vector<std::uint8_t> junk(200000, 0x5A);
  std::vector<std::uint8_t> wire = Wire()
                                       .frame(clip_msg::Image{8193, 8192, junk.size(), Ver{1, 1}})
                                       .bytes(junk)
                                       .frame(clip_msg::Text{"next", std::nullopt})
                                       .take();
  test::MemoryStream in(io_.get_executor(), wire);
  std::vector<ClipProgress> progress;
  EXPECT_EQ(notice_of(read_one(in, &progress)),
            "图片太大：8193×8192，195 KB（最多 67108864 像素、256.0 MB）");
  // 200,000 bytes are three pieces of 65,536 and a rest of 3,392. With the report at zero that
  // makes five.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress.front(), (ClipProgress{8193, 8192, 0, 200000}));
  EXPECT_EQ(progress.back(), (ClipProgress{8193, 8192, 200000, 200000}));

  std::optional<ClipReceived> next = message_of(read_one(in));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (ClipReceived{ClipText{"next"}, std::nullopt, nullptr}));
}

// Pictures decoded under a gate hold their bytes until the last holder lets go; one past the
// budget is drained as a notice and the stream reads on.
TEST_F(ClipStream, GatedDecodesHoldTheirBytesAndOnePastTheBudgetIsANotice) {
  // A decoded picture of this size takes 1,024 bytes, so the budget of 2 * one below is full after
  // two.
  constexpr std::uint64_t one = 16 * 16 * 4;
  auto gate = std::make_shared<ClipDecodeGate>(ClipDecodeGate::Limits{1, 2, 2 * one});
  const std::vector<std::uint8_t> png = png_of(16, 16);
  std::vector<std::uint8_t> wire;
  // Three equal pictures and a text go on one stream. The third picture is the one to be turned
  // away, and the text shows that its data was passed over.
  for (int i = 0; i < 3; ++i) {
    Wire w;
    w.frame(clip_msg::Image{16, 16, png.size(), std::nullopt}).bytes(png);
    std::vector<std::uint8_t> part = w.take();
    wire.insert(wire.end(), part.begin(), part.end());
  }
  Wire tail;
  tail.frame(clip_msg::Text{"next", std::nullopt});
  std::vector<std::uint8_t> last = tail.take();
  wire.insert(wire.end(), last.begin(), last.end());
  test::MemoryStream in(io_.get_executor(), wire);
  // Reads from the shared stream under the gate. Each read finishes before the next begins, so the
  // limits on simultaneous decodes are not reached and the byte budget alone can refuse.
  auto read_gated = [&](const std::string& sender) {
    std::optional<Read> got = test::run_task(
        io_, read_clip_body(in, pool_.get_executor(), {}, ClipDecodeLimit{gate, sender}));
    EXPECT_TRUE(got);
    return got ? std::move(*got) : Read(boost::system::in_place_error, Error::msg("unfinished"));
  };

  std::optional<ClipReceived> first = message_of(read_gated("a"));
  std::optional<ClipReceived> second = message_of(read_gated("a"));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->hold && second->hold);
  // Two finished pictures still count, because `first` and `second` carry their holds.
  EXPECT_EQ(gate->held_bytes(), 2 * one);
  // The sender is new and nothing is being decoded, so the refusal comes from the held bytes,
  // which are counted over all senders.
  EXPECT_EQ(notice_of(read_gated("b")),
            "图片 16×16 没收：本机手上解开的剪贴板图片已有 2 KB（最多 2 KB），过一会再发");
  std::optional<ClipReceived> next = message_of(read_gated("b"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->content, ClipContent(ClipText{"next"}));

  // A copy of the content does not keep the bytes; the holders do.
  ClipContent copy = first->content;
  // Dropping the message releases its 1,024 bytes even though `copy` still has the pixels. To keep
  // a picture counted, its hold must be kept, not its content.
  first.reset();
  EXPECT_EQ(gate->held_bytes(), one);
  second.reset();
  EXPECT_EQ(gate->held_bytes(), 0u);
}

// Decodes in progress: one per sender and two in all; a finished decode frees its place at once,
// its bytes only when its ticket goes.
TEST(ClipDecodeGate, OneDecodePerSenderAndTwoInAll) {
  // Uses the gate's default limits. The third argument pair is the picture's size, from which the
  // bytes to hold are reckoned: 100 × 100 × 4 = 40,000.
  ClipDecodeGate gate;
  const std::string busy =
      "图片 100×100 没收：本机正忙着解别的剪贴板图片（每个对方一次一张，一共 2 张），过一会再发";
  Result<std::shared_ptr<ClipDecodeTicket>> a1 = gate.try_start("a", 100, 100);
  ASSERT_TRUE(a1);
  // The first ticket is still decoding, so the same sender is refused although a second place is
  // free.
  Result<std::shared_ptr<ClipDecodeTicket>> a2 = gate.try_start("a", 100, 100);
  ASSERT_FALSE(a2);
  EXPECT_EQ(a2.error().text(), busy);
  Result<std::shared_ptr<ClipDecodeTicket>> b1 = gate.try_start("b", 100, 100);
  ASSERT_TRUE(b1);
  // This sender has nothing running, but a and b fill both places. The message is the same as for
  // a2, as it names both limits.
  Result<std::shared_ptr<ClipDecodeTicket>> c1 = gate.try_start("c", 100, 100);
  ASSERT_FALSE(c1) << "a third decode in all";
  EXPECT_EQ(c1.error().text(), busy);

  (*a1)->decoded();
  (*a1)->decoded();  // once only
  // The ticket returned here is a temporary and dies at the end of the statement, giving back its
  // place and its bytes. That is why the next line counts two pictures and not three.
  EXPECT_TRUE(gate.try_start("c", 100, 100)) << "a's finished decode left room";
  EXPECT_EQ(gate.held_bytes(), 2u * 40000u) << "the ticket of c went at once";
  // After decoded() the sender's place is free again, while a1 goes on counting towards the held
  // bytes. From here on a1, a3 and b1 hold bytes, and a3 and b1 are decoding.
  Result<std::shared_ptr<ClipDecodeTicket>> a3 = gate.try_start("a", 100, 100);
  ASSERT_TRUE(a3) << "a may decode again while its first picture is still held";
  EXPECT_FALSE(gate.try_start("c", 100, 100)) << "a and b decode";
  a1->reset();
  // a3 and b1 go without a call to decoded(), so dropping a ticket must be enough to return
  // everything.
  a3->reset();
  b1->reset();
  EXPECT_EQ(gate.held_bytes(), 0u);
  // 8192 × 8192 × 4 is 268,435,456 bytes. The budget must admit that once nothing else is held, or
  // a picture within the size limits could not be received at all.
  EXPECT_TRUE(gate.try_start("a", 8192, 8192)) << "the largest picture fits the budget alone";
}

TEST_F(ClipStream, StreamErrorsEndTheStream) {
  struct Case {
    // In contrast to notices, these leave no known place for the next frame. The length is four
    // big-endian bytes, so {0, 1, 0, 1} asks for 65,537. An end within those four bytes reads the
    // same as an end before them.
    std::vector<std::uint8_t> wire;
    std::string text;
  } cases[] = {
      // Only the record of a too-large picture arrives: the drain is cut.
      {Wire().frame(clip_msg::Image{1, 1, 268435457, std::nullopt}).take(),
       "图片 1×1 只收到 0 B / 256.0 MB 就断了（early eof）"},
      {{0, 1, 0, 1}, "消息太大：65537 字节"},
      {{0, 0, 0, 2, '{', '}'}, "missing field `t`"},
      {{}, "对方关了"},
      {{0, 0}, "对方关了"},
  };
  for (const Case& c : cases) {
    test::MemoryStream in(io_.get_executor(), c.wire);
    const std::string error = error_of(read_one(in));
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
  }
}

TEST_F(ClipStream, UndecodableOrMismatchedImagesAreNotices) {
  const std::vector<std::uint8_t> png100 = png_of(100, 100);
  const std::vector<std::uint8_t> png1 = png_of(1, 1);
  const std::vector<std::uint8_t> not_png{'n', 'o', 't', ' ', 'p', 'n', 'g'};
  // The header is valid and claims 268,435,456 bytes of pixels, but the data behind it is that of
  // one pixel.
  const std::vector<std::uint8_t> png_huge = png_claiming(8192, 8192);
  const std::vector<std::uint8_t> none;
  struct Case {
    std::uint64_t width, height;
    // Points at the vectors above, which therefore have to outlive the table.
    const std::vector<std::uint8_t>* data;
    std::string notice_prefix;
  } cases[] = {
      {100, 101, &png100, "图片尺寸对不上：说是 100×101，解出来 40000 字节"},
      // 8192 x 8192 passes the limits: the data is read and decoded.
      {8192, 8192, &png1, "图片尺寸对不上：说是 8192×8192，解出来 4 字节"},
      {2, 2, &not_png, "图片解不开："},
      {2, 2, &none, "图片解不开："},
      // A header of another size is refused as such before its pixels are read.
      {1, 1, &png_huge, "图片尺寸对不上：说是 1×1，解出来 268435456 字节"},
  };
  for (const Case& c : cases) {
    // The data's true length goes into each record, so the reader can take it off the stream whole
    // before judging it. That is what makes these cases notices and lets the empty record behind
    // them be read.
    std::vector<std::uint8_t> wire =
        Wire()
            .frame(clip_msg::Image{c.width, c.height, c.data->size(), std::nullopt})
            .bytes(*c.data)
            .frame(clip_msg::Empty{})
            .take();
    test::MemoryStream in(io_.get_executor(), wire);
    const std::string notice = notice_of(read_one(in));
    // Compares the beginning only, since the reason after "图片解不开：" comes from the decoder.
    EXPECT_EQ(notice.substr(0, c.notice_prefix.size()), c.notice_prefix) << notice;
    std::optional<ClipReceived> next = message_of(read_one(in));
    ASSERT_TRUE(next) << "the stream stays in step after " << c.notice_prefix;
    EXPECT_EQ(next->content, ClipContent(ClipEmpty{}));
  }
}

TEST_F(ClipStream, StreamEndingInsideTheDataCountsWholePieces) {
  // One whole piece of 65,536 and 4,464 bytes of the next. The reader counts finished pieces, so
  // the error says 64 KB and not 68; the announced 100,000 bytes round to 98 KB.
  const std::vector<std::uint8_t> part(70000, 1);
  struct Case {
    std::uint64_t len;
    std::optional<boost::system::error_code> error;  // none: the stream just ends
    std::string text;
  } cases[] = {
      {100000, std::nullopt, "图片 2×2 只收到 64 KB / 98 KB 就断了（early eof）"},
      {100000, boost::asio::error::connection_reset, "图片 2×2 只收到 64 KB / 98 KB 就断了（"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> wire =
        Wire().frame(clip_msg::Image{2, 2, c.len, std::nullopt}).bytes(part).take();
    test::MemoryStream in(io_.get_executor());
    in.feed(wire);
    // Queued behind the data, so the bytes are delivered first and the failure strikes in the
    // middle of the second piece.
    if (c.error) in.feed_error(*c.error);
    in.end_input();
    std::vector<ClipProgress> progress;
    const std::string error = error_of(read_one(in, &progress));
    // The reset case is compared up to the bracket, because the system's own error text follows
    // there.
    EXPECT_EQ(error.substr(0, c.text.size()), c.text) << error;
    // Progress at the record and after the one whole piece that arrived.
    EXPECT_EQ(progress, (std::vector<ClipProgress>{{2, 2, 0, c.len}, {2, 2, 65536, c.len}}));
  }
}

// read_clip is for callers that want a single content: what read_clip_body would return as a
// notice comes out as an error with the same text. The three bytes match `len` but are no PNG.
TEST_F(ClipStream, ReadClipTurnsNoticesIntoErrors) {
  std::vector<std::uint8_t> wire =
      Wire().frame(clip_msg::Image{2, 2, 3, std::nullopt}).bytes({1, 2, 3}).take();
  test::MemoryStream in(io_.get_executor(), wire);
  auto got = test::run_task(io_, read_clip(in, pool_.get_executor()));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // rfind with position 0 tests just the beginning of the text.
  EXPECT_EQ(got->error().text().rfind("图片解不开：", 0), 0u) << got->error().text();
}

// The value must be digits to its end, with at most a plus in front. Anything else, spaces
// included, gives 0, and so does a number beyond 64 bits: 2^64 is not cut down to the maximum. A
// null pointer stands for an unset variable.
TEST(ClipPacing, ValueRule) {
  struct Case {
    const char* value;
    std::uint64_t bps;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"0", 0},
      {"65536", 65536},
      {"+7", 7},
      {" 7", 0},
      {"7 ", 0},
      {"-7", 0},
      {"7x", 0},
      {"18446744073709551615", u64_max},
      {"18446744073709551616", 0},
      {"+", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_clip_bps(c.value), c.bps) << (c.value ? c.value : "(unset)");
  }
}

// Run by its own test entry with TOLVA_TEST_CLIP_BPS=65536: two pieces, a second after each.
TEST_F(ClipStream, PacedWriteSleepsAfterEveryPiece) {
  // The sleeping write would slow down the ordinary run, so the test skips itself unless the rate
  // is the one its times are reckoned for.
  if (clip_test_bps() != 65536) GTEST_SKIP() << "TOLVA_TEST_CLIP_BPS is not 65536";
  ClipImage image = noise_image(200, 170);  // a little more than 131,072 bytes of PNG
  std::vector<ClipProgress> sent;
  const auto start = std::chrono::steady_clock::now();
  write_one(std::nullopt, image, &sent);
  const auto took = std::chrono::steady_clock::now() - start;
  // Holds while the PNG is longer than 131,072 and at most 196,608 bytes, so it depends on
  // noise_image and the 200×170 size above.
  ASSERT_EQ(sent.size(), 4u);  // 0, two whole pieces and the rest
  // The sleeps alone guarantee the lower bound.
  EXPECT_GE(took, std::chrono::seconds(2));
}

TEST(ClipPng, EncodeRefusesPixelsThatDoNotMatchTheSize) {
  // 2 × 2 pixels need 16 bytes, so 15 is one short. For 0 × 0 an empty buffer would match the
  // product, yet a picture without pixels is refused as well.
  const std::vector<std::uint8_t> rgba(15, 0);
  EXPECT_FALSE(encode_png_rgba(2, 2, rgba));
  EXPECT_FALSE(encode_png_rgba(0, 0, {}));
  // The smallest picture accepted, a single transparent black pixel, comes back byte for byte.
  Result<std::vector<std::uint8_t>> tiny = encode_png_rgba(1, 1, std::vector<std::uint8_t>(4));
  ASSERT_TRUE(tiny);
  Result<std::vector<std::uint8_t>> back = decode_clip_png(*tiny, 1, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::uint8_t>(4));
}

// Pixels (r, g, b) = (10, 20, 30) and (40, 50, 60) in each layout.
TEST(ClipPng, RecordDecoderTakesOnlyRgbaAfterExpansion) {
  // The decoder for received pictures expands palettes and transparency, then demands four 8-bit
  // channels. RGB with a key colour passes: the matching pixel gets alpha 00 and the other ff. The
  // same pixels without tRNS stay three channels and are refused, and grey with tRNS ends up as
  // two.
  struct Case {
    const char* name;
    PngSpec spec;
    std::string result;  // the pixels in hex, or the error
  } cases[] = {
      {"rgba", spec(PNG_COLOR_TYPE_RGBA, 8, 2, 1, {10, 20, 30, 40, 40, 50, 60, 255}),
       "0a141e2828323cff"},
      {"rgb + tRNS",
       spec(PNG_COLOR_TYPE_RGB, 8, 2, 1, {10, 20, 30, 40, 50, 60}, {}, {0, 10, 0, 20, 0, 30}),
       "0a141e0028323cff"},
      {"palette + tRNS",
       spec(PNG_COLOR_TYPE_PALETTE, 8, 2, 1, {0, 1}, {10, 20, 30, 40, 50, 60}, {128}),
       "0a141e8028323cff"},
      {"rgb", spec(PNG_COLOR_TYPE_RGB, 8, 2, 1, {10, 20, 30, 40, 50, 60}),
       "图片解不开：剪贴板图片不是 RGBA（Rgb）"},
      {"palette", spec(PNG_COLOR_TYPE_PALETTE, 8, 2, 1, {0, 1}, {10, 20, 30, 40, 50, 60}),
       "图片解不开：剪贴板图片不是 RGBA（Rgb）"},
      {"grey", spec(PNG_COLOR_TYPE_GRAY, 8, 2, 1, {10, 40}),
       "图片解不开：剪贴板图片不是 RGBA（Grayscale）"},
      {"grey 16", spec(PNG_COLOR_TYPE_GRAY, 16, 1, 1, {0x40, 0x0B}),
       "图片解不开：剪贴板图片不是 RGBA（Grayscale）"},
      {"grey + tRNS", spec(PNG_COLOR_TYPE_GRAY, 8, 2, 1, {10, 40}, {}, {0, 10}),
       "图片解不开：剪贴板图片不是 RGBA（GrayscaleAlpha）"},
      {"grey alpha", spec(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 1, {10, 1, 40, 2}),
       "图片解不开：剪贴板图片不是 RGBA（GrayscaleAlpha）"},
      // 16-bit samples are kept, so the output is twice the size an image record allows.
      {"rgba 16", spec(PNG_COLOR_TYPE_RGBA, 16, 2, 1, std::vector<std::uint8_t>(16, 7)),
       "图片尺寸对不上：说是 2×1，解出来 16 字节"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> png = write_png(c.spec);
    Result<std::vector<std::uint8_t>> got = decode_clip_png(png, c.spec.width, c.spec.height);
    std::string result;
    if (got) {
      static constexpr char digits[] = "0123456789abcdef";
      // Pixels become hex so that one string column can hold either a result or an error.
      for (std::uint8_t b : *got) result += std::string{digits[b >> 4], digits[b & 15]};
    } else {
      result = got.error().text();
    }
    EXPECT_EQ(result, c.result) << c.name;
  }
}

// The other decoder takes what the one above refuses. Grey is copied into three channels, missing
// alpha becomes 255, and 16-bit samples shrink to 8: 0x400B gives 64. In the 1-bit row, 0x80 is a
// set bit and then a clear one, so white and then black.
TEST(ClipPng, AnyLayoutWidensToEightBitRgba) {
  struct Case {
    const char* name;
    PngSpec spec;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {"grey 16", spec(PNG_COLOR_TYPE_GRAY, 16, 1, 1, {0x40, 0x0B}), {64, 64, 64, 255}},
      {"grey", spec(PNG_COLOR_TYPE_GRAY, 8, 2, 1, {10, 40}), {10, 10, 10, 255, 40, 40, 40, 255}},
      {"grey alpha", spec(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 1, 1, {10, 7}), {10, 10, 10, 7}},
      {"rgb", spec(PNG_COLOR_TYPE_RGB, 8, 1, 1, {10, 20, 30}), {10, 20, 30, 255}},
      {"rgba 16",
       spec(PNG_COLOR_TYPE_RGBA, 16, 1, 1, {0x12, 0, 0x34, 0, 0x56, 0, 0xFF, 0xFF}),
       {0x12, 0x34, 0x56, 0xFF}},
      {"palette", spec(PNG_COLOR_TYPE_PALETTE, 8, 1, 1, {0}, {1, 2, 3}), {1, 2, 3, 255}},
      {"grey 1-bit",
       spec(PNG_COLOR_TYPE_GRAY, 1, 2, 1, {0x80}),
       {255, 255, 255, 255, 0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    Result<ClipImage> got = decode_png_rgba(write_png(c.spec));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->width, c.spec.width) << c.name;
    EXPECT_EQ(got->rgba, c.rgba) << c.name;
  }
  EXPECT_FALSE(decode_png_rgba(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(ClipPng, LoadsOnlyWholeFilesOfSaneSize) {
  // The process number keeps test processes running at the same time out of each other's folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("clip_png_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed to the loader.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return dir / name;
  };
  std::vector<std::uint8_t> good = write_png(spec(PNG_COLOR_TYPE_RGB, 8, 1, 1, {1, 2, 3}));
  std::vector<std::uint8_t> zero_width = good;
  // Clears the four width bytes and leaves the rest of the good file as it is.
  zero_width[16] = zero_width[17] = zero_width[18] = zero_width[19] = 0;
  std::optional<ClipImage> loaded = load_clip_png(put("good.png", good));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (ClipImage{1, 1, {1, 2, 3, 255}}));
  EXPECT_FALSE(load_clip_png(dir / "missing.png"));
  // Cut at 32 bytes, the file ends inside the header's checksum, which takes offsets 29 to 32.
  EXPECT_FALSE(
      load_clip_png(put("short.png", std::vector<std::uint8_t>(good.begin(), good.begin() + 32))));
  EXPECT_FALSE(load_clip_png(put("zero.png", zero_width)));
  // One column more than the pixel limit, the same bound that received pictures have.
  EXPECT_FALSE(load_clip_png(put("huge.png", png_claiming(8193, 8192))));
  std::filesystem::remove_all(dir);
}

TEST(ClipText, LineEndsAndImagePaths) {
  // An existing \r\n must not grow to \r\r\n, so the mixed text "x\r\ny\nz" gets just one new \r.
  // A \r without \n is no line end here and stays in both directions.
  struct Crlf {
    std::string in, crlf, lf;
  } crlf_cases[] = {
      {"a\nb", "a\r\nb", "a\nb"},
      {"a\r\nb", "a\r\nb", "a\nb"},
      {"x\r\ny\nz", "x\r\ny\r\nz", "x\ny\nz"},
      {"end\n", "end\r\n", "end\n"},
      {"lone\rcr", "lone\rcr", "lone\rcr"},
      {"", "", ""},
  };
  for (const Crlf& c : crlf_cases) {
    EXPECT_EQ(text_to_crlf(c.in), c.crlf) << c.in;
    EXPECT_EQ(text_to_lf(c.in), c.lf) << c.in;
  }
  // A match needs an absolute path with forward slashes, a folder named exactly tolva, 13 digits
  // and 8 hex digits in either case. One digit fewer, one character more or a g among the hex
  // digits makes it an ordinary text.
  struct Path {
    std::string text;
    bool ours;
  } path_cases[] = {
      {"/tmp/tolva/clip/clip-1700000000000-0a1b2c3d.png", true},
      {"/home/u/.cache/tolva/clip/clip-1700000000000-0A1B2C3D.png", true},
      {"/tmp/tolva/clip/clip-170000000000-0a1b2c3d.png", false},  // 12 digits
      {"/tmp/tolva/clip/clip-1700000000000-0a1b2c3d9.png", false},
      {"\\tmp\\tolva\\clip\\clip-1700000000000-0a1b2c3d.png", false},
      {"tmp/tolva/clip/clip-1700000000000-0a1b2c3d.png", false},
      {"/tmp/xtolva/clip/clip-1700000000000-0a1b2c3d.png", false},
      {"/tmp/tolva/clip/clip-1700000000000-0a1b2c3g.png", false},
  };
  for (const Path& c : path_cases) {
    EXPECT_EQ(is_clip_temp_png(c.text), c.ours) << c.text;
    // The two functions must agree on texts: what looks like a temporary picture path of this
    // program is refused as content from elsewhere, since it would name a file on another machine.
    EXPECT_EQ(clip_refuse_foreign_path(ClipText{c.text}), c.ours) << c.text;
  }
  // The rule concerns texts alone, so a picture is not refused by it.
  EXPECT_FALSE(clip_refuse_foreign_path(ClipImage{1, 1, {0, 0, 0, 0}}));
}

// ---- version stamps ---------------------------------------------------------------------------

TEST(ClipHash, CoversKindSizeAndBytes) {
  // The digests are written out so that a change in what goes into the hash, or in which order,
  // shows up here even if hashing stays consistent with itself.
  EXPECT_EQ(hex(clip_content_hash(ClipText{"abc"})),
            "6e39423730d9bd69db0e5c936ab50b35ead067c0c7db9a26292e5340c62f8f4f");
  EXPECT_EQ(hex(clip_content_hash(ClipImage{1, 1, {1, 2, 3, 4}})),
            "24ec67a413fec5f55db551fb73d6ce4dff3729e541c9347346a1daad60aa18c2");
  // Empty content has no identity, so the general form returns an optional; the next line checks
  // that it agrees with the text form otherwise.
  EXPECT_EQ(clip_content_hash(ClipContent(ClipEmpty{})), std::nullopt);
  EXPECT_EQ(clip_content_hash(ClipContent(ClipText{"abc"})), clip_content_hash(ClipText{"abc"}));
  // Same bytes, other shape: another identity.
  EXPECT_NE(clip_content_hash(ClipImage{2, 1, std::vector<std::uint8_t>(8)}),
            clip_content_hash(ClipImage{1, 2, std::vector<std::uint8_t>(8)}));
}

ClipDigest digest_of(const char* text) { return clip_content_hash(ClipText{text}); }

// A fixed origin makes the expected stamps predictable, where make_clip_version_state would draw
// its own.
ClipVersionState state_with_origin(std::uint64_t origin) {
  ClipVersionState s;
  s.own_origin = origin;
  return s;
}

// A new content gets the clock or one more than the highest time seen, whichever is greater. Thus
// b in the same millisecond gets ms + 1, and a, no longer current and with the clock set back,
// gets ms + 2. Stamping the current content again returns its old stamp whatever the clock says.
TEST(ClipVersions, LocalStampsStrictlyIncreaseAndSameContentKeepsItsStamp) {
  ClipVersionState s = state_with_origin(42);
  const std::uint64_t ms = 1700000000000;
  EXPECT_EQ(clip_version_stamp(s, digest_of("a"), ms), (Ver{ms, 42}));
  // Within the same millisecond.
  EXPECT_EQ(clip_version_stamp(s, digest_of("b"), ms), (Ver{ms + 1, 42}));
  EXPECT_EQ(clip_version_stamp(s, digest_of("b"), ms + 50), (Ver{ms + 1, 42}));
  // The clock stepped back.
  EXPECT_EQ(clip_version_stamp(s, digest_of("a"), ms - 5000), (Ver{ms + 2, 42}));
  EXPECT_EQ(clip_version_stamp(s, digest_of("c"), ms + 100), (Ver{ms + 100, 42}));

  // One more than the top would wrap to 0 and make new content older than everything. The time
  // stays at the top instead, so d and e share a stamp.
  s.highest_seen = u64_max;
  EXPECT_EQ(clip_version_stamp(s, digest_of("d"), ms), (Ver{u64_max, 42})) << "saturates";
  EXPECT_EQ(clip_version_stamp(s, digest_of("e"), ms), (Ver{u64_max, 42}));
}

TEST(ClipVersions, JudgesReceivedContents) {
  // Serves as the arrival time and lies above the current stamp, so the stampless row shows it
  // unchanged, with origin 0.
  const std::uint64_t floor = 5000;
  // Content is compared before age: "cur" with the older stamp {50, 9} is `same`, not `older`.
  // Other content has to be strictly newer, so an equal stamp loses. An accepted content leaves
  // the state alone, and just a newer stamp on the same content raises the current one.
  struct Case {
    const char* name;
    bool known;
    Ver current;           // stamp of the current content "cur"
    const char* incoming;  // its text
    std::optional<Ver> v;
    ClipVerdict want;
    Ver current_after;
  } cases[] = {
      {"nothing current", false, {}, "x", Ver{3, 1}, {ClipVerdictKind::accept, {3, 1}}, {}},
      {"newer time",
       true,
       {100, 7},
       "x",
       Ver{101, 0},
       {ClipVerdictKind::accept, {101, 0}},
       {100, 7}},
      {"equal time, greater origin wins",
       true,
       {100, 7},
       "x",
       Ver{100, 8},
       {ClipVerdictKind::accept, {100, 8}},
       {100, 7}},
      {"equal time, smaller origin",
       true,
       {100, 7},
       "x",
       Ver{100, 6},
       {ClipVerdictKind::older, {100, 6}},
       {100, 7}},
      {"equal stamp, other content",
       true,
       {100, 7},
       "x",
       Ver{100, 7},
       {ClipVerdictKind::older, {100, 7}},
       {100, 7}},
      {"same content, older stamp",
       true,
       {100, 7},
       "cur",
       Ver{50, 9},
       {ClipVerdictKind::same, {50, 9}},
       {100, 7}},
      {"same content, newer stamp raises it",
       true,
       {100, 7},
       "cur",
       Ver{100, 9},
       {ClipVerdictKind::same, {100, 9}},
       {100, 9}},
      {"no stamp: made on arrival",
       true,
       {100, 7},
       "x",
       std::nullopt,
       {ClipVerdictKind::accept, {floor, 0}},
       {100, 7}},
      {"no stamp, same content",
       true,
       {100, 7},
       "cur",
       std::nullopt,
       {ClipVerdictKind::same, {100, 7}},
       {100, 7}},
  };
  for (const Case& c : cases) {
    ClipVersionState s = state_with_origin(77);
    // Without this the state knows no current content, and the first row is accepted with nothing
    // to compare it to.
    if (c.known) clip_version_record(s, digest_of("cur"), c.current);
    // Set by hand to the current stamp's time, so the expected stamps follow from the row alone.
    s.highest_seen = c.current.t;
    const ClipVerdict got = clip_version_accept(s, digest_of(c.incoming), c.v, floor);
    EXPECT_EQ(got.kind, c.want.kind) << c.name;
    EXPECT_EQ(got.stamp, c.want.stamp) << c.name;
    // An accepted stamp must not show up here yet: recording it is the caller's step once the
    // content has been taken over.
    EXPECT_EQ((Ver{s.version, s.origin}), c.current_after) << c.name;
    EXPECT_EQ(s.known, c.known) << c.name << ": judging records nothing new";
    if (c.known) {
      EXPECT_EQ(s.hash, digest_of("cur")) << c.name;
    }
  }
}

TEST(ClipVersions, ReceivedTimesRaiseTheNextLocalStamp) {
  ClipVersionState s = state_with_origin(1);
  const ClipVerdict v = clip_version_accept(s, digest_of("far"), Ver{9000000000000, 5}, 1000);
  ASSERT_EQ(v.kind, ClipVerdictKind::accept);
  // clip_version_accept has only judged; this makes the content the current one.
  clip_version_record(s, digest_of("far"), v.stamp);
  // The sender's clock is far ahead of the local 1000. The local copy still gets one millisecond
  // more than the received stamp, or the other side would take newer content for older.
  EXPECT_EQ(clip_version_stamp(s, digest_of("mine"), 1000), (Ver{9000000000001, 1}));
  // A stampless arrival is stamped above everything seen, with origin 0.
  const ClipVerdict w = clip_version_accept(s, digest_of("plain"), std::nullopt, 1000);
  EXPECT_EQ(w.kind, ClipVerdictKind::accept);
  // The local stamp one step before has raised the highest time to 9000000000001, so the arrival
  // gets the next one.
  EXPECT_EQ(w.stamp, (Ver{9000000000002, 0}));
}

TEST(ClipVersions, FreshStatesDrawTheirOwnOrigin) {
  const ClipVersionState a = make_clip_version_state();
  const ClipVersionState b = make_clip_version_state();
  EXPECT_FALSE(a.known);
  EXPECT_EQ(a.highest_seen, 0u);
  // Two machines that stamp in the same millisecond are told apart by origin, so fresh states must
  // not share one.
  EXPECT_NE(a.own_origin, b.own_origin);
  // A clock that counted seconds would be a thousand times too small to pass this.
  EXPECT_GT(now_ms(), 1600000000000u);
}

TEST(ClipVersions, ReplyStampsRenewVersionZeroAndOpeningStampsChangeNothing) {
  const ClipDigest a = clip_content_hash(ClipText{"a"});
  const ClipDigest b = clip_content_hash(ClipText{"b"});
  ClipVersionState s = make_clip_version_state();
  s.own_origin = 9;
  // A content found on the clipboard at a stream's start, never announced.
  clip_version_record(s, a, Ver{0, 0});
  EXPECT_EQ(clip_version_stamp(s, a, 100), (Ver{0, 0})) << "kept by the local stamp";
  // This is where the two kinds of stamp part: clip_version_stamp keeps {0, 0} for known content,
  // while a reply must carry a real one. Once renewed, the time 500 no longer changes it.
  EXPECT_EQ(clip_reply_stamp(s, a, 100), (Ver{100, 9})) << "renewed by the reply";
  EXPECT_EQ(clip_reply_stamp(s, a, 500), (Ver{100, 9})) << "then kept";
  // New content follows the usual rule: the clock says 50, but 100 was already given out, so it
  // becomes 101.
  EXPECT_EQ(clip_reply_stamp(s, b, 50), (Ver{101, 9}));

  clip_version_seen(s, 90);
  EXPECT_EQ(s.highest_seen, 101u) << "seen never lowers";
  clip_version_seen(s, 400);
  EXPECT_EQ(s.highest_seen, 400u);
  const ClipVersionState before = s;
  // Gives the greater of the clock and the highest time seen, without adding one: 400 at 300, and
  // 700 at 700. It leaves the state as it was, so asking twice does not use up a stamp.
  EXPECT_EQ(clip_version_now(s, 300), (Ver{400, 9}));
  EXPECT_EQ(clip_version_now(s, 700), (Ver{700, 9}));
  EXPECT_EQ(s.highest_seen, before.highest_seen);
  EXPECT_EQ(s.version, before.version);

  // Saturated versions stay at the top for stamps of either kind.
  clip_version_seen(s, u64_max);
  // The content a is stamped as new here, since b became current above; the top value shows that
  // no wrap happens with the clock at 0 either.
  EXPECT_EQ(clip_version_stamp(s, a, 0), (Ver{u64_max, 9}));
  EXPECT_EQ(clip_reply_stamp(s, b, 0), (Ver{u64_max, 9}));
  EXPECT_EQ(clip_version_now(s, 0), (Ver{u64_max, 9}));
}

TEST(ClipVersions, ProcessStateIsOneBehindItsLock) {
  ClipDigest digest = clip_content_hash(ClipText{"process"});
  Ver first;
  {
    // The inner block ends this guard before lock_clip_state is called again, as both calls take
    // the same lock.
    ClipStateGuard held = lock_clip_state();
    first = clip_version_stamp(held.state, digest, now_ms());
  }
  ClipStateGuard again = lock_clip_state();
  // With the clock at 0, only a state that still remembers the digest can return the first stamp,
  // so both guards reach the same state.
  EXPECT_EQ(clip_version_stamp(again.state, digest, 0), first);
  EXPECT_EQ(again.state.own_origin, first.o);
  // Taken while `again` holds the state, so the apply lock is a separate one and holding the state
  // does not block it.
  EXPECT_TRUE(clip_apply_lock().try_lock());
}

}  // namespace
}  // namespace vq::msg
