// The MCP tool catalogue and helpers: descriptors, results, argument readers, click mapping,
// temporary names and the screenshot's decoding and scaling.
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include "tolva/core/errctx.hpp"
#include "tolva/mcp/mcp_catalogue.hpp"
#include "tolva/mcp/mcp_helpers.hpp"

namespace {

using namespace tolva;
using nlohmann::json;

// The table is in catalogue order, and rows are matched by index. args is alphabetical because a
// json object iterates in key order, while required is an array and keeps the order it was written
// in: shell has command before peer in args but peer before command in required.
TEST(McpCatalogue, EighteenToolsInOrderWithTheirSchemas) {
  struct Row {
    const char* name;
    const char* title;
    std::vector<std::string> args;
    std::vector<std::string> required;
    bool read_only;
  };
  const std::vector<Row> rows{
      {"status", "This machine", {}, {}, true},
      {"devices", "My devices", {}, {}, true},
      {"ping", "Ping", {"peer"}, {"peer"}, true},
      {"shell", "Run command", {"command", "peer", "timeout_sec"}, {"peer", "command"}, false},
      {"spawn", "Start background process", {"command", "peer"}, {"peer", "command"}, false},
      {"ls", "List directory", {"path", "peer"}, {"peer"}, true},
      {"copy", "Copy files", {"from", "peer", "to"}, {"peer", "from", "to"}, false},
      {"info", "Displays", {"peer"}, {"peer"}, true},
      {"screenshot", "Screenshot", {"display", "peer", "region"}, {"peer"}, true},
      {"click",
       "Click",
       {"button", "display", "double", "peer", "screen_pixels", "x", "y"},
       {"peer", "x", "y"},
       false},
      {"move",
       "Move pointer",
       {"display", "peer", "screen_pixels", "x", "y"},
       {"peer", "x", "y"},
       false},
      {"scroll", "Scroll", {"dx", "dy", "peer"}, {"peer", "dy"}, false},
      {"type_text", "Type text", {"peer", "text"}, {"peer", "text"}, false},
      {"key", "Press keys", {"keys", "peer"}, {"peer", "keys"}, false},
      {"clipboard_get", "Read clipboard", {"peer"}, {"peer"}, true},
      {"clipboard_set", "Write clipboard", {"peer", "text"}, {"peer", "text"}, false},
      {"forward", "Port forward", {"peer", "spec"}, {"peer"}, false},
      {"unforward", "Stop port forward", {"local_port", "peer"}, {"peer", "local_port"}, false},
  };
  const std::vector<json> tools = mcp_tool_catalogue();
  // Fatal on a mismatch, because the loop below indexes tools by the rows' positions.
  ASSERT_EQ(tools.size(), rows.size());
  // A second call must build an equal catalogue, so nothing may carry over from one call to the
  // next.
  EXPECT_EQ(tools, mcp_tool_catalogue());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const json& t = tools[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(t["name"], r.name);
    EXPECT_EQ(t["title"], r.title);
    // The whole object is compared, so an additional hint would fail here too; the order of the
    // keys in the braces does not matter.
    EXPECT_EQ(t["annotations"],
              json({{"title", r.title}, {"readOnlyHint", r.read_only}, {"openWorldHint", true}}));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    std::vector<std::string> args;
    for (const auto& [k, v] : t["inputSchema"]["properties"].items()) args.push_back(k);
    EXPECT_EQ(args, r.args);
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object());
    EXPECT_EQ(t["inputSchema"]["required"], json(r.required));
    EXPECT_TRUE(t["description"].is_string());
    // Keys in byte order, written compactly.
    EXPECT_EQ(t.dump().substr(0, 16), R"({"annotations":{)");
  }
  // Two descriptors byte for byte.
  EXPECT_EQ(
      tools[0].dump(),
      R"({"annotations":{"openWorldHint":true,"readOnlyHint":true,"title":"This machine"},)"
      R"("description":"This machine's name, tolva ID and server state, LAN peers, and every )"
      R"(live connection with its path (direct / LAN / relay) and RTT.","inputSchema":)"
      R"({"properties":{},"required":[],"type":"object"},"name":"status","title":"This )"
      R"(machine"})");
  // The fixed indexes here and below follow the table: 9 is click, 3 shell, 6 copy and 2 ping. A
  // tool inserted before them moves them all.
  EXPECT_EQ(tools[9]["inputSchema"]["properties"]["button"].dump(),
            R"({"enum":["left","right"],"type":"string"})");
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["timeout_sec"]["description"],
            "Give up after this many seconds (default 300, max 3600). Use spawn for longer jobs.");
  // Two backslash characters each before logs and x.log.
  EXPECT_NE(
      tools[6]["description"].get<std::string>().find(
          R"(':' — upload: from "./a.zip" to ":/home/u/a.zip"; download: from ":C:\\logs\\x.log" to "./x.log".)"),
      std::string::npos);
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["peer"]["description"],
            "The peer's 9-digit tolva ID (from `devices` / `status`), or IP:port to dial directly");
}

