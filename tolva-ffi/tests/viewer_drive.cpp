// Drives the viewer of libtolva_ffi.so for the end-to-end test, and paints a corner of an X
// screen so that its desktop session keeps sending frames.
//
//   viewer_drive paint                         repaints a 32x32 corner of $DISPLAY every 100 ms
//   viewer_drive view DIR PEER CODEC WANT W H [MP4]
//                                              opens a view and checks its pictures and stats;
//                                              with MP4, also records the view for a while
//   viewer_drive refused DIR PEER              opens a view the peer refuses; prints its stats
//   viewer_drive sound DIR PEER MP4            records an H.264 view, then switches the sound on:
//                                              the recording goes on in a second file with sound
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <nlohmann/json.hpp>

#include "tolva-ffi/tolva_ffi.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int paint() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "viewer_drive: no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, screen);
  const Window win =
      XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, 32, 32, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  for (unsigned long n = 0;; ++n) {
    XSetForeground(dpy, gc, (n * 0x3F1D27ul) & 0xFFFFFFul);
    XFillRectangle(dpy, win, gc, 0, 0, 32, 32);
    XFlush(dpy);
    std::this_thread::sleep_for(100ms);
  }
}

nlohmann::json stats(std::int64_t h) {
  std::vector<char> buf(4096);
  std::int32_t n = tolva_viewer_stats(h, buf.data(), static_cast<std::int32_t>(buf.size()));
  if (n < -1) {
    buf.resize(static_cast<std::size_t>(-n));
    n = tolva_viewer_stats(h, buf.data(), static_cast<std::int32_t>(buf.size()));
  }
  if (n < 0) return nullptr;
  return nlohmann::json::parse(std::string(buf.data(), static_cast<std::size_t>(n)));
}

std::vector<std::string> poll_all(std::int64_t h) {
  std::vector<std::string> out;
  std::vector<char> buf(256);
  for (;;) {
    std::int32_t n = tolva_viewer_poll(h, buf.data(), static_cast<std::int32_t>(buf.size()));
    if (n == 0 || n == -1) return out;
    if (n < -1) {
      buf.resize(static_cast<std::size_t>(-n));
      continue;
    }
    out.emplace_back(buf.data(), static_cast<std::size_t>(n));
  }
}

bool near(int got, int want, int slack) { return got >= want - slack && got <= want + slack; }

// Records the open view for 3 s, then stops it. A JPEG view records nothing.
int record(std::int64_t h, const char* path, bool jpeg) {
  if (tolva_viewer_record(h, path) != 0) {
    std::printf("FAIL record did not start\n");
    return 1;
  }
  const auto until = Clock::now() + 3s;
  nlohmann::json st = stats(h);
  bool running = false;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    st = stats(h);
    running = running || (st["rec"].is_object() && st["rec"]["recording"] == true);
  }
  tolva_viewer_record(h, nullptr);
  const nlohmann::json rec = stats(h)["rec"];
  std::printf("recorded %s\n", rec.dump().c_str());
  if (!running || !rec.is_object() || rec["recording"] != false || !rec["error"].is_null()) {
    std::printf("FAIL recording: while running %s, after the stop %s\n", st["rec"].dump().c_str(),
                rec.dump().c_str());
    return 1;
  }
  if (jpeg) {
    if (rec["frames"] != 0 || !rec["files"].empty() || std::filesystem::exists(path)) {
      std::printf("FAIL a JPEG view was recorded\n");
      return 1;
    }
    return 0;
  }
  if (rec["frames"] < 3 || rec["files"].size() != 1 || rec["files"][0] != path) {
    std::printf("FAIL recording counts or files\n");
    return 1;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size < 1000) {
    std::printf("FAIL recording file %s has %ju bytes\n", path, static_cast<std::uintmax_t>(size));
    return 1;
  }
  return 0;
}

