// Viewer decoding benchmark: median milliseconds per picture to decode a 1920×1080
// desktop-like sequence with H.264, AV1 and JPEG, and to convert it to RGBA with the
// pixel-by-pixel reference beside the vectorised converter that the viewer uses.
#include "tolva-ffi/decode.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/timing.hpp"
#include "tolva-ffi/av1dec.hpp"
#include "vq-desktop/capture.hpp"
#include "vq-desktop/encode.hpp"

namespace {

using bench::Clock;
using vq::desktop::Codec;
using namespace tolva::ffi;

constexpr std::size_t width = 1920;
constexpr std::size_t height = 1080;

using bench::median;
using bench::ms;

std::vector<std::vector<std::uint8_t>> encode(Codec codec, std::size_t count) {
  auto backend = vq::desktop::open_synthetic_capture({.width = width, .height = height});
  auto enc = vq::desktop::new_encoder(30, codec == Codec::jpeg ? 1'000'000 : 4000, 1920, 1, codec);
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().text().c_str());
    std::exit(1);
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto pic = backend->grab();
    auto frame = vq::desktop::encode_picture(*enc, *pic, i == 0, i * 33, false, false);
    if (!frame) {
      std::fprintf(stderr, "encode: %s\n", frame.error().text().c_str());
      std::exit(1);
    }
    if (frame->has_value()) out.push_back(std::move((*frame)->payload));
  }
  return out;
}

struct Figures {
  double decode = 0;
  double scalar = 0;  // reference conversion
  double vector = 0;  // the viewer's conversion
  std::size_t pictures = 0;
  PictureSize size;
};

template <class Decode>
Figures run(const std::vector<std::vector<std::uint8_t>>& units, Decode decode, bool fixed) {
  std::vector<double> dec, scalar, vec;
  std::vector<std::uint8_t> rgba;
  Figures f;
  for (const auto& unit : units) {
    const auto t0 = Clock::now();
    auto r = decode(unit);
    const auto t1 = Clock::now();
    if (!r) {
      std::fprintf(stderr, "decode: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    if (!r->has_value()) continue;
    const I420Planes& p = **r;
    rgba.resize(std::size_t{p.width} * p.height * 4);
    const auto t2 = Clock::now();
    if (fixed) {
      i420_to_rgba_fixed_scalar(p, rgba.data());
    } else {
      i420_to_rgba_float_scalar(p, rgba.data());
    }
    const auto t3 = Clock::now();
    if (fixed) {
      (void)i420_to_rgba_fixed(p, rgba.data());
    } else {
      i420_to_rgba_float(p, rgba.data());
    }
    const auto t4 = Clock::now();
    dec.push_back(ms(t1 - t0));
    scalar.push_back(ms(t3 - t2));
    vec.push_back(ms(t4 - t3));
    f.size = {p.width, p.height};
    ++f.pictures;
  }
  f.decode = median(dec);
  f.scalar = median(scalar);
  f.vector = median(vec);
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-8s %5ux%-5u %8zu %10.2f %10.2f %10.2f %8.1fx\n", name, f.size.width, f.size.height,
              f.pictures, f.decode, f.scalar, f.vector, f.vector > 0 ? f.scalar / f.vector : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  std::printf("decode: %zu pictures of a %zux%zu desktop-like sequence\n", count, width, height);
  std::printf("%-8s %11s %8s %10s %10s %10s %9s\n", "codec", "size", "pictures", "decode ms",
              "scalar ms", "vector ms", "speed-up");

  {
    const auto units = encode(Codec::h264, count);
    auto dec = create_h264_decoder();
    if (!dec) return 1;
    print("h264", run(
                      units, [&](const auto& u) { return decode_h264_picture(*dec, u); }, false));
  }
  {
    const auto units = encode(Codec::av1, count);
    auto dec = create_av1_decoder();
    if (!dec) return 1;
    print("av1", run(
                     units, [&](const auto& u) { return decode_av1_picture(*dec, u); }, true));
  }
  {
    // The JPEG decoder writes RGBA itself: one figure, decode and conversion together.
    const auto units = encode(Codec::jpeg, count);
    JpegDecoder dec;
    std::vector<std::uint8_t> rgba;
    std::vector<double> times;
    PictureSize size;
    for (const auto& u : units) {
      const auto t0 = Clock::now();
      auto r = decode_jpeg_picture(dec, u, rgba);
      times.push_back(ms(Clock::now() - t0));
      if (!r) {
        std::fprintf(stderr, "decode: %s\n", r.error().text().c_str());
        return 1;
      }
      size = *r;
    }
    std::printf("%-8s %5ux%-5u %8zu %10.2f %10s %10s %9s\n", "jpeg", size.width, size.height,
                times.size(), median(times), "-", "-", "-");
  }
  return 0;
}
