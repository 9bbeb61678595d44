// Desktop latency benchmark viewer: opens a view through the local daemon's control socket,
// acknowledges and decodes every video frame (OpenH264 or libjpeg-turbo) and prints the
// latency from the host's capture time stamp to arrival and to the decoded picture, and the
// frame rate. Host and viewer share one clock (same machine).
//
// Usage: desktop_viewer SOCKET PEER CODEC [SECONDS] [WARMUP_SECONDS] [FPS] [MAX_WIDTH] [KBPS]
// KBPS other than 0 asks the host for that bit rate with a `config` message; timing starts
// after the host's answer.
//
// desktop_viewer ffi DIR PEER CODEC X_DISPLAY [CHANGES] [FPS] [HOST_LOG] goes through the
// interface library's viewer instead: it paints a square on the host's X display and pulls
// decoded pictures with tolva_viewer_frame until the new colour shows, and prints paint->shown
// percentiles and the median of each stage on the way (the viewer's stamps of each picture, and
// the host's split of grab, convert and encode from its trace lines in HOST_LOG).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <X11/Xlib.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>
#include <wels/codec_api.h>

#include "tolva-ffi/picture_times.hpp"
#include "tolva-ffi/tolva_ffi.h"
#include "vq-net/json_text.hpp"
#include "vq-net/msg_desk.hpp"

namespace {

using nlohmann::json;

std::uint64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::vector<std::uint8_t>& buf) {
  std::size_t off = 0;
  while (off < buf.size()) {
    const ssize_t r = ::write(fd, buf.data() + off, buf.size() - off);
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_message(int fd, const std::string& body) {
  std::vector<std::uint8_t> buf(4 + body.size());
  put_be32(buf.data(), static_cast<std::uint32_t>(body.size()));
  std::memcpy(buf.data() + 4, body.data(), body.size());
  return write_all(fd, buf);
}

std::optional<std::string> read_message(int fd) {
  std::uint8_t head[4];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  std::string body(be(head, 4), '\0');
  if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
  return body;
}

bool write_record(int fd, const vq::msg::DeskFromViewer& record) {
  const std::string body = vq::msg::desk_viewer_text(record);
  std::vector<std::uint8_t> buf(5 + body.size());
  buf[0] = 0x11;
  put_be32(buf.data() + 1, static_cast<std::uint32_t>(body.size()));
  std::memcpy(buf.data() + 5, body.data(), body.size());
  return write_all(fd, buf);
}

struct H264Decoder {
  ISVCDecoder* dec = nullptr;
  H264Decoder() {
    if (WelsCreateDecoder(&dec) != 0) return;
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    dec->Initialize(&param);
  }
  ~H264Decoder() {
    if (dec != nullptr) {
      dec->Uninitialize();
      WelsDestroyDecoder(dec);
    }
  }
  // True when the access unit gave a picture.
  bool decode(const std::uint8_t* data, std::size_t size) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const DECODING_STATE st = dec->DecodeFrameNoDelay(data, static_cast<int>(size), planes, &info);
    return st == dsErrorFree && info.iBufferStatus == 1;
  }
};

struct JpegDecoder {
  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> rgb;
  ~JpegDecoder() { tjDestroy(tj); }
  bool decode(const std::uint8_t* data, std::size_t size) {
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &sub, &cs) != 0)
      return false;
    rgb.resize(std::size_t(w) * h * 4);
    return tjDecompress2(tj, data, static_cast<unsigned long>(size), rgb.data(), w, 0, h, TJPF_RGBX,
                         0) == 0;
  }
};

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, std::size_t(q * (v.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.99), v.back()};
}

// ---- through the interface library ----------------------------------------------------------

struct Rgb {
  int r, g, b;
};

bool close_to(const std::uint8_t* px, Rgb c) {
  return std::abs(px[0] - c.r) < 48 && std::abs(px[1] - c.g) < 48 && std::abs(px[2] - c.b) < 48;
}

std::string viewer_stats(std::int64_t h) {
  std::vector<char> buf(4096);
  const std::int32_t n = tolva_viewer_stats(h, buf.data(), static_cast<std::int32_t>(buf.size()));
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string("{}");
}

