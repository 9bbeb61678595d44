// Fuzzes the decoding of a screenshot that a peer returns to the MCP server: any bytes as a PNG,
// the RGB output exactly as large as the decoded size says, and the area-average scaling of what
// decoded to a target size taken from the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "tolva/mcp/mcp_helpers.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint32_t w = 1 + in.byte() % 64;
  const std::uint32_t h = 1 + in.byte() % 64;
  auto image = tolva::decode_screenshot_rgb(in.rest());
  if (!image) {
    check(!image.error().text().empty());
    return 0;
  }
  check(image->rgb.size() == std::size_t{image->width} * image->height * 3);
  if (image->width <= 4096 && image->height <= 4096) {
    auto scaled = tolva::resize_rgb(image->rgb, image->width, image->height, w, h);
    check(scaled.size() == std::size_t{w} * h * 3);
  }
  return 0;
}
