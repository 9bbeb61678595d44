// Feeds camera pictures to the conversions as a camera thread does: Motion-JPEG frames (with and
// without Huffman tables) through one reused converter, and packed, NV12 and I420 pictures of
// any claimed size and stride. Checks: a success always gives the even size and the whole
// buffer; Motion-JPEG output is video range and the same frame converts the same way twice.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "vq-desktop/camera/convert.hpp"

using namespace vq::desktop;
using vq::fuzz::check;

namespace {

void check_shape(const I420Frame& f) {
  check(f.width % 2 == 0 && f.height % 2 == 0 && f.width >= 2 && f.height >= 2);
  check(f.buf.size() == std::size_t{f.width} * f.height * 3 / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte() % 5;
  I420Frame out;
  if (mode == 0) {
    static MjpegConverter conv;  // one per camera thread: state carries from frame to frame
    const auto frame = in.rest();
    if (!conv.mjpeg_to_i420(frame, out)) return 0;
    check_shape(out);
    const std::size_t ys = std::size_t{out.width} * out.height;
    for (std::size_t i = 0; i < out.buf.size(); ++i) {
      const std::uint8_t v = out.buf[i];
      check(i < ys ? (v >= 16 && v <= 235) : (v >= 16 && v <= 240));
    }
    I420Frame again;
    check(conv.mjpeg_to_i420(frame, again).has_value());
    check(again.buf == out.buf && again.width == out.width);
    return 0;
  }
  // Sizes a camera could claim, kept below 2048 so that one picture stays within the limit.
  const std::uint32_t w = in.u16() % 2048, h = in.u16() % 2048;
  const std::size_t stride = in.u16(), uv_stride = in.u16();
  const bool flag = in.byte() & 1;
  const auto bytes = in.rest();
  vq::Result<void> r;
  switch (mode) {
    case 1:
      r = yuyv_to_i420(bytes, stride, w, h, flag, out);
      break;
    case 2: {
      const std::size_t half = bytes.size() / 2;
      r = nv12_to_i420(bytes.subspan(0, half), stride, bytes.subspan(half), uv_stride, w, h, flag,
                       out);
      break;
    }
    case 3:
      r = nv12_buffer_to_i420(bytes, stride, w, h, out);
      break;
    default:
      r = i420_to_i420(bytes, stride, w, h, out);
      break;
  }
  check(out.width == (w & ~1u) && out.height == (h & ~1u));
  if (r) check_shape(out);
  return 0;
}