// The stages of one change on its way from the host's screen to the viewer's picture, in
// milliseconds; they add up to paint->shown.
enum Stage { capture_wait, grab, convert, encode, send, receive, decode, hand_over, stage_count };
constexpr const char* kStageNames[stage_count] = {
    "capture wait", "grab", "convert", "encode", "send", "receive", "decode", "hand-over"};
constexpr const char* kStageMeaning[stage_count] = {
    "paint until the grab that saw it starts (the capture tick)",
    "screen grab on the host (with the fingerprint when that can decide a skip)",
    "BGRA to I420 on the host",
    "the encoder proper on the host",
    "encoded until the host's sender wrote the frame",
    "written until the viewer's receive loop had all of it (QUIC, both daemons)",
    "arrived until decoded into RGBA (decode queue, decoder, conversion)",
    "decoded until tolva_viewer_frame handed it to the caller",
};

// The host's own split of one frame's grab, convert and encode, from its trace log, by the
// frame's capture time.
struct HostSplit {
  double grab = 0, convert = 0, encode = 0;
};

std::map<std::uint64_t, HostSplit> read_host_splits(const std::string& path) {
  std::map<std::uint64_t, HostSplit> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  const std::regex line(
      "帧 [0-9]+：抓图 ([0-9]+) µs，转换 ([0-9]+) µs，编码 ([0-9]+) µs，采集时刻 ([0-9]+)");
  std::string text;
  std::smatch m;
  while (std::getline(in, text)) {
    if (!std::regex_search(text, m, line)) continue;
    out[std::stoull(m[4].str())] = HostSplit{
        std::stod(m[1].str()) / 1000, std::stod(m[2].str()) / 1000, std::stod(m[3].str()) / 1000};
  }
  return out;
}

