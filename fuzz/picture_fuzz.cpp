// Fuzzes the viewer's picture decoding through our wrappers: H.264 (OpenH264), AV1 (libaom) and
// JPEG (libjpeg-turbo) pictures through the decode thread's own loop, each decoder directly with
// its I420 picture converted both ways, and the I420 → RGBA conversions on planes of any shape.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz/fuzz_input.hpp"
#include "tolva-ffi/av1dec.hpp"
#include "tolva-ffi/decode.hpp"
#include "tolva-ffi/viewer_state.hpp"

using namespace tolva::ffi;
using vq::fuzz::check;

namespace {

// The vectorised conversions stay within one step of the per-pixel rule.
void check_conversions(const I420Planes& p) {
  const std::size_t n = std::size_t{p.width} * p.height * 4;
  std::vector<std::uint8_t> scalar(n), vector(n);
  i420_to_rgba_float_scalar(p, scalar.data());
  i420_to_rgba_float(p, vector.data());
  for (std::size_t i = 0; i < n; ++i) check(std::abs(int(scalar[i]) - int(vector[i])) <= 1);
  i420_to_rgba_fixed_scalar(p, scalar.data());
  check(i420_to_rgba_fixed(p, vector.data()).has_value() == (n > 0));
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) check(std::abs(int(scalar[i]) - int(vector[i])) <= 1);
}

void through_thread(vq::fuzz::FuzzInput& in) {
  auto [tx, rx] = DecodeQueue::make();
  while (!in.empty()) {
    const std::uint8_t flags = in.byte();
    const auto picture = in.piece();
    DecodeMsg m;
    m.av1 = (flags & 0x40) != 0;
    m.key = (flags & 0x01) != 0;
    m.picture.assign(picture.begin(), picture.end());
    tx.try_send(std::move(m));
  }
  tx = {};
  auto [out, out_rx] = OutQueue::make();
  DecodeThreadInputs inputs{std::move(rx), std::make_shared<FrameSlot>(),
                            std::make_shared<ViewerStatus>(), out,
                            std::make_shared<std::atomic<std::uint64_t>>(0)};
  auto slot = inputs.slot;
  viewer_decode_thread(std::move(inputs));
  std::lock_guard lock(slot->mutex);
  if (slot->seq > 0) {
    check(slot->pixels.size() == std::size_t{slot->width} * slot->height * 4);
  }
}

void direct(vq::fuzz::FuzzInput& in, bool av1) {
  if (av1) {
    auto decoder = create_av1_decoder();
    check(decoder.has_value());
    while (!in.empty()) {
      auto r = decode_av1_picture(*decoder, in.piece());
      if (r && *r) check_conversions(**r);
    }
    return;
  }
  auto decoder = create_h264_decoder();
  check(decoder.has_value());
  JpegDecoder jpeg;
  std::vector<std::uint8_t> rgba;
  while (!in.empty()) {
    const auto picture = in.piece();
    if (is_jpeg(picture)) {
      if (auto size = decode_jpeg_picture(jpeg, picture, rgba)) {
        check(rgba.size() == std::size_t{size->width} * size->height * 4);
      }
      continue;
    }
    auto r = decode_h264_picture(*decoder, picture);
    if (r && *r) check_conversions(**r);
  }
}

// Planes of the given shape filled from the input; the chroma planes are ceil(w/2) × ceil(h/2).
void planes(vq::fuzz::FuzzInput& in) {
  const std::uint32_t w = in.byte() % 80;
  const std::uint32_t h = in.byte() % 24;
  const std::size_t ys = w + in.byte() % 16;
  const std::size_t cw = (w + 1) / 2;
  const std::size_t cs = cw + in.byte() % 16;
  const std::size_t ch = (h + 1) / 2;
  std::vector<std::uint8_t> y(ys * h), u(cs * ch), v(cs * ch);
  for (auto* plane : {&y, &u, &v}) {
    const auto bytes = in.take(plane->size());
    std::copy(bytes.begin(), bytes.end(), plane->begin());
  }
  check_conversions(I420Planes{y.data(), u.data(), v.data(), ys, cs, cs, w, h});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  // One decoder thread: the fuzzer's own thread is the one that finds faults.
  setenv("TOLVA_AV1_DEC_THREADS", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  switch (mode % 4) {
    case 0:
      through_thread(in);
      break;
    case 1:
      direct(in, false);
      break;
    case 2:
      direct(in, true);
      break;
    default:
      planes(in);
      break;
  }
  return 0;
}
