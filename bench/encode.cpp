// Encoding benchmark: median milliseconds per frame for grab, convert and encode of a
// 1920×1080 desktop-like sequence with H.264, AV1 and JPEG, beside ffmpeg's libx264
// (ultrafast, zerolatency) on the same raw frames.
#include "vq-desktop/encode.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/timing.hpp"
#include "vq-desktop/capture.hpp"
#include "vq-desktop/image.hpp"

namespace {

using bench::Clock;
using vq::desktop::Codec;

constexpr std::size_t width = 1920;
constexpr std::size_t height = 1080;
constexpr std::uint32_t fps = 30;
constexpr std::uint32_t kbps = 4000;

using bench::median;
using bench::ms;

struct Figures {
  double total = 0;
  double grab = 0;  // grab and fingerprint
  double convert = 0;
  double coded = 0;  // median over the pictures that produced a frame
  std::size_t frames = 0;
  std::size_t bytes = 0;
};

// JPEG gets a budget that never runs dry, so that every picture is encoded and timed.
Figures run_codec(Codec codec, std::size_t count) {
  auto backend = vq::desktop::open_synthetic_capture({.width = width, .height = height});
  const std::uint32_t rate = codec == Codec::jpeg ? 1'000'000 : kbps;
  auto enc = vq::desktop::new_encoder(fps, rate, 1920, 1, codec);
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().text().c_str());
    std::exit(1);
  }
  std::vector<double> total, grab, convert, coded;
  Figures out;
  std::uint64_t prev = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto pic = backend->grab();
    const std::uint64_t fp = vq::desktop::picture_fingerprint(*pic);
    const auto tg = Clock::now();
    auto frame = vq::desktop::encode_picture(*enc, *pic, i == 0, i * 1000 / fps, false,
                                             i != 0 && fp == prev);
    const auto t1 = Clock::now();
    prev = fp;
    if (!frame) {
      std::fprintf(stderr, "encode: %s\n", frame.error().text().c_str());
      std::exit(1);
    }
    total.push_back(ms(t1 - t0));
    grab.push_back(ms(tg - t0));
    convert.push_back(ms(enc->last_convert_time()));
    if (frame->has_value()) {
      coded.push_back(ms(t1 - t0));
      ++out.frames;
      out.bytes += (*frame)->payload.size();
    }
  }
  out.total = median(total);
  out.grab = median(grab);
  out.convert = median(convert);
  out.coded = median(coded);
  return out;
}

// Mean wall time per frame of ffmpeg reading the raw frames from a pipe; -1 when it fails.
double run_ffmpeg(const std::vector<std::uint8_t>& raw, std::size_t count, const char* threads) {
  std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -f rawvideo -pix_fmt bgra -s " +
                    std::to_string(width) + "x" + std::to_string(height) + " -r " +
                    std::to_string(fps) +
                    " -i - -c:v libx264 -preset ultrafast -tune zerolatency -b:v " +
                    std::to_string(kbps) + "k " + threads + " -f null -";
  const auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "w");
  if (p == nullptr) return -1;
  const std::size_t frame_bytes = width * height * 4;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::fwrite(raw.data() + i * frame_bytes, 1, frame_bytes, p) != frame_bytes) break;
  }
  const int rc = pclose(p);
  const auto t1 = Clock::now();
  if (rc != 0) return -1;
  return ms(t1 - t0) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 120;
  std::printf("encode: %zu frames of a %zux%zu desktop-like sequence, %u fps, %u kbps\n", count,
              width, height, fps, kbps);
  // "median ms" counts every picture, also those the encoder skipped; "coded ms" only those
  // that produced a frame.
  std::printf("%-28s %10s %9s %11s %9s %8s %10s\n", "path", "median ms", "grab ms", "convert ms",
              "coded ms", "frames", "avg bytes");
  struct Row {
    const char* name;
    Codec codec;
  };
  for (const Row& r : {Row{"h264 (openh264)", Codec::h264}, Row{"av1 (libaom)", Codec::av1},
                       Row{"jpeg (libjpeg-turbo)", Codec::jpeg}}) {
    const Figures f = run_codec(r.codec, count);
    std::printf("%-28s %10.2f %9.2f %11.2f %9.2f %8zu %10zu\n", r.name, f.total, f.grab, f.convert,
                f.coded, f.frames, f.frames ? f.bytes / f.frames : 0);
  }

  // The same frames, captured up front, for the reference encoder.
  auto backend = vq::desktop::open_synthetic_capture({.width = width, .height = height});
  std::vector<std::uint8_t> raw;
  raw.reserve(count * width * height * 4);
  for (std::size_t i = 0; i < count; ++i) {
    auto pic = backend->grab();
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* row = pic->data + y * pic->stride;
      raw.insert(raw.end(), row, row + width * 4);
    }
  }
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
    std::printf("reference: ffmpeg not installed\n");
    return 0;
  }
  for (const char* threads : {"", "-threads 1"}) {
    const double per = run_ffmpeg(raw, count, threads);
    std::string name = std::string("ffmpeg libx264 ultrafast") + (*threads ? " 1 thr" : "");
    if (per < 0) {
      std::printf("%-28s %10s\n", name.c_str(), "failed");
    } else {
      std::printf("%-28s %10.2f %9s %11s %9s %8zu %10s  (mean wall per frame, whole process)\n",
                  name.c_str(), per, "-", "-", "-", count, "-");
    }
  }
  return 0;
}
