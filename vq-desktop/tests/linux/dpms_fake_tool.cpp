// The privacy curtain against an X server's DPMS as the client library sees it: this program
// defines the DPMS calls itself (they win over libXext's at link time), over a server whose
// screen is captured for real (Xvfb has no DPMS of its own).
//   dpms_fake_tool run        → the state before, while the curtain holds (also after local
//                               input woke the monitor, and the picture captured meanwhile),
//                               and after the guard is dropped, one line each
//   dpms_fake_tool incapable  → what a server without a monitor that takes DPMS answers
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/local_actions.hpp"
#include "vq-desktop/screen_capture.hpp"

namespace {

struct FakeDpms {
  std::mutex mutex;
  bool capable = true;
  BOOL enabled = False;
  CARD16 level = DPMSModeOn;
  CARD16 standby = 600, suspend = 900, off = 1200;
};

FakeDpms& fake() {
  static FakeDpms f;
  return f;
}

std::string state() {
  std::lock_guard lock(fake().mutex);
  const FakeDpms& f = fake();
  const char* level = f.level == DPMSModeOff ? "off" : f.level == DPMSModeOn ? "on" : "other";
  return std::string(f.enabled ? "enabled" : "disabled") + " " + level + " " +
         std::to_string(f.standby) + " " + std::to_string(f.suspend) + " " + std::to_string(f.off);
}

}  // namespace

extern "C" {
Bool DPMSQueryExtension(Display*, int* event_base, int* error_base) {
  *event_base = 0;
  *error_base = 0;
  return True;
}
Bool DPMSCapable(Display*) {
  std::lock_guard lock(fake().mutex);
  return fake().capable ? True : False;
}
Status DPMSGetTimeouts(Display*, CARD16* standby, CARD16* suspend, CARD16* off) {
  std::lock_guard lock(fake().mutex);
  *standby = fake().standby;
  *suspend = fake().suspend;
  *off = fake().off;
  return 1;
}
Status DPMSSetTimeouts(Display*, CARD16 standby, CARD16 suspend, CARD16 off) {
  std::lock_guard lock(fake().mutex);
  fake().standby = standby;
  fake().suspend = suspend;
  fake().off = off;
  return 1;
}
Status DPMSEnable(Display*) {
  std::lock_guard lock(fake().mutex);
  fake().enabled = True;
  return 1;
}
Status DPMSDisable(Display*) {
  std::lock_guard lock(fake().mutex);
  fake().enabled = False;
  return 1;
}
Status DPMSForceLevel(Display*, CARD16 level) {
  std::lock_guard lock(fake().mutex);
  // A server refuses a forced level while DPMS is off (BadMatch): nothing changes.
  if (fake().enabled) fake().level = level;
  return 1;
}
Status DPMSInfo(Display*, CARD16* level, BOOL* enabled) {
  std::lock_guard lock(fake().mutex);
  *level = fake().level;
  *enabled = fake().enabled;
  return 1;
}
}

namespace {

bool wait_for_level(CARD16 want) {
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(fake().mutex);
      if (fake().level == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int run() {
  std::printf("before %s\n", state().c_str());
  {
    auto guard = vq::desktop::show_privacy_curtain();
    if (!guard) {
      std::printf("refused: %s\n", guard.error().text().c_str());
      return 3;
    }
    std::printf("held %s\n", state().c_str());
    // Local input wakes the monitor: the curtain switches it off again.
    {
      std::lock_guard lock(fake().mutex);
      fake().level = DPMSModeOn;
    }
    const bool again = wait_for_level(DPMSModeOff);
    std::printf("woken and %s %s\n", again ? "off again" : "left on", state().c_str());
    auto cap = vq::desktop::open_screen_capture("");
    if (!cap) {
      std::printf("capture: %s\n", cap.error().text().c_str());
      return 2;
    }
    int frames = 0;
    for (int i = 0; i < 3; ++i) frames += (*cap)->grab() ? 1 : 0;
    std::printf("frames %d\n", frames);
  }
  std::printf("after %s\n", state().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("dpms_fake_tool"));
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "run") return run();
  if (cmd == "incapable") {
    {
      std::lock_guard lock(fake().mutex);
      fake().capable = false;
    }
    auto guard = vq::desktop::show_privacy_curtain();
    std::printf("%s %s\n", guard ? "held" : ("refused: " + guard.error().text()).c_str(),
                state().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: dpms_fake_tool run | incapable\n");
  return 64;
}