// The limit is 60000 bytes of text. Above it the first and the last 30000 bytes stay, with a note
// between them that counts the bytes left out; the note itself comes on top of the limit.
TEST(McpHelpers, ToolResultCutsLongTextAtCharacterBoundaries) {
  const std::string exact(60000, 'a');
  // Exactly at the limit the text passes unchanged, without a note.
  EXPECT_EQ(tool_result(exact, false)["content"][0]["text"], exact);
  std::string over(60001, 'a');
  // Marks on the first and the last byte show that both ends survive the cut.
  over[0] = 'H';
  over[60000] = 'T';
  const std::string cut = tool_result(over, true)["content"][0]["text"];
  const std::string note =
      "\n... [1 bytes omitted; redirect to a file on the peer and read it in parts if you need "
      "all of it] ...\n";
  // Of 60001 bytes only the one at index 30000 goes: the head is 0 to 29999, the tail 30001 to
  // 60000.
  EXPECT_EQ(cut, over.substr(0, 30000) + note + over.substr(30001));
  EXPECT_EQ(tool_result(over, true)["isError"], true);
  // A 3-byte character across byte 30000 stays whole on neither side of the cut.
  std::string wide = std::string(29999, 'a') + "\xe4\xb8\xad" + std::string(30000, 'b');
  // The text has 29999 + 3 + 30000 = 60002 bytes. A head of 30000 would take one byte of the
  // character, so it falls back to 29999; the tail starts at 60002 - 30000 = 30002, just after the
  // character. Hence 3 bytes are omitted, not 2.
  const std::string wide_cut = tool_error(wide)["content"][0]["text"];
  EXPECT_EQ(wide_cut.substr(0, 29999), std::string(29999, 'a'));
  EXPECT_NE(wide_cut.find("[3 bytes omitted"), std::string::npos) << wide_cut.substr(29990, 30);
  EXPECT_EQ(wide_cut.substr(wide_cut.size() - 30000), std::string(30000, 'b'));
  EXPECT_EQ(tool_result("x", false).dump(),
            R"({"content":[{"text":"x","type":"text"}],"isError":false})");
  // The id goes back with the type it came with: the number 7 without quotes here, the string x
  // with quotes below.
  EXPECT_EQ(rpc_result(7, json{{"a", 1}}).dump(), R"({"id":7,"jsonrpc":"2.0","result":{"a":1}})");
  EXPECT_EQ(rpc_error("x", -32601, "no").dump(),
            R"({"error":{"code":-32601,"message":"no"},"id":"x","jsonrpc":"2.0"})");
}