int view(const char* dir, const char* peer, const char* codec, const std::string& want_codec,
         int screen_w, int screen_h, const char* mp4) {
  char err[256] = "";
  const std::int64_t h = tolva_viewer_open3(dir, peer, "", 0, 0, codec, err, sizeof err);
  if (h < 1) {
    std::printf("FAIL open: %s\n", err);
    return 1;
  }
  std::vector<std::uint8_t> pixels;
  std::int64_t seq = 0;
  std::int32_t w = 0;
  std::int32_t ht = 0;
  std::vector<std::string> records;
  std::optional<Clock::time_point> opened;
  const auto deadline = Clock::now() + 40s;
  nlohmann::json st;
  bool centre_ok = false;
  std::string centre = "none";
  const int slack = 3;
  while (Clock::now() < deadline) {
    st = stats(h);
    if (st["state"] == "closed") {
      std::printf("FAIL view closed: %s\n", st.dump().c_str());
      return 1;
    }
    if (st["state"] == "open" && !opened) opened = Clock::now();
    for (std::string& r : poll_all(h)) records.push_back(std::move(r));
    std::int64_t got = tolva_viewer_frame(h, seq, pixels.data(),
                                          static_cast<std::int64_t>(pixels.size()), &w, &ht);
    if (got < -1) {
      pixels.resize(static_cast<std::size_t>(-got));
      got = tolva_viewer_frame(h, seq, pixels.data(), static_cast<std::int64_t>(pixels.size()), &w,
                               &ht);
    }
    if (got > 0) {
      seq = got;
      const std::size_t at = (static_cast<std::size_t>(ht / 2) * w + w / 2) * 4;
      centre_ok = near(pixels[at], 255, slack) && near(pixels[at + 1], 0, slack) &&
                  near(pixels[at + 2], 0, slack) && pixels[at + 3] == 255;
      centre = std::to_string(pixels[at]) + "," + std::to_string(pixels[at + 1]) + "," +
               std::to_string(pixels[at + 2]) + "," + std::to_string(pixels[at + 3]);
    }
    if (opened && seq > 0 && Clock::now() - *opened > 2500ms && !st["rtt_ms"].is_null() &&
        st["fps"].get<int>() > 0) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  int failed = 0;
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::printf("FAIL %s: %s\n", what.c_str(), st.dump().c_str());
      failed = 1;
    }
  };
  check(st["state"] == "open", "state");
  check(st["codec"] == want_codec, "codec " + want_codec);
  check(seq > 0, "no picture");
  if (want_codec == "jpeg") {
    check(w > 0 && ht > 0 && w <= 1280 && ht <= 720,
          "jpeg size " + std::to_string(w) + "x" + std::to_string(ht));
  } else {
    check(w == screen_w && ht == screen_h, "size " + std::to_string(w) + "x" + std::to_string(ht));
  }
  check(st["w"].get<int>() == w && st["h"].get<int>() == ht, "header size");
  check(centre_ok, "centre pixel " + centre);
  check(st["fps"].get<int>() > 0, "fps");
  check(!st["rtt_ms"].is_null(), "rtt");
  bool config = false;
  for (const std::string& r : records) {
    auto j = nlohmann::json::parse(r, nullptr, false);
    if (j.is_object() && j.value("t", "") == "config") config = true;
  }
  check(config, "no config record polled");
  if (mp4 != nullptr && failed == 0) failed = record(h, mp4, want_codec == "jpeg");
  std::printf("%s: %s %dx%d, centre %s, %lld pictures, stats %s\n", failed ? "FAIL" : "ok", codec,
              w, ht, centre.c_str(), static_cast<long long>(seq), st.dump().c_str());
  tolva_viewer_close(h);
  return failed;
}

int refused(const char* dir, const char* peer) {
  char err[256] = "";
  const std::int64_t h = tolva_viewer_open3(dir, peer, "", 0, 0, "auto", err, sizeof err);
  if (h < 1) {
    std::printf("FAIL open: %s\n", err);
    return 1;
  }
  const auto deadline = Clock::now() + 30s;
  nlohmann::json st = stats(h);
  while (Clock::now() < deadline && st["state"] != "closed") {
    std::this_thread::sleep_for(20ms);
    st = stats(h);
  }
  std::printf("%s\n", st.dump().c_str());
  tolva_viewer_close(h);
  return st["state"] == "closed" ? 0 : 1;
}

int sound(const char* dir, const char* peer, const char* mp4) {
  char err[256] = "";
  const std::int64_t h = tolva_viewer_open3(dir, peer, "", 0, 0, "h264", err, sizeof err);
  if (h < 1) {
    std::printf("FAIL open: %s\n", err);
    return 1;
  }
  const auto wait_for = [&](auto done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    nlohmann::json st = stats(h);
    while (Clock::now() < deadline && st["state"] != "closed" && !done(st)) {
      std::this_thread::sleep_for(50ms);
      st = stats(h);
    }
    return st;
  };
  nlohmann::json st = wait_for([](const nlohmann::json& s) { return s["frames"] > 0; }, 30s);
  if (st["frames"] == 0) {
    std::printf("FAIL no frames: %s\n", st.dump().c_str());
    tolva_viewer_close(h);
    return 1;
  }
  if (tolva_viewer_record(h, mp4) != 0) {
    std::printf("FAIL record did not start\n");
    tolva_viewer_close(h);
    return 1;
  }
  wait_for([](const nlohmann::json& s) { return s["rec"].is_object() && s["rec"]["frames"] >= 3; },
           20s);
  const std::string on = R"({"t":"audio","on":true})";
  tolva_viewer_input(h, reinterpret_cast<const std::uint8_t*>(on.data()),
                     static_cast<std::int64_t>(on.size()));
  st = wait_for(
      [](const nlohmann::json& s) {
        const nlohmann::json& r = s["rec"];
        return r.is_object() && r["files"].size() == 2 && r["audio"] == true &&
               r["audio_packets"] >= 50;
      },
      30s);
  tolva_viewer_record(h, nullptr);
  const nlohmann::json rec = stats(h)["rec"];
  std::printf("sound: %s\nstats %s\n", rec.dump().c_str(), st.dump().c_str());
  tolva_viewer_close(h);
  const bool ok = rec.is_object() && rec["files"].size() == 2 && rec["audio"] == true &&
                  rec["error"].is_null() && st["audio_on"] == true;
  if (!ok) std::printf("FAIL the sound did not reach a second file\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "paint") return paint();
  if (mode == "view" && (argc == 8 || argc == 9)) {
    return view(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]), std::atoi(argv[7]),
                argc == 9 ? argv[8] : nullptr);
  }
  if (mode == "refused" && argc == 4) return refused(argv[2], argv[3]);
  if (mode == "sound" && argc == 5) return sound(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: viewer_drive paint | view DIR PEER CODEC WANT W H [MP4] | "
               "refused DIR PEER | sound DIR PEER MP4\n");
  return 2;
}
