// Screen capture benchmark: median milliseconds per 1920×1080 grab with MIT-SHM ("xshm") and
// with XGetImage ("x11"), beside ffmpeg's x11grab (XCB, shared memory) timed inside one run on
// the same X server and a plain memcpy of one frame. Starts its own Xvfb unless DISPLAY names a
// live server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "vq-desktop/displays.hpp"
#include "vq-desktop/screen_capture.hpp"

extern char** environ;

namespace {

using bench::Clock;

using bench::median;
using bench::ms;

// A private Xvfb on a display number it picks itself; stopped by pid.
class Server {
 public:
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Nothing of the caller's is inherited: a pipe kept open would outlive the benchmark.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                          "1920x1080x24", "-nolisten",  "tcp",      nullptr};
    const int rc =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = 0;
      return false;
    }
    // Read up to the newline: the server writes it separately and dies if the pipe is gone.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    return true;
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

struct Figures {
  std::string name;
  double median = 0;
  double best = 0;
};

// None after printing why; the caller returns, so that the server is stopped.
std::optional<Figures> run_backend(bool xgetimage, std::size_t count) {
  auto cap =
      xgetimage ? vq::desktop::open_xgetimage_capture("") : vq::desktop::open_screen_capture("");
  if (!cap) {
    std::fprintf(stderr, "capture: %s\n", cap.error().text().c_str());
    return std::nullopt;
  }
  for (int i = 0; i < 5; ++i) (void)(*cap)->grab();
  std::vector<double> times;
  for (std::size_t i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto pic = (*cap)->grab();
    const auto t1 = Clock::now();
    if (!pic || pic->width != 1920 || pic->height != 1080) {
      std::fprintf(stderr, "grab: not a 1920×1080 picture\n");
      return std::nullopt;
    }
    times.push_back(ms(t1 - t0));
  }
  return Figures{std::string((*cap)->name()), median(times),
                 *std::min_element(times.begin(), times.end())};
}

double memcpy_ms(std::size_t count) {
  std::vector<std::uint8_t> a(1920 * 1080 * 4, 1), b(a.size());
  std::vector<double> times;
  for (std::size_t i = 0; i < count; ++i) {
    a[i % a.size()] = static_cast<std::uint8_t>(i);
    const auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), a.size());
    times.push_back(ms(Clock::now() - t0));
  }
  return median(times) + (b[0] == 0xfe ? 1e-9 : 0);
}

// ffmpeg grabbing as fast as it can, timed inside its one run: x11grab stamps each frame with
// the time its grab began, so the gaps between stamps are its time per frame, without ffmpeg's
// start-up. The first frames are left out, as for our backends. None when it fails.
std::optional<Figures> ffmpeg_grab(const std::string& display, std::size_t count) {
  constexpr std::size_t warmup = 5;
  // Without the checksum, showinfo only prints; the pointer is left out as our backends do.
  const std::string cmd =
      "ffmpeg -hide_banner -nostdin -loglevel info -f x11grab -draw_mouse 0 -framerate 1000 "
      "-video_size 1920x1080 -i " +
      display + " -frames:v " + std::to_string(count + warmup + 1) +
      " -vf showinfo=checksum=0 -f null - 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::vector<double> stamps;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strstr(line, "Parsed_showinfo") == nullptr) continue;
    if (const char* at = std::strstr(line, "pts_time:")) stamps.push_back(std::atof(at + 9));
  }
  if (::pclose(p) != 0 || stamps.size() < warmup + 2) return std::nullopt;
  std::vector<double> times;
  for (std::size_t i = warmup + 1; i < stamps.size(); ++i) {
    times.push_back((stamps[i] - stamps[i - 1]) * 1000);
  }
  return Figures{"ffmpeg x11grab", median(times), *std::min_element(times.begin(), times.end())};
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  Server server;
  std::string display;
  // A DISPLAY that answers is used as it is.
  if (const char* d = std::getenv("DISPLAY");
      d != nullptr && !vq::desktop::list_monitors().empty()) {
    display = d;
  } else if (server.start()) {
    display = server.display();
  } else {
    std::fprintf(stderr, "no DISPLAY and Xvfb did not start\n");
    return 1;
  }
  std::printf("capture: %zu grabs of 1920x1080 on X display %s\n", count, display.c_str());
  std::printf("%-34s %10s %9s\n", "path", "median ms", "best ms");
  const auto shm_run = run_backend(false, count);
  const auto get_run = run_backend(true, count);
  if (!shm_run || !get_run) return 1;
  const Figures& shm = *shm_run;
  const Figures& get = *get_run;
  std::printf("%-34s %10.2f %9.2f\n", ("vq " + shm.name + " (XShmGetImage)").c_str(), shm.median,
              shm.best);
  std::printf("%-34s %10.2f %9.2f\n", ("vq " + get.name + " (XGetImage)").c_str(), get.median,
              get.best);
  std::printf("%-34s %10.2f %9s\n", "memcpy of one frame", memcpy_ms(count), "-");

  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
    std::printf("reference: ffmpeg not installed\n");
  } else {
    const std::optional<Figures> ff = ffmpeg_grab(display, count);
    if (!ff) {
      std::printf("%-34s %10s\n", "ffmpeg x11grab", "failed");
    } else {
      std::printf("%-34s %10.2f %9.2f  (gaps between its frames' grab stamps, one run)\n",
                  "ffmpeg x11grab (XCB SHM)", ff->median, ff->best);
      if (ff->median > 0) {
        std::printf("vq xshm / ffmpeg x11grab: %.2f of its time per grab\n",
                    shm.median / ff->median);
      }
    }
  }
  if (shm.median > 0) std::printf("xshm / XGetImage: %.2fx faster\n", get.median / shm.median);
  return 0;
}