// Waits up to `limit` for the host's answer to a change of settings: its `config` record.
bool wait_for_config(std::int64_t h, unsigned fps, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buf(65536);
  while (std::chrono::steady_clock::now() - start < limit) {
    const std::int32_t n = tolva_viewer_poll(h, buf.data(), static_cast<std::int32_t>(buf.size()));
    if (n > 0) {
      const json record = vq::parse_json_or_discarded(std::string(buf.data(), n));
      if (record.is_object() && record.value("t", "") == "config" &&
          record.value("fps", 0u) == fps) {
        return true;
      }
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Paints a square in the bottom right corner of the host's screen, alternating between two
// colours, and measures how long each change takes to show in the viewer's decoded picture, and
// where that time goes. FPS other than 0 asks the host for that frame rate first; HOST_LOG is the
// host daemon's log with its per-frame trace lines.
int run_ffi(const std::string& dir, const std::string& peer, const std::string& codec,
            const std::string& x_display, int changes, unsigned fps, const std::string& host_log) {
  Display* dpy = XOpenDisplay(x_display.c_str());
  if (dpy == nullptr) {
    std::fprintf(stderr, "ffi: no X display %s\n", x_display.c_str());
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const int sw = DisplayWidth(dpy, screen);
  const int sh = DisplayHeight(dpy, screen);
  constexpr int side = 96;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, screen);
  const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), sw - side, sh - side, side, side,
                                   0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  const Rgb colours[2] = {{255, 220, 0}, {0, 40, 255}};
  const auto paint = [&](Rgb c) {
    XSetForeground(dpy, gc, static_cast<unsigned long>(c.r << 16 | c.g << 8 | c.b));
    XFillRectangle(dpy, win, gc, 0, 0, side, side);
    XSync(dpy, False);
  };
  paint(colours[1]);

  char err[256] = "";
  const std::int64_t h =
      tolva_viewer_open3(dir.c_str(), peer.c_str(), "", 1, 0, codec.c_str(), err, sizeof err);
  if (h < 1) {
    std::fprintf(stderr, "ffi: open: %s\n", err);
    return 1;
  }
  if (fps != 0) {
    vq::msg::desk_viewer::Config change;
    change.fps = fps;
    const std::string text = vq::msg::desk_viewer_text(change);
    tolva_viewer_input(h, reinterpret_cast<const std::uint8_t*>(text.data()),
                       static_cast<std::int64_t>(text.size()));
  }
  std::vector<std::uint8_t> pixels;
  std::int64_t seq = 0;
  std::int32_t w = 0;
  std::int32_t ht = 0;
  // The marker's centre in a picture that the host may have scaled.
  const auto marker = [&]() -> const std::uint8_t* {
    const int x = static_cast<int>((sw - side / 2) * static_cast<double>(w) / sw);
    const int y = static_cast<int>((sh - side / 2) * static_cast<double>(ht) / sh);
    return pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
  };
  // Waits up to `limit` for a picture whose marker shows `c`; when it came (Unix µs), or none.
  const auto wait_for = [&](Rgb c,
                            std::chrono::milliseconds limit) -> std::optional<std::uint64_t> {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      std::int64_t got = tolva_viewer_frame(h, seq, pixels.data(),
                                            static_cast<std::int64_t>(pixels.size()), &w, &ht);
      if (got < -1) {
        pixels.resize(static_cast<std::size_t>(-got));
        continue;
      }
      if (got > 0) {
        seq = got;
        if (close_to(marker(), c)) return now_us();
      }
      // Fine enough that the poll adds little to what is measured.
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return std::nullopt;
  };

  int status = 0;
  if (fps != 0 && !wait_for_config(h, fps, std::chrono::seconds(20))) {
    std::fprintf(stderr, "ffi %s: the host did not switch to %u fps: %s\n", codec.c_str(), fps,
                 viewer_stats(h).c_str());
    status = 1;
  }
  if (status == 0 && !wait_for(colours[1], std::chrono::seconds(20))) {
    std::fprintf(stderr, "ffi %s: no first picture: %s\n", codec.c_str(), viewer_stats(h).c_str());
    status = 1;
  }
  // The encoder settles after its first key frame.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> shown;
  struct Sample {
    double total;
    std::array<double, stage_count> ms;
    std::uint64_t capture_us;
  };
  std::vector<Sample> samples;
  int missed = 0;
  for (int i = 0; status == 0 && i < changes; ++i) {
    const Rgb c = colours[i % 2];
    paint(c);
    const std::uint64_t painted = now_us();
    if (std::optional<std::uint64_t> at = wait_for(c, std::chrono::seconds(3))) {
      const double total = (double(*at) - double(painted)) / 1000;
      shown.push_back(total);
      if (const auto t = tolva::ffi::picture_times(h, static_cast<std::uint64_t>(seq));
          t && t->capture_us != 0) {
        const auto span = [](std::uint64_t a, std::uint64_t b) {
          return (double(b) - double(a)) / 1000;
        };
        Sample s{total, {}, t->capture_us};
        s.ms[capture_wait] = span(painted, t->capture_us);
        // Until the host's split is known the whole grab-to-encoded time counts as encode.
        s.ms[encode] = t->encode_us / 1000.0;
        s.ms[send] = span(t->capture_us + t->encode_us, t->send_us);
        s.ms[receive] = span(t->send_us, t->received_us);
        s.ms[decode] = span(t->received_us, t->decoded_us);
        s.ms[hand_over] = span(t->decoded_us, *at);
        samples.push_back(s);
      }
    } else {
      ++missed;
    }
    // Changes apart by a few frame times, at varying phases of the capture clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + (i * 37) % 100));
  }
  if (status == 0) {
    const auto p = percentiles(shown);
    const json st = vq::parse_json_or_discarded(viewer_stats(h));
    std::printf(
        "%-5s %dx%d through libtolva_ffi (decoded by %s): paint->shown p50 %6.1f ms  p99 "
        "%6.1f ms  max %6.1f ms (%zu changes, %d missed), decode_ms %s\n",
        codec.c_str(), w, ht, st.value("codec", std::string("?")).c_str(), p.p50, p.p99, p.max,
        shown.size(), missed, st.contains("decode_ms") ? st["decode_ms"].dump().c_str() : "?");
    if (shown.empty()) status = 1;

    const std::map<std::uint64_t, HostSplit> splits = read_host_splits(host_log);
    std::size_t split = 0;
    for (Sample& s : samples) {
      const auto found = splits.find(s.capture_us);
      if (found == splits.end()) continue;
      ++split;
      // The host's own clock reading of the whole step is the frame header's; the split
      // divides it.
      const double whole = s.ms[encode];
      s.ms[grab] = std::min(found->second.grab, whole);
      s.ms[convert] = std::min(found->second.convert, whole - s.ms[grab]);
      s.ms[encode] = whole - s.ms[grab] - s.ms[convert];
    }
    std::printf("      %zu changes with stage times (%zu with the host's grab/convert split):\n",
                samples.size(), split);
    std::printf("      %-13s %8s %8s  %s\n", "stage", "p50 ms", "p99 ms", "from .. to");
    for (int k = 0; k < stage_count; ++k) {
      std::vector<double> v;
      for (const Sample& s : samples) {
        if ((k == grab || k == convert) && splits.count(s.capture_us) == 0) continue;
        v.push_back(s.ms[k]);
      }
      const auto q = percentiles(v);
      std::printf("      %-13s %8.1f %8.1f  %s\n", kStageNames[k], q.p50, q.p99, kStageMeaning[k]);
    }
    // The p99 of a few dozen changes is their slowest one: where its time went.
    if (const auto slowest =
            std::max_element(samples.begin(), samples.end(),
                             [](const Sample& a, const Sample& b) { return a.total < b.total; });
        slowest != samples.end()) {
      std::printf("      slowest change %.1f ms:", slowest->total);
      for (int k = 0; k < stage_count; ++k) {
        std::printf("%s %s %.1f", k == 0 ? "" : ",", kStageNames[k], slowest->ms[k]);
      }
      std::printf("\n");
    }
  }
  tolva_viewer_close(h);
  XCloseDisplay(dpy);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "ffi") {
    return run_ffi(argv[2], argv[3], argv[4], argv[5], argc > 6 ? std::atoi(argv[6]) : 20,
                   argc > 7 ? static_cast<unsigned>(std::atoi(argv[7])) : 0,
                   argc > 8 ? argv[8] : "");
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s SOCKET PEER CODEC [SECONDS] [WARMUP] [FPS] [MAX_WIDTH] [KBPS]\n",
                 argv[0]);
    return 2;
  }
  const std::string sock_path = argv[1];
  const std::string peer = argv[2];
  const std::string codec = argv[3];
  const double seconds = argc > 4 ? std::atof(argv[4]) : 10;
  const double warmup = argc > 5 ? std::atof(argv[5]) : 2;
  const unsigned fps = argc > 6 ? std::atoi(argv[6]) : 30;
  const unsigned max_width = argc > 7 ? std::atoi(argv[7]) : 1920;
  const unsigned kbps = argc > 8 ? std::atoi(argv[8]) : 0;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("connect");
    return 1;
  }
  // A host that stops sending ends the run instead of hanging it.
  const timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const json open = {{"op", "open"},
                     {"peer", peer},
                     {"req",
                      {{"svc", "desktop"},
                       {"display", ""},
                       {"view_only", true},
                       {"fps", fps},
                       {"max_width", max_width},
                       {"codecs", {codec}}}}};
  if (!write_message(fd, open.dump())) return 1;
  const auto reply = read_message(fd);
  if (!reply) {
    std::fprintf(stderr, "%s: no answer to open\n", codec.c_str());
    return 1;
  }
  const json resp = vq::parse_json_or_discarded(*reply);
  if (!resp.is_object() || !resp.value("ok", false)) {
    std::fprintf(stderr, "%s: refused: %s\n", codec.c_str(), reply->c_str());
    return 1;
  }

  H264Decoder h264;
  JpegDecoder jpeg;
  std::vector<double> to_sent, to_recv, to_decoded;
  std::uint64_t frames = 0, keys = 0, bytes = 0, undecoded = 0;
  std::uint32_t width = 0, height = 0;
  json last_cap;
  std::string shown_codec;
  std::uint64_t kbps_shown = 0;
  std::uint64_t measure_from = now_us() + std::uint64_t(warmup * 1e6);
  std::uint64_t measure_to = measure_from + std::uint64_t(seconds * 1e6);
  if (kbps != 0) {
    vq::msg::desk_viewer::Config change;
    change.kbps = kbps;
    if (!write_record(fd, change)) return 1;
    measure_from = measure_to = UINT64_MAX;
  }
  std::vector<std::uint8_t> payload;
  for (;;) {
    std::uint8_t head[5];
    if (!read_exact(fd, head, 5)) {
      std::fprintf(stderr, "%s: the view ended early\n", codec.c_str());
      return 1;
    }
    payload.resize(be(head + 1, 4));
    if (!read_exact(fd, payload.data(), payload.size())) return 1;
    const std::uint64_t recv_us = now_us();
    if (recv_us >= measure_to) break;
    if (head[0] == 0x11) {
      const auto r = vq::rec::from_json<vq::msg::DeskFromHost>(
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      if (!r) continue;
      if (const auto* stats = std::get_if<vq::msg::desk_host::Stats>(&*r)) last_cap = stats->cap;
      if (const auto* config = std::get_if<vq::msg::desk_host::Config>(&*r)) {
        shown_codec = config->codec;
        kbps_shown = config->kbps;
        // The new pipeline runs from the answer to the bit-rate change on.
        if (kbps != 0 && kbps_shown == kbps && measure_from == UINT64_MAX) {
          measure_from = recv_us + std::uint64_t(warmup * 1e6);
          measure_to = measure_from + std::uint64_t(seconds * 1e6);
        }
      }
      continue;
    }
    if (head[0] != 0x10 || payload.size() < 34) continue;
    const std::uint8_t* h = payload.data();
    const std::uint64_t seq = be(h + 6, 8);
    // Acknowledge at once, as the viewer does, so that the host's in-flight limit reopens.
    if (!write_record(fd, vq::msg::desk_viewer::Ack{seq})) return 1;
    const std::uint64_t capture_us = be(h + 14, 8);
    const std::uint64_t send_us = be(h + 26, 8);
    const bool ok = (h[1] & 0x80) ? jpeg.decode(h + 34, payload.size() - 34)
                                  : h264.decode(h + 34, payload.size() - 34);
    const std::uint64_t decoded_us = now_us();
    if (recv_us < measure_from) continue;
    ++frames;
    bytes += payload.size() - 34;
    if (h[1] & 0x01) ++keys;
    width = static_cast<std::uint32_t>(be(h + 2, 2));
    height = static_cast<std::uint32_t>(be(h + 4, 2));
    to_sent.push_back((double(send_us) - double(capture_us)) / 1000);
    to_recv.push_back((double(recv_us) - double(capture_us)) / 1000);
    if (ok)
      to_decoded.push_back((double(decoded_us) - double(capture_us)) / 1000);
    else
      ++undecoded;
  }
  ::close(fd);

  const auto s = percentiles(to_sent), r = percentiles(to_recv), d = percentiles(to_decoded);
  std::printf(
      "%-5s %ux%u (host codec %s, %llu kbps, asked %u fps, max width %u): %.1f fps, %llu frames "
      "(%llu key, %llu not"
      " decoded), %.0f kB/frame\n",
      codec.c_str(), width, height, shown_codec.c_str(),
      static_cast<unsigned long long>(kbps_shown), fps, max_width, frames / seconds,
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(keys),
      static_cast<unsigned long long>(undecoded), frames ? bytes / 1000.0 / frames : 0.0);
  std::printf("      capture->sent      p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms\n", s.p50, s.p99,
              s.max);
  std::printf("      capture->received  p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms\n", r.p50, r.p99,
              r.max);
  std::printf("      capture->decoded   p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms\n", d.p50, d.p99,
              d.max);
  if (!last_cap.is_null()) std::printf("      host stats: %s\n", last_cap.dump().c_str());
  return frames > 0 ? 0 : 1;
}
