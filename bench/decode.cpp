// Viewer decoding benchmark: median milliseconds per picture to decode a 1920×1080
// desktop-like sequence with H.264, AV1 and JPEG, and to convert it to RGBA with the
// pixel-by-pixel reference beside the vectorised converters (float and the fixed-point one that
// the viewer uses); and H.264 to RGBA as the viewer does it (two buffers taking turns, each given
// the tiles changed since its picture) beside ffmpeg doing the same on one thread.
#include "tolva-ffi/decode.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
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
  double scalar = 0;  // reference conversion: the codec's rule pixel by pixel
  double vfloat = 0;  // the float rule in vector registers
  double vfixed = 0;  // the fixed-point rule in vector registers: what the viewer uses
  double total = 0;   // decode and the viewer's conversion of each picture (changed tiles)
  double whole = 0;   // decode and the whole picture's conversion
  double tiles = 0;   // the viewer's conversion alone
  std::size_t pictures = 0;
  PictureSize size;
};

template <class Decode>
Figures run(const std::vector<std::vector<std::uint8_t>>& units, Decode decode, bool fixed) {
  std::vector<double> dec, scalar, vfloat, vfixed, total, whole, changed;
  std::vector<std::uint8_t> rgba;
  I420Tiles tiles;
  std::vector<std::uint8_t> turns[2];
  std::uint64_t holds[2] = {0, 0};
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
    // First what the viewer does right after decoding: two buffers take turns, each given the
    // tiles changed since its picture; then the whole picture through each converter.
    const std::size_t turn = f.pictures % 2;
    turns[turn].resize(rgba.size());
    const auto t2 = Clock::now();
    const std::uint64_t number = tiles.note(p);
    (void)tiles.to_rgba(p, turns[turn].data(), holds[turn]);
    holds[turn] = number;
    const auto t3 = Clock::now();
    (void)i420_to_rgba_fixed(p, rgba.data());
    const auto t4 = Clock::now();
    i420_to_rgba_float(p, rgba.data());
    const auto t5 = Clock::now();
    if (fixed) {
      i420_to_rgba_fixed_scalar(p, rgba.data());
    } else {
      i420_to_rgba_float_scalar(p, rgba.data());
    }
    const auto t6 = Clock::now();
    dec.push_back(ms(t1 - t0));
    scalar.push_back(ms(t6 - t5));
    vfloat.push_back(ms(t5 - t4));
    vfixed.push_back(ms(t4 - t3));
    total.push_back(ms(t1 - t0) + ms(t3 - t2));
    whole.push_back(ms(t1 - t0) + ms(t4 - t3));
    changed.push_back(ms(t3 - t2));
    f.size = {p.width, p.height};
    ++f.pictures;
  }
  f.decode = median(dec);
  f.scalar = median(scalar);
  f.vfloat = median(vfloat);
  f.vfixed = median(vfixed);
  f.total = median(total);
  f.whole = median(whole);
  f.tiles = median(changed);
  return f;
}

// ffmpeg decoding the same access units to RGBA on one thread: the real time of its decoding
// loop as its -benchmark reports it, per picture. The sequence (which opens with its key frame)
// is repeated to some hundreds of pictures, so that setting up the loop weighs little. None when
// it fails.
std::optional<double> ffmpeg_decode(const std::vector<std::vector<std::uint8_t>>& units) {
  if (units.empty()) return std::nullopt;
  char path[] = "/tmp/bench-decode-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  const std::size_t rounds = (300 + units.size() - 1) / units.size();
  bool written = true;
  for (std::size_t k = 0; k < rounds; ++k) {
    for (const auto& u : units) {
      written = written && ::write(fd, u.data(), u.size()) == static_cast<ssize_t>(u.size());
    }
  }
  ::close(fd);
  std::optional<double> out;
  const std::string cmd = std::string("ffmpeg -hide_banner -nostdin -benchmark -threads 1 ") +
                          "-filter_threads 1 -f h264 -i " + path + " -pix_fmt rgba -f null - 2>&1";
  if (FILE* p = written ? ::popen(cmd.c_str(), "r") : nullptr) {
    char line[4096];
    double rtime = -1;
    while (std::fgets(line, sizeof line, p) != nullptr) {
      if (const char* at = std::strstr(line, "rtime=")) rtime = std::atof(at + 6);
    }
    if (::pclose(p) == 0 && rtime > 0) {
      out = rtime * 1000 / static_cast<double>(rounds * units.size());
    }
  }
  ::unlink(path);
  return out;
}

void print(const char* name, const Figures& f) {
  std::printf("%-8s %5ux%-5u %8zu %10.2f %10.2f %10.2f %10.2f %8.1fx\n", name, f.size.width,
              f.size.height, f.pictures, f.decode, f.scalar, f.vfloat, f.vfixed,
              f.vfixed > 0 ? f.scalar / f.vfixed : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  std::printf("decode: %zu pictures of a %zux%zu desktop-like sequence\n", count, width, height);
  // The viewer converts with the fixed-point vector rows for every codec; "scalar ms" is the
  // codec's rule pixel by pixel, the speed-up is against that.
  std::printf("%-8s %11s %8s %10s %10s %10s %10s %9s\n", "codec", "size", "pictures", "decode ms",
              "scalar ms", "float ms", "fixed ms", "speed-up");

  double h264_total = 0, h264_whole = 0, h264_tiles = 0, h264_fixed = 0;
  std::optional<double> h264_reference;
  {
    const auto units = encode(Codec::h264, count);
    auto dec = create_h264_decoder();
    if (!dec) return 1;
    const Figures f = run(
        units, [&](const auto& u) { return decode_h264_picture(*dec, u); }, false);
    print("h264", f);
    h264_total = f.total;
    h264_whole = f.whole;
    h264_tiles = f.tiles;
    h264_fixed = f.vfixed;
    h264_reference = ffmpeg_decode(units);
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
    std::printf("%-8s %5ux%-5u %8zu %10.2f %10s %10s %10s %9s\n", "jpeg", size.width, size.height,
                times.size(), median(times), "-", "-", "-", "-");
  }
  std::printf("viewer h264 to RGBA: %.2f ms per picture (OpenH264, the viewer's conversion)\n",
              h264_total);
  std::printf(
      "viewer h264 to RGBA, whole pictures: %.2f ms per picture (conversion alone: changed tiles "
      "%.2f ms, whole picture %.2f ms)\n",
      h264_whole, h264_tiles, h264_fixed);
  if (h264_reference) {
    std::printf(
        "ffmpeg h264 to RGBA: %.2f ms per picture (libavcodec and swscale, one thread, "
        "timed inside its run)\n",
        *h264_reference);
  } else {
    std::printf("ffmpeg h264 to RGBA: failed or not installed\n");
  }
  return 0;
}
