// Test program for the camera stream: `write OUT N` opens fake:1 (320 wide, 30 per second) and
// writes N encoded frames as one Annex B stream; `check RAW N` reads the same frames decoded by
// ffmpeg as 320 × 240 I420 pictures (the Y planes, video range as encoded) and checks the
// background rows and the counter cells.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vq-desktop/camera/mod.hpp"

namespace {

using namespace vq::desktop;

int write_stream(const char* path, std::size_t n) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EncodedFrame> frames;
  CameraConfig c;
  c.device = "fake:1";
  c.max_width = 320;
  c.fps = 30;
  auto h = open_camera(
      c, [] { return true; },
      [&](EncodedFrame f) {
        std::lock_guard lk(mu);
        if (frames.size() < n) frames.push_back(std::move(f));
        cv.notify_all();
      });
  if (!h) {
    std::fprintf(stderr, "open: %s\n", camera_error_text(h.error()).c_str());
    return 1;
  }
  std::unique_lock lk(mu);
  if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return frames.size() >= n; })) {
    std::fprintf(stderr, "only %zu frames\n", frames.size());
    return 1;
  }
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].seq != i + 1) {
      std::fprintf(stderr, "frame %zu has sequence %llu\n", i,
                   static_cast<unsigned long long>(frames[i].seq));
      return 1;
    }
    out.write(reinterpret_cast<const char*>(frames[i].payload->data()),
              static_cast<std::streamsize>(frames[i].payload->size()));
  }
  std::printf("%zu frames, first keyframe %d, %ux%u\n", frames.size(), frames[0].key,
              frames[0].width, frames[0].height);
  return out ? 0 : 1;
}

int check_stream(const char* path, std::size_t n) {
  constexpr std::size_t W = 320, H = 240, band0 = 90, band1 = 150, cell = 8;
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  constexpr std::size_t frame = W * H * 3 / 2;
  if (raw.size() != n * frame) {
    std::fprintf(stderr, "decoded %zu bytes, want %zu frames of %zu\n", raw.size(), n, frame);
    return 1;
  }
  int faults = 0;
  long last = 0;
  for (std::size_t f = 0; f < n; ++f) {
    const unsigned char* p = raw.data() + f * frame;
    for (std::size_t r = 0; r < H; ++r) {
      if ((r >= band0 && r < band1) || (r >= cell && r < 2 * cell)) continue;
      const double want = 130 + (40 * r) / H;
      double sum = 0;
      int worst = 0;
      for (std::size_t x = 0; x < W; ++x) {
        sum += p[r * W + x];
        worst = std::max(worst, std::abs(p[r * W + x] - static_cast<int>(want)));
      }
      const double mean = sum / W;
      if (std::abs(mean - want) > 3 || worst > 24) {  // the square's edge rings a little
        if (++faults < 10) {
          std::fprintf(stderr, "frame %zu row %zu: mean %.1f, worst %d off %g\n", f, r, mean, worst,
                       want);
        }
      }
    }
    long count = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      int sum = 0;
      for (std::size_t y = cell + 2; y < 2 * cell - 2; ++y) {
        for (std::size_t x = cell * (i + 1) + 2; x < cell * (i + 2) - 2; ++x) sum += p[y * W + x];
      }
      if (sum / 16 > 125) count |= 1L << i;
    }
    if (count <= last) {
      if (++faults < 10) std::fprintf(stderr, "frame %zu counts %ld after %ld\n", f, count, last);
    }
    last = count;
  }
  std::printf("checked %zu frames, last count %ld, %d faults\n", n, last, faults);
  return faults == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s write OUT N | check RAW N\n", argv[0]);
    return 2;
  }
  const std::string cmd = argv[1];
  const auto n = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
  if (cmd == "write") return write_stream(argv[2], n);
  if (cmd == "check") return check_stream(argv[2], n);
  return 2;
}
