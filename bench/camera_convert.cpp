// Camera conversion benchmark: median milliseconds per 1920×1080 picture for YUYV, NV12 and
// Motion-JPEG to I420, beside ffmpeg converting the same pictures (read from files) in this run.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "vq-desktop/camera/convert.hpp"
#include "vq-desktop/camera/fake.hpp"

namespace {

using bench::Clock;
using bench::median;
using bench::ms;
using namespace vq::desktop;

// Draws sixty I420 pictures, packs them as YUYV and NV12 in memory and on disk, and has ffmpeg
// encode the YUYV ones as JPEG. Each format is then converted back to I420 twice: by the project's
// converters from memory, timed call by call, and by an ffmpeg process reading the files, timed as
// a whole. The input files must therefore be complete before the first ffmpeg run, and the
// directory is removed only after the last.
constexpr std::uint32_t W = 1920, H = 1080;
constexpr std::size_t kCount = 60;

using PixelBuf = std::vector<std::uint8_t>;

// I420 holds one chroma row for two rows of pixels, so r / 2 makes both rows of a pair read the
// same one. For r = 3 and g = 5 the four bytes go to 3 * 3840 + 20, with luma from columns 10 and
// 11 of row 3 and chroma from entry 5 of chroma row 1.
void to_yuyv(const PixelBuf& i420, PixelBuf& out) {
  out.resize(std::size_t{W} * H * 2);
  const std::uint8_t* y = i420.data();
  const std::uint8_t* u = y + W * H;
  const std::uint8_t* v = u + W * H / 4;
  for (std::size_t r = 0; r < H; ++r) {
    for (std::size_t g = 0; g < W / 2; ++g) {
      std::uint8_t* p = out.data() + r * W * 2 + 4 * g;
      p[0] = y[r * W + 2 * g];
      p[1] = u[(r / 2) * (W / 2) + g];
      p[2] = y[r * W + 2 * g + 1];
      p[3] = v[(r / 2) * (W / 2) + g];
    }
  }
}

void to_nv12(const PixelBuf& i420, PixelBuf& out) {
  // Assigning the luma plane also drops what the buffer held before, so the appended U and V pairs
  // start right at W * H.
  out.assign(i420.begin(), i420.begin() + W * H);
  const std::uint8_t* u = i420.data() + W * H;
  const std::uint8_t* v = u + W * H / 4;
  for (std::size_t i = 0; i < W * H / 4; ++i) {
    out.push_back(u[i]);
    out.push_back(v[i]);
  }
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Mean wall milliseconds per picture of one ffmpeg run over all pictures; -1 when it fails.
double ffmpeg_ms(const std::string& input) {
  const std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -threads 1 " + input +
                          " -threads 1 -f rawvideo -pix_fmt yuv420p -y /dev/null";
  const auto t0 = Clock::now();
  if (!run(cmd)) return -1;
  // Process start and file reading are spread over the pictures: a run of 120 ms counts as 2 ms
  // each.
  return ms(Clock::now() - t0) / kCount;
}

template <class F>
double ours(F convert) {
  std::vector<double> t;
  // One output frame serves all 180 timed calls, so storage it keeps from one call is there for
  // the next.
  I420Frame out;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < kCount; ++i) {
      const auto t0 = Clock::now();
      if (!convert(i, out)) {
        std::fprintf(stderr, "conversion failed\n");
        std::exit(1);
      }
      t.push_back(ms(Clock::now() - t0));
    }
  }
  return median(t);
}

}  // namespace

int main() {
  const bool have_ffmpeg = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
  char tmpl[] = "/tmp/camera_convert.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<PixelBuf> yuyv(kCount), nv12(kCount), jpeg;
  PixelBuf i420(std::size_t{W} * H * 3 / 2);
  {
    // The block closes both streams, which flushes them before ffmpeg opens the files.
    std::ofstream fy(dir + "/in.yuyv", std::ios::binary), fn(dir + "/in.nv12", std::ios::binary);
    for (std::size_t i = 0; i < kCount; ++i) {
      draw_fake_picture(i420, W, H, static_cast<std::uint32_t>(i % 3), i + 1, 30);
      to_yuyv(i420, yuyv[i]);
      to_nv12(i420, nv12[i]);
      fy.write(reinterpret_cast<const char*>(yuyv[i].data()), yuyv[i].size());
      fn.write(reinterpret_cast<const char*>(nv12[i].data()), nv12[i].size());
    }
  }
  const std::string raw = "-f rawvideo -s 1920x1080 -pix_fmt ";
  // The Motion-JPEG pictures are ffmpeg's own, as a camera would send them.
  if (have_ffmpeg &&
      run("ffmpeg -hide_banner -nostdin -loglevel error " + raw + "yuyv422 -i " + dir +
          "/in.yuyv -pix_fmt yuvj422p -q:v 3 -f image2 " + dir + "/%03d.jpg")) {
    // ffmpeg numbers its image files from 1, so 001.jpg becomes jpeg[0].
    for (std::size_t i = 1; i <= kCount; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/%03zu.jpg", i);
      std::ifstream f(dir + name, std::ios::binary);
      jpeg.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  std::printf("camera pictures 1920x1080 to I420, %zu pictures, median ms per picture\n", kCount);
  // A negative reference means there is no ffmpeg time. Otherwise the factor is ffmpeg's time over
  // ours: 4 ms against 2 ms prints x2.00, and above 1 ours is faster.
  auto line = [&](const char* name, double mine, double ref) {
    if (ref < 0) {
      std::printf("%-6s ours %7.2f ms   ffmpeg %s\n", name, mine,
                  have_ffmpeg ? "failed" : "not installed");
    } else {
      std::printf(
          "%-6s ours %7.2f ms   ffmpeg %7.2f ms (x%.2f; -threads 1, mean wall per "
          "picture of the whole process)\n",
          name, mine, ref, ref / mine);
    }
  };
  line("YUYV", ours([&](std::size_t i, I420Frame& o) {
         return yuyv_to_i420(yuyv[i], W * 2, W, H, false, o).has_value();
       }),
       have_ffmpeg ? ffmpeg_ms(raw + "yuyv422 -i " + dir + "/in.yuyv") : -1);
  line("NV12", ours([&](std::size_t i, I420Frame& o) {
         return nv12_buffer_to_i420(nv12[i], W, W, H, o).has_value();
       }),
       have_ffmpeg ? ffmpeg_ms(raw + "nv12 -i " + dir + "/in.nv12") : -1);
  // The list stays empty when ffmpeg is absent or its encoding failed, and then neither side is
  // timed.
  if (jpeg.size() == kCount) {
    MjpegConverter conv;
    line("MJPEG", ours([&](std::size_t i, I420Frame& o) {
           return conv.mjpeg_to_i420(jpeg[i], o).has_value();
         }),
         ffmpeg_ms("-f image2 -i " + dir + "/%03d.jpg"));
  } else {
    std::printf("MJPEG  skipped: ffmpeg made no pictures\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