TEST(McpHelpers, ArgumentReaders) {
  const json args = {{"t", true},          {"n", 7},        {"f", 2.5},
                     {"z", nullptr},       {"s", "hi"},     {"e", ""},
                     {"a", json::array()}, {"ns", " 7.5 "}, {"letters", "abc"}};
  // Booleans and numbers are read as their text, but null and an array count as absent, just like
  // a missing name.
  const std::vector<std::pair<const char*, std::optional<std::string>>> texts{
      {"t", "true"},
      {"n", "7"},
      {"f", "2.5"},
      {"z", std::nullopt},
      {"s", "hi"},
      {"a", std::nullopt},
      {"missing", std::nullopt}};
  for (const auto& [name, want] : texts) EXPECT_EQ(text_arg(args, name), want) << name;
  // For a required argument an empty string is as good as none, and the error names the argument.
  EXPECT_EQ(full_text(required_text_arg(args, "e").error()), "missing argument: e");
  EXPECT_EQ(*required_text_arg(args, "s"), "hi");
  // Numbers may also come as strings, with spaces around them: " 7.5 " gives 7.5. Other text gives
  // none, and so does a boolean, which is not taken as 1.
  const std::vector<std::pair<const char*, std::optional<double>>> nums{
      {"n", 7.0},          {"f", 2.5},
      {"ns", 7.5},         {"letters", std::nullopt},
      {"t", std::nullopt}, {"missing", std::nullopt}};
  for (const auto& [name, want] : nums) EXPECT_EQ(num_arg(args, name), want) << name;

  // Spaces around the peer are trimmed and a bare number is accepted, but a leading hyphen or a
  // space inside is refused. The refusal quotes the value with its quotes escaped, so that -"x
  // shows as "-\"x".
  const std::vector<std::pair<json, std::string>> peers{
      {json{{"peer", " 123456789 "}}, "123456789"},
      {json{{"peer", "10.0.0.2:40300"}}, "10.0.0.2:40300"},
      {json{{"peer", 123456789}}, "123456789"},
      {json{{"peer", "-rf"}},
       R"(peer should be a tolva ID like 123456789 (or IP:port), got "-rf")"},
      {json{{"peer", "a b"}},
       R"(peer should be a tolva ID like 123456789 (or IP:port), got "a b")"},
      {json{{"peer", "-\"x"}},
       R"(peer should be a tolva ID like 123456789 (or IP:port), got "-\"x")"},
      {json::object(), "missing argument: peer"},
      {json{{"peer", ""}}, "missing argument: peer"},
  };
  for (const auto& [in, want] : peers) {
    auto got = parse_peer_arg(in);
    // The second column holds either the accepted peer or the whole error text, so one comparison
    // covers both outcomes.
    EXPECT_EQ(got ? *got : full_text(got.error()), want) << in.dump();
  }
  EXPECT_EQ(join_output("out\n", ""), "out");
  EXPECT_EQ(join_output("", "err \n"), "err");
  // Each part loses its trailing whitespace first, and a newline joins them only when both still
  // have text; two blank parts give an empty string, not a lone newline.
  EXPECT_EQ(join_output("out\n\n", "err\n"), "out\nerr");
  EXPECT_EQ(join_output(" \n", "\t"), "");
}

