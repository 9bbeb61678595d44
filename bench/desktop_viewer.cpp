// Desktop latency benchmark viewer: opens a view through the local daemon's control socket,
// acknowledges and decodes every video frame (OpenH264 or libjpeg-turbo) and prints the
// latency from the host's capture time stamp to arrival and to the decoded picture, and the
// frame rate. Host and viewer share one clock (same machine).
//
// Usage: desktop_viewer SOCKET PEER CODEC [SECONDS] [WARMUP_SECONDS] [FPS] [MAX_WIDTH] [KBPS]
// KBPS other than 0 asks the host for that bit rate with a `config` message; timing starts
// after the host's answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <turbojpeg.h>
#include <wels/codec_api.h>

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

bool write_record(int fd, const json& record) {
  const std::string body = record.dump();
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
  auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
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
  const json resp = json::parse(*reply, nullptr, false);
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
    if (!write_record(fd, {{"t", "config"}, {"kbps", kbps}})) return 1;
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
      const json r = json::parse(payload.begin(), payload.end(), nullptr, false);
      if (r.is_object() && r.value("t", "") == "stats" && r.contains("cap")) last_cap = r["cap"];
      if (r.is_object() && r.value("t", "") == "config") {
        shown_codec = r.value("codec", "");
        kbps_shown = r.value("kbps", 0);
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
    if (!write_record(fd, {{"t", "ack"}, {"n", seq}})) return 1;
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
  std::printf("%-5s %ux%u (host codec %s, %llu kbps, asked %u fps, max width %u): %.1f fps, %llu frames (%llu key, %llu not"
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
