// Writing and reading the video frame message and the audio packet.
#include "vq-desktop/wire.hpp"

#include <algorithm>
#include <chrono>

namespace vq::desktop {
namespace {

template <class T>
void put_be(std::vector<std::uint8_t>& out, T v) {
  for (int s = static_cast<int>(sizeof(T)) - 1; s >= 0; --s) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * s)));
  }
}

template <class T>
T get_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

bool has_type(const std::vector<std::uint8_t>& types, std::uint8_t t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

}  // namespace

std::uint8_t layer_flags(std::uint8_t layer_id, std::uint8_t layers) {
  if (layers < 2) return 0;
  const auto d = static_cast<std::uint8_t>(std::min<std::uint8_t>(layers, 4) - 1);
  return static_cast<std::uint8_t>((d << 4) | (std::min(layer_id, d) << 2));
}

std::pair<std::uint8_t, std::uint8_t> frame_layers(std::uint8_t flags) {
  const std::uint8_t d = (flags >> 4) & 3;
  return {std::min<std::uint8_t>((flags >> 2) & 3, d), static_cast<std::uint8_t>(d + 1)};
}

std::vector<std::uint8_t> encode_frame_header(const EncodedFrame& f, std::uint64_t send_us) {
  static const std::vector<std::uint8_t> no_payload;
  const std::vector<std::uint8_t>& payload = f.payload ? *f.payload : no_payload;
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + frame_header_len);
  out.push_back(1);
  std::uint8_t flags = f.key != 0 ? frame_flag::key : 0;
  switch (f.codec) {
    case Codec::h264:
      if (has_type(h264_nal_types(payload), 7)) flags |= frame_flag::param_set;
      break;
    case Codec::av1:
      flags |= frame_flag::av1;
      if (has_type(av1_obu_types(payload), 1)) flags |= frame_flag::param_set;
      break;
    case Codec::jpeg:
      flags |= frame_flag::jpeg;
      break;
  }
  flags |= layer_flags(f.layer_id, f.layers);
  out.push_back(flags);
  put_be(out, static_cast<std::uint16_t>(f.width));
  put_be(out, static_cast<std::uint16_t>(f.height));
  put_be(out, f.seq);
  put_be(out, f.capture_us);
  put_be(out, f.encode_us);
  put_be(out, send_us);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<FrameHeader> parse_frame_header(std::span<const std::uint8_t> b) {
  if (b.size() < frame_header_len || b[0] != 1) return std::nullopt;
  FrameHeader h;
  h.flags = b[1];
  h.width = get_be<std::uint16_t>(&b[2]);
  h.height = get_be<std::uint16_t>(&b[4]);
  h.seq = get_be<std::uint64_t>(&b[6]);
  h.capture_us = get_be<std::uint64_t>(&b[14]);
  h.encode_us = get_be<std::uint32_t>(&b[22]);
  h.send_us = get_be<std::uint64_t>(&b[26]);
  h.payload = b.subspan(frame_header_len);
  return h;
}

std::vector<std::uint8_t> encode_audio_packet(const AudioPacket& p) {
  std::vector<std::uint8_t> out;
  out.reserve(p.data.size() + audio_header_len);
  out.push_back('A');
  out.push_back(p.channels);
  put_be(out, p.samples);
  put_be(out, std::uint32_t{48000});
  put_be(out, p.seq);
  put_be(out, p.ts_us);
  out.insert(out.end(), p.data.begin(), p.data.end());
  return out;
}

std::optional<AudioPacketView> parse_audio_packet(std::span<const std::uint8_t> b) {
  if (b.size() < audio_header_len || b[0] != 'A') return std::nullopt;
  AudioPacketView v;
  v.channels = b[1];
  v.samples = get_be<std::uint16_t>(&b[2]);
  v.sample_rate = get_be<std::uint32_t>(&b[4]);
  v.seq = get_be<std::uint32_t>(&b[8]);
  v.ts_us = get_be<std::uint64_t>(&b[12]);
  v.payload = b.subspan(audio_header_len);
  return v;
}

std::vector<std::uint8_t> h264_nal_types(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out;
  const std::size_t n = b.size();
  if (n < 4) return out;
  std::size_t i = 0;
  for (;;) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      out.push_back(b[i + 3] & 0x1F);
      if (i + 6 < n) {
        i += 3;
      } else {
        break;
      }
    } else if (i + 4 < n) {
      ++i;
    } else {
      break;
    }
  }
  return out;
}

std::optional<std::pair<std::uint64_t, std::size_t>> read_leb128(std::span<const std::uint8_t> b) {
  std::uint64_t value = 0;
  const std::size_t n = std::min<std::size_t>(b.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    value |= std::uint64_t{b[i] & 0x7FU} << (7 * i);
    if ((b[i] & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

std::vector<std::uint8_t> av1_obu_types(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  while (pos < b.size()) {
    const std::uint8_t h = b[pos];
    const auto type = static_cast<std::uint8_t>((h >> 3) & 0x0F);
    if ((h & 0x02) == 0) {
      out.push_back(type);  // no size field: runs to the end
      break;
    }
    const std::size_t size_at = pos + 1 + ((h & 0x04) != 0 ? 1 : 0);
    if (size_at > b.size()) break;
    auto size = read_leb128(b.subspan(size_at));
    if (!size) break;
    const std::size_t body = size_at + size->second;
    if (size->first > b.size() - body) break;
    out.push_back(type);
    pos = body + static_cast<std::size_t>(size->first);
  }
  return out;
}

std::uint64_t unix_time_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace vq::desktop