TEST(McpHelpers, ClickPointsThroughTheLatestScreenshot) {
  auto state = McpServerState::make();
  ASSERT_TRUE(state) << state.error().text();
  // The first star opens the result, the second the pointer in it; s is only a reference, so state
  // has to stay alive for the whole test.
  McpServerState& s = **state;
  // Offset 100, 50 and scale 2, 2: a point is scaled, then shifted, so 10, 10 becomes 100 + 10 * 2
  // = 120 and 50 + 10 * 2 = 70.
  s.set_transform(transform_key("123456789", std::nullopt), {100, 50, 2, 2});
  // A default transform changes nothing but still counts as a screenshot taken, so clicks on
  // display 1 carry no note.
  s.set_transform(transform_key("123456789", "1"), {});
  // Without a display nothing follows the bar. That key is an entry of its own: the cases without
  // a display use the scaled transform, those for display 1 the default one.
  EXPECT_EQ(transform_key("123456789", std::nullopt), "123456789|");
  struct Case {
    std::optional<std::string_view> display;
    double x, y;
    bool screen;
    std::uint32_t want_x, want_y;
    std::string note;
  };
  // Coordinates are rounded, then held in the range of a 32-bit unsigned number: 2.5 gives 3, -3.2
  // gives 0 and 5e12 gives 4294967295. With screen set, the stored transform is passed over and
  // the note stays empty. Display 2 has no transform, so its point is kept as it is and the note
  // says so.
  const std::vector<Case> cases{
      {std::nullopt, 10, 10, false, 120, 70, " (screenshot pixel 10, 10)"},
      {std::nullopt, 640, 0.5, false, 1380, 51, " (screenshot pixel 640, 0.5)"},
      {std::nullopt, 10, 10, true, 10, 10, ""},
      {std::nullopt, -3.2, 2.5, true, 0, 3, ""},
      {"1", 10.4, 10.6, false, 10, 11, ""},
      {"2", 10, 10, false, 10, 10, " (no screenshot of this display yet: taken as screen pixels)"},
      {std::nullopt, 5e12, 1, true, 4294967295U, 1, ""},
  };
  for (const Case& c : cases) {
    // Each case only reads the state, so their order does not matter.
    ScreenPoint p = map_click_point(s, "123456789", c.display, c.x, c.y, c.screen);
    EXPECT_EQ(p.x, c.want_x) << c.x;
    EXPECT_EQ(p.y, c.want_y) << c.y;
    EXPECT_EQ(p.note, c.note) << c.x;
  }
}

TEST(McpHelpers, TempNamesInAPrivateDirectoryWithoutFiles) {
  // Kept outside the block, so that the path is still known once the server state has been
  // destroyed at the block's end.
  std::filesystem::path dir;
  {
    auto state = McpServerState::make();
    ASSERT_TRUE(state) << state.error().text();
    const auto a = mcp_temp_path(**state, "shot.png");
    const auto b = mcp_temp_path(**state, "shot.png");
    EXPECT_NE(a, b);
    dir = a.parent_path();
    EXPECT_EQ(b.parent_path(), dir);
    // The number before the name counts up with each call, which keeps two files of the same name
    // apart: 0 for the first, 1 for the second.
    EXPECT_EQ(a.filename().string(), "vqs-mcp-" + std::to_string(::getpid()) + "-0-shot.png");
    EXPECT_EQ(b.filename().string(), "vqs-mcp-" + std::to_string(::getpid()) + "-1-shot.png");
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory would fail the check below.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: everything for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only a name is handed out; creating the file is left to whoever uses the path.
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_FALSE(std::filesystem::exists(b));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));  // gone with the server state
}

// ---- images ----------------------------------------------------------------------------------

