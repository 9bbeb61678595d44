// The fake app: its info text, pointer operations and echoes, and its screenshots.
#include "testsupport/test_app.hpp"

#include <gtest/gtest.h>
#include <png.h>

namespace {

struct Image {
  std::uint32_t w = 0, h = 0;
  int colour = -1, depth = 0;
  std::vector<std::uint8_t> rgb;
};

Image decode(const std::vector<std::uint8_t>& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Image out;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return out;
  out.w = img.width;
  out.h = img.height;
  out.colour = img.format;
  img.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr);
  // The header itself: 8-bit, colour type 2 (RGB).
  out.depth = bytes.size() > 25 ? bytes[24] : 0;
  out.colour = bytes.size() > 25 ? bytes[25] : -1;
  return out;
}

TEST(TestApp, Info) {
  auto got = tolva::test_app_link(R"({"op":"info","who":"vqs"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value.dump(),
            R"({"displays":[{"current":true,"height":240,"id":"0","index":0,"name":"测试屏",)"
            R"("primary":true,"width":108}],"note":["测试：假的 app","谁在问：vqs"]})");
  EXPECT_FALSE(got->payload);
  auto anonymous = tolva::test_app_link(R"({"op":"info","who":5})");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->value["note"][1], "谁在问：");
}

TEST(TestApp, PointerOperationsAndEcho) {
  struct Case {
    const char* request;
    const char* error;  // empty: echoed
  } cases[] = {
      {R"({"op":"click","x":107,"y":239})", ""},
      {R"({"op":"click","x":108,"y":0})", "(108, 0) 不在屏幕里（屏幕 108×240）"},
      {R"({"op":"move","y":240})", "(null, 240) 不在屏幕里（屏幕 108×240）"},
      {R"({"op":"move","x":-3,"y":2.5})", ""},
      {R"({"op":"scroll","x":500})", ""},
      {R"({"x":1})", ""},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    auto got = tolva::test_app_link(c.request);
    if (*c.error == 0) {
      ASSERT_TRUE(got) << c.request << ": " << got.error().text();
      EXPECT_EQ(got->value, nlohmann::json({{"echo", nlohmann::json::parse(c.request)}}))
          << c.request;
    } else {
      ASSERT_FALSE(got) << c.request;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  EXPECT_FALSE(tolva::test_app_link("{nope"));
}

TEST(TestApp, Screenshots) {
  struct Case {
    const char* request;
    std::uint32_t x, y, w, h;  // w 0: "截的范围是空的"
  } cases[] = {
      {R"({"op":"screenshot"})", 0, 0, 108, 240},
      {R"({"op":"screenshot","region":[100,230,50,50]})", 100, 230, 8, 10},
      {R"({"op":"screenshot","region":[1,2,3]})", 0, 0, 108, 240},
      {R"({"op":"screenshot","region":[1,"a",2,-1,3,4]})", 1, 2, 3, 4},
      {R"({"op":"screenshot","region":[108,0,5,5]})", 0, 0, 0, 0},
      {R"({"op":"screenshot","region":[4294967297,3,2,2]})", 1, 3, 2, 2},
  };
  for (const auto& c : cases) {
    auto got = tolva::test_app_link(c.request);
    if (c.w == 0) {
      ASSERT_FALSE(got) << c.request;
      EXPECT_EQ(got.error().text(), "截的范围是空的");
      continue;
    }
    ASSERT_TRUE(got) << c.request << ": " << got.error().text();
    EXPECT_EQ(
        got->value,
        nlohmann::json({{"width", c.w}, {"height", c.h}, {"screen", {108, 240}}, {"via", "fake"}}))
        << c.request;
    ASSERT_TRUE(got->payload);
    const Image img = decode(*got->payload);
    ASSERT_EQ(img.w, c.w) << c.request;
    ASSERT_EQ(img.h, c.h) << c.request;
    EXPECT_EQ(img.depth, 8);
    EXPECT_EQ(img.colour, 2);
    // Pixel (col,row) of the image shows screen position (x+col, y+row).
    for (std::uint32_t row : {0u, c.h - 1}) {
      for (std::uint32_t col : {0u, c.w - 1}) {
        const std::size_t i = (std::size_t{row} * c.w + col) * 3;
        EXPECT_EQ(img.rgb[i], c.x + col) << c.request;
        EXPECT_EQ(img.rgb[i + 1], c.y + row) << c.request;
        EXPECT_EQ(img.rgb[i + 2], 7) << c.request;
      }
    }
  }
}

}  // namespace