// A PNG written with libpng's own writer: colour type, bit depth and raw rows as given.
std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, int color, int depth,
                                 const std::vector<std::uint8_t>& rows) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over the encoded bytes piece by piece, and the callback appends them to out,
  // reached through the io pointer. Nothing is buffered here, so there is no flush function.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  // libpng takes the depth before the colour type, the other way round from this function's
  // parameters; both are plain ints, so the compiler would not notice a swap.
  png_set_IHDR(png, info, w, h, depth, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The row length follows from the data, so rows must hold exactly h rows of equal length without
  // padding, and h must not be 0.
  const std::size_t stride = rows.size() / h;
  for (std::uint32_t y = 0; y < h; ++y) {
    png_write_row(png, const_cast<png_bytep>(rows.data() + y * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Most significant byte first, as PNG stores its integers: 20000 is 0x4E20 and becomes 00 00 4E
// 20. The shift is signed so that the loop can end below zero.
void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data, so an IHDR says 13 but is summed over 17 bytes. type must have at
// least four characters.
void chunk(std::vector<std::uint8_t>& v, const char* type, const std::vector<std::uint8_t>& data) {
  put_be32(v, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  v.insert(v.end(), body.begin(), body.end());
  put_be32(v, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

TEST(McpHelpers, ScreenshotsDecodeToEightBitRgb) {
  // RGBA: the alpha is dropped, not blended onto black.
  auto rgba =
      decode_screenshot_rgb(png_of(2, 1, PNG_COLOR_TYPE_RGBA, 8, {200, 100, 50, 0, 1, 2, 3, 128}));
  ASSERT_TRUE(rgba) << full_text(rgba.error());
  EXPECT_EQ(rgba->width, 2u);
  EXPECT_EQ(rgba->height, 1u);
  EXPECT_EQ(rgba->rgb, (std::vector<std::uint8_t>{200, 100, 50, 1, 2, 3}));
  // 16-bit RGB: 8-bit values.
  auto deep = decode_screenshot_rgb(
      png_of(1, 1, PNG_COLOR_TYPE_RGB, 16, {0xFF, 0xFF, 0x00, 0x00, 0xAB, 0xCD}));
  ASSERT_TRUE(deep) << full_text(deep.error());
  // A 16-bit sample is two bytes, high byte first: FFFF gives 255, 0000 gives 0 and ABCD gives AB.
  EXPECT_EQ(deep->rgb, (std::vector<std::uint8_t>{255, 0, 0xAB}));
  // Grey.
  auto grey = decode_screenshot_rgb(png_of(1, 1, PNG_COLOR_TYPE_GRAY, 8, {77}));
  ASSERT_TRUE(grey);
  // The single grey value is repeated for red, green and blue, so callers get three bytes per
  // pixel here too.
  EXPECT_EQ(grey->rgb, (std::vector<std::uint8_t>{77, 77, 77}));

  const std::vector<std::uint8_t> junk{'G', 'I', 'F', '8', '9', 'a', 0, 0};
  auto bad = decode_screenshot_rgb(junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "screenshot is not a PNG");
  // The plain message wraps a lower error, which must stay reachable as its cause.
  EXPECT_NE(bad.error().cause(), nullptr);

  // A header that announces 20000 × 20000 is refused before anything is allocated for it.
  std::vector<std::uint8_t> huge{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, 20000);
  put_be32(ihdr, 20000);
  // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace methods 0. At four
  // bytes a pixel this makes 20000 * 20000 * 4 = 1600000000 bytes, the figure in the message
  // below.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(huge, "IHDR", ihdr);
  // libpng's png_read_info reads up to the first IDAT, so an empty one closes the header part
  // without any pixel data.
  chunk(huge, "IDAT", {});
  auto refused = decode_screenshot_rgb(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(full_text(refused.error()),
            "screenshot too large to decode: 20000×20000 (1600000000 bytes, over 67108864)");
}

TEST(McpHelpers, ResizeByAreaAverage) {
  const std::vector<std::uint8_t> img{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2×2
  EXPECT_EQ(resize_rgb(img, 2, 2, 2, 2), img);
  // The rounded mean per channel: (1+4+7+10)/4 = 5.5 → 6, 6.5 → 7, 7.5 → 8.
  EXPECT_EQ(resize_rgb(img, 2, 2, 1, 1), (std::vector<std::uint8_t>{6, 7, 8}));
  // 3 → 2 columns: weights 2/3 and 1/3 of the middle pixel.
  const std::vector<std::uint8_t> row{0, 0, 0, 90, 90, 90, 180, 180, 180};
  // Each output column covers 1.5 input columns: (0 * 1 + 90 * 0.5) / 1.5 = 30 and (90 * 0.5 + 180
  // * 1) / 1.5 = 150.
  EXPECT_EQ(resize_rgb(row, 3, 1, 2, 1), (std::vector<std::uint8_t>{30, 30, 30, 150, 150, 150}));
}

}  // namespace
