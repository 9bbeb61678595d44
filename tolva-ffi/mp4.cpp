// Fragmented MP4 recording: the boxes, H.264 and AV1 pictures as samples, and the file cuts.
#include "tolva-ffi/mp4.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tolva/files/files_io.hpp"
#include "vq-desktop/wire.hpp"

namespace tolva::ffi::mp4 {

namespace fs = std::filesystem;
using vq::Error;
using vq::Result;

namespace {

// Big-endian field writer.
struct Out {
  Bytes b;

  Out& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Out& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(v & 0xFF); }
  Out& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
  }
  Out& u64(std::uint64_t v) {
    return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
  }
  Out& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Out& raw(std::span<const std::uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Out& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Out& unity_matrix() {
    return u32(0x10000).u32(0).u32(0).u32(0).u32(0x10000).u32(0).u32(0).u32(0).u32(0x40000000);
  }
};

Bytes concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

constexpr std::uint32_t kVideoTimescale = 90000;
constexpr std::uint32_t kAudioTimescale = 48000;

Bytes ftyp(bool h264, bool audio) {
  Out p;
  p.text("isom").u32(0x200).text("isom").text("iso2").text("iso6");
  p.text(h264 ? "avc1" : "av01").text("mp41");
  if (audio) p.text("Opus");
  return box("ftyp", p.b);
}

Bytes mvhd(bool audio) {
  Out p;
  p.u32(0).u32(0).u32(1000).u32(0).u32(0x10000).u16(0x0100).zeros(10).unity_matrix().zeros(24);
  p.u32(audio ? 3 : 2);
  return full_box("mvhd", 0, 0, p.b);
}

Bytes tkhd(std::uint32_t track, std::uint16_t width, std::uint16_t height) {
  const bool audio = track == kAudioTrack;
  Out p;
  p.u32(0).u32(0).u32(track).u32(0).u32(0).zeros(8);
  p.u16(0).u16(0).u16(audio ? 0x0100 : 0).u16(0).unity_matrix();
  p.u32(audio ? 0 : static_cast<std::uint32_t>(width) << 16);
  p.u32(audio ? 0 : static_cast<std::uint32_t>(height) << 16);
  return full_box("tkhd", 0, 3, p.b);
}

Bytes mdhd(std::uint32_t timescale) {
  Out p;
  p.u32(0).u32(0).u32(timescale).u32(0).u16(0x55C4).u16(0);
  return full_box("mdhd", 0, 0, p.b);
}

Bytes hdlr(std::string_view handler) {
  Out p;
  p.u32(0).text(handler).zeros(12).text("tolva").u8(0);
  return full_box("hdlr", 0, 0, p.b);
}

Bytes dinf() {
  const Bytes url = full_box("url ", 0, 1, {});
  Out p;
  p.u32(1).raw(url);
  const Bytes dref = full_box("dref", 0, 0, p.b);
  return box("dinf", dref);
}

Bytes avcc(const H264Config& c) {
  const auto at = [&](std::size_t i, std::uint8_t fallback) {
    return c.sps.size() > i ? c.sps[i] : fallback;
  };
  Out p;
  p.u8(1).u8(at(1, 66)).u8(at(2, 0)).u8(at(3, 30)).u8(0xFF).u8(0xE1);
  p.u16(static_cast<std::uint16_t>(c.sps.size())).raw(c.sps);
  p.u8(1).u16(static_cast<std::uint16_t>(c.pps.size())).raw(c.pps);
  return box("avcC", p.b);
}

Bytes av1c(const Av1Config& c) {
  Out p;
  p.raw(av1c_prefix(c.sequence_header)).raw(c.sequence_header);
  return box("av1C", p.b);
}

Bytes visual_entry(std::uint16_t width, std::uint16_t height, const CodecConfig& config) {
  const bool h264 = std::holds_alternative<H264Config>(config);
  Out p;
  p.zeros(6).u16(1).u16(0).u16(0).zeros(12).u16(width).u16(height);
  p.u32(0x480000).u32(0x480000).u32(0).u16(1).zeros(32).u16(0x0018).u16(0xFFFF);
  p.raw(h264 ? avcc(std::get<H264Config>(config)) : av1c(std::get<Av1Config>(config)));
  return box(h264 ? "avc1" : "av01", p.b);
}

Bytes opus_entry(std::uint8_t channels) {
  Out d;
  d.u8(0).u8(channels).u16(0).u32(kAudioTimescale).u16(0).u8(0);
  Out p;
  p.zeros(6).u16(1).zeros(8).u16(channels).u16(16).u16(0).u16(0);
  p.u32(kAudioTimescale << 16).raw(box("dOps", d.b));
  return box("Opus", p.b);
}

Bytes stbl(const Bytes& entry) {
  Out sd;
  sd.u32(1).raw(entry);
  const Bytes stsd = full_box("stsd", 0, 0, sd.b);
  const Bytes count0 = Out().u32(0).b;
  const Bytes stts = full_box("stts", 0, 0, count0);
  const Bytes stsc = full_box("stsc", 0, 0, count0);
  const Bytes stsz = full_box("stsz", 0, 0, Out().u32(0).u32(0).b);
  const Bytes stco = full_box("stco", 0, 0, count0);
  return box("stbl", concat({&stsd, &stts, &stsc, &stsz, &stco}));
}

Bytes trak(std::uint32_t track, std::uint16_t width, std::uint16_t height, const Bytes& entry) {
  const bool audio = track == kAudioTrack;
  const Bytes media_header = audio ? full_box("smhd", 0, 0, Out().u16(0).u16(0).b)
                                   : full_box("vmhd", 0, 1, Out().zeros(8).b);
  const Bytes di = dinf();
  const Bytes st = stbl(entry);
  const Bytes minf = box("minf", concat({&media_header, &di, &st}));
  const Bytes md = mdhd(audio ? kAudioTimescale : kVideoTimescale);
  const Bytes hd = hdlr(audio ? "soun" : "vide");
  const Bytes mdia = box("mdia", concat({&md, &hd, &minf}));
  const Bytes th = tkhd(track, width, height);
  return box("trak", concat({&th, &mdia}));
}

Bytes trex(std::uint32_t track) {
  const bool audio = track == kAudioTrack;
  Out p;
  p.u32(track).u32(1).u32(audio ? 960 : 0).u32(0).u32(audio ? kSyncSample : 0);
  return full_box("trex", 0, 0, p.b);
}

// Bits most significant first; every read past the end fails the whole parse.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint32_t> read_bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) return std::nullopt;
      const unsigned bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
      v = (v << 1) | bit;
      ++pos_;
    }
    return v;
  }
  // A variable-length code: leading zeros, a one, then as many value bits as zeros.
  bool skip_ue() {
    unsigned zeros = 0;
    for (;;) {
      auto bit = read_bits(1);
      if (!bit) return false;
      if (*bit == 1) break;
      if (++zeros > 32) return false;
    }
    if (zeros >= 32) return true;
    return read_bits(zeros).has_value();
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct SeqFields {
  std::uint8_t profile = 0;
  std::uint8_t level = 0;
  std::uint8_t tier = 0;
  std::uint8_t high_bitdepth = 0;
  std::uint8_t twelve_bit = 0;
  std::uint8_t mono = 0;
  std::uint8_t sub_x = 0;
  std::uint8_t sub_y = 0;
  std::uint8_t chroma_position = 0;
};

std::optional<SeqFields> parse_sequence_header(std::span<const std::uint8_t> payload) {
  BitReader r(payload);
  SeqFields f;
  // Every field the parse needs; a missing one ends it.
#define READ(var, n)              \
  do {                            \
    auto v_ = r.read_bits(n);     \
    if (!v_) return std::nullopt; \
    var = *v_;                    \
  } while (0)
  std::uint32_t v = 0;
  READ(v, 3);
  f.profile = static_cast<std::uint8_t>(v);
  std::uint32_t still = 0, reduced = 0;
  READ(still, 1);
  READ(reduced, 1);
  (void)still;
  if (reduced != 0) {
    READ(v, 5);
    f.level = static_cast<std::uint8_t>(v);
  } else {
    std::uint32_t timing = 0, decoder_model = 0, buffer_delay_len = 0;
    READ(timing, 1);
    if (timing != 0) {
      READ(v, 32);  // num_units_in_display_tick
      READ(v, 32);  // time_scale
      std::uint32_t equal_interval = 0;
      READ(equal_interval, 1);
      if (equal_interval != 0 && !r.skip_ue()) return std::nullopt;
      READ(decoder_model, 1);
      if (decoder_model != 0) {
        READ(buffer_delay_len, 5);
        buffer_delay_len += 1;
        READ(v, 32);  // num_units_in_decoding_tick
        READ(v, 5);   // buffer_removal_time_length_minus_1
        READ(v, 5);   // frame_presentation_time_length_minus_1
      }
    }
    std::uint32_t display_delay = 0, op_count = 0;
    READ(display_delay, 1);
    READ(op_count, 5);
    for (std::uint32_t i = 0; i <= op_count; ++i) {
      std::uint32_t level = 0, tier = 0;
      READ(v, 12);  // operating_point_idc
      READ(level, 5);
      if (level > 7) READ(tier, 1);
      if (decoder_model != 0) {
        std::uint32_t present = 0;
        READ(present, 1);
        if (present != 0) {
          READ(v, buffer_delay_len);  // decoder_buffer_delay
          READ(v, buffer_delay_len);  // encoder_buffer_delay
          READ(v, 1);                 // low_delay_mode_flag
        }
      }
      if (display_delay != 0) {
        std::uint32_t present = 0;
        READ(present, 1);
        if (present != 0) READ(v, 4);
      }
      if (i == 0) {
        f.level = static_cast<std::uint8_t>(level);
        f.tier = static_cast<std::uint8_t>(tier);
      }
    }
  }
  std::uint32_t width_bits = 0, height_bits = 0;
  READ(width_bits, 4);
  READ(height_bits, 4);
  READ(v, width_bits + 1);
  READ(v, height_bits + 1);
  std::uint32_t frame_ids = 0;
  if (reduced == 0) READ(frame_ids, 1);
  if (frame_ids != 0) {
    READ(v, 4);
    READ(v, 3);
  }
  READ(v, 3);  // 128x128 superblock, filter intra, intra edge filter
  if (reduced == 0) {
    READ(v, 4);  // interintra, masked compound, warped motion, dual filter
    std::uint32_t order_hint = 0;
    READ(order_hint, 1);
    if (order_hint != 0) READ(v, 2);  // jnt_comp, ref_frame_mvs
    std::uint32_t choose_sct = 0, force_sct = 2;
    READ(choose_sct, 1);
    if (choose_sct == 0) READ(force_sct, 1);
    if (force_sct > 0) {
      std::uint32_t choose_imv = 0;
      READ(choose_imv, 1);
      if (choose_imv == 0) READ(v, 1);
    }
    if (order_hint != 0) READ(v, 3);
  }
  READ(v, 3);  // superres, cdef, restoration
  // Colour configuration.
  std::uint32_t high = 0;
  READ(high, 1);
  f.high_bitdepth = static_cast<std::uint8_t>(high);
  unsigned bit_depth = high != 0 ? 10 : 8;
  if (f.profile == 2 && high != 0) {
    std::uint32_t twelve = 0;
    READ(twelve, 1);
    f.twelve_bit = static_cast<std::uint8_t>(twelve);
    bit_depth = twelve != 0 ? 12 : 10;
  }
  std::uint32_t mono = 0;
  if (f.profile != 1) READ(mono, 1);
  f.mono = static_cast<std::uint8_t>(mono);
  std::uint32_t described = 0, primaries = 2, transfer = 2, matrix = 2;
  READ(described, 1);
  if (described != 0) {
    READ(primaries, 8);
    READ(transfer, 8);
    READ(matrix, 8);
  }
  if (mono != 0) {
    READ(v, 1);  // color_range
    f.sub_x = 1;
    f.sub_y = 1;
    return f;
  }
  if (primaries == 1 && transfer == 13 && matrix == 0) return f;  // sRGB: 4:4:4
  READ(v, 1);                                                     // color_range
  if (f.profile == 0) {
    f.sub_x = 1;
    f.sub_y = 1;
  } else if (f.profile == 2) {
    if (bit_depth == 12) {
      std::uint32_t sx = 0, sy = 0;
      READ(sx, 1);
      if (sx != 0) READ(sy, 1);
      f.sub_x = static_cast<std::uint8_t>(sx);
      f.sub_y = static_cast<std::uint8_t>(sy);
    } else {
      f.sub_x = 1;
    }
  }
  if (f.sub_x != 0 && f.sub_y != 0) {
    READ(v, 2);
    f.chroma_position = static_cast<std::uint8_t>(v);
  }
#undef READ
  return f;
}

// µs between two capture times in another clock's ticks.
std::uint64_t ticks(std::uint64_t us, std::uint32_t rate) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(us) * rate / 1'000'000);
}

// The configuration a key frame brings, completed from what the file already has.
std::optional<CodecConfig> codec_config(bool av1, const std::optional<Bytes>& seq,
                                        const std::optional<Bytes>& sps,
                                        const std::optional<Bytes>& pps,
                                        const std::optional<CodecConfig>& stored) {
  if (av1) {
    if (seq) return Av1Config{*seq};
    if (stored && std::holds_alternative<Av1Config>(*stored)) return *stored;
    return std::nullopt;
  }
  const H264Config* old = stored ? std::get_if<H264Config>(&*stored) : nullptr;
  std::optional<Bytes> s = sps ? sps : (old ? std::optional<Bytes>(old->sps) : std::nullopt);
  std::optional<Bytes> p = pps ? pps : (old ? std::optional<Bytes>(old->pps) : std::nullopt);
  if (!s || !p) return std::nullopt;
  return H264Config{std::move(*s), std::move(*p)};
}

}  // namespace

Bytes box(std::string_view type, std::span<const std::uint8_t> payload) {
  Out o;
  o.u32(static_cast<std::uint32_t>(8 + payload.size())).text(type.substr(0, 4)).raw(payload);
  return std::move(o.b);
}

Bytes full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
               std::span<const std::uint8_t> payload) {
  Out o;
  o.u32(static_cast<std::uint32_t>(12 + payload.size())).text(type.substr(0, 4));
  o.u32(static_cast<std::uint32_t>(version) << 24 | (flags & 0xFFFFFF)).raw(payload);
  return std::move(o.b);
}

std::array<std::uint8_t, 4> av1c_prefix(std::span<const std::uint8_t> obu) {
  const std::array<std::uint8_t, 4> fallback = {0x81, 0x1F, 0x0C, 0x00};
  if (obu.empty()) return fallback;
  std::size_t at = (obu[0] & 0x04) != 0 ? 2 : 1;
  if (at > obu.size()) return fallback;
  if ((obu[0] & 0x02) != 0) {
    auto size = vq::desktop::read_leb128(obu.subspan(at));
    if (!size) return fallback;
    at += size->second;
  }
  auto f = parse_sequence_header(obu.subspan(at));
  if (!f) return fallback;
  return {0x81, static_cast<std::uint8_t>(f->profile << 5 | (f->level & 0x1F)),
          static_cast<std::uint8_t>(f->tier << 7 | f->high_bitdepth << 6 | f->twelve_bit << 5 |
                                    f->mono << 4 | f->sub_x << 3 | f->sub_y << 2 |
                                    (f->chroma_position & 0x03)),
          0x00};
}

Bytes build_init_segment(std::uint16_t width, std::uint16_t height, const CodecConfig& config,
                         bool audio, std::uint8_t channels) {
  const bool h264 = std::holds_alternative<H264Config>(config);
  const Bytes ft = ftyp(h264, audio);
  const Bytes mv = mvhd(audio);
  const Bytes video = trak(kVideoTrack, width, height, visual_entry(width, height, config));
  const Bytes sound = audio ? trak(kAudioTrack, 0, 0, opus_entry(channels)) : Bytes{};
  const Bytes trex_video = trex(kVideoTrack);
  const Bytes trex_audio = audio ? trex(kAudioTrack) : Bytes{};
  const Bytes mvex = box("mvex", concat({&trex_video, &trex_audio}));
  const Bytes moov = box("moov", concat({&mv, &video, &sound, &mvex}));
  return concat({&ft, &moov});
}

Bytes write_fragment(std::uint32_t sequence, std::uint32_t track, std::uint64_t decode_time,
                     std::span<const FragmentSample> samples, std::span<const std::uint8_t> data) {
  const bool video = track == kVideoTrack;
  const std::uint32_t per_sample = video ? 12 : 8;
  const std::uint32_t count = static_cast<std::uint32_t>(samples.size());
  const Bytes mfhd = full_box("mfhd", 0, 0, Out().u32(sequence).b);
  const Bytes tfhd = full_box("tfhd", 0, 0x020000, Out().u32(track).b);
  const Bytes tfdt = full_box("tfdt", 1, 0, Out().u64(decode_time).b);
  Out run;
  run.u32(count).u32(96 + count * per_sample);
  for (const FragmentSample& s : samples) {
    run.u32(s.duration).u32(s.size);
    if (video) run.u32(s.flags);
  }
  const Bytes trun = full_box("trun", 0, video ? 0x000701 : 0x000301, run.b);
  const Bytes traf = box("traf", concat({&tfhd, &tfdt, &trun}));
  const Bytes moof = box("moof", concat({&mfhd, &traf}));
  Out out;
  out.raw(moof).u32(static_cast<std::uint32_t>(8 + data.size())).text("mdat").raw(data);
  return std::move(out.b);
}

H264Sample h264_sample(std::span<const std::uint8_t> picture) {
  std::vector<std::size_t> starts;  // first byte after each start code
  for (std::size_t i = 0; i + 3 <= picture.size();) {
    if (picture[i] == 0 && picture[i + 1] == 0 && picture[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  H264Sample out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k];
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : picture.size();
    while (end > begin && picture[end - 1] == 0) --end;
    if (end == begin) continue;
    auto nal = picture.subspan(begin, end - begin);
    switch (nal[0] & 0x1F) {
      case 9:
        break;
      case 7:
        out.sps = Bytes(nal.begin(), nal.end());
        break;
      case 8:
        out.pps = Bytes(nal.begin(), nal.end());
        break;
      default:
        Out o;
        o.u32(static_cast<std::uint32_t>(nal.size())).raw(nal);
        out.sample.insert(out.sample.end(), o.b.begin(), o.b.end());
    }
  }
  return out;
}

Av1Sample av1_sample(std::span<const std::uint8_t> picture) {
  Av1Sample out;
  std::size_t at = 0;
  while (at < picture.size()) {
    const std::uint8_t h = picture[at];
    const unsigned type = (h >> 3) & 0x0F;
    std::size_t end = at + ((h & 0x04) != 0 ? 2 : 1);
    if (end > picture.size()) break;
    if ((h & 0x02) != 0) {
      auto size = vq::desktop::read_leb128(picture.subspan(end));
      if (!size) break;
      end += size->second;
      if (size->first > picture.size() - end) break;
      end += static_cast<std::size_t>(size->first);
    } else {
      end = picture.size();
    }
    auto obu = picture.subspan(at, end - at);
    at = end;
    if (type == 2 || type == 15) continue;
    out.sample.insert(out.sample.end(), obu.begin(), obu.end());
    if (type == 1) out.sequence_header = Bytes(obu.begin(), obu.end());
  }
  return out;
}

fs::path numbered_path(const fs::path& base, std::size_t n) {
  const fs::path name = base.filename();
  std::string stem = name.stem().string();
  if (name.empty() || name == "." || name == "..") stem.clear();
  std::string ext = name.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (stem.empty()) stem = "tolva";
  if (ext.empty()) ext = "mp4";
  return base.parent_path() / fmt::format("{}-{}.{}", stem, n, ext);
}

// ---- Mp4Recorder -----------------------------------------------------------------------------

// A file behind a buffer of 8192 bytes; what fills the buffer or more goes straight through.
class Mp4Recorder::Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(kCapacity); }
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> write(std::span<const std::uint8_t> data) {
    if (buf_.size() + data.size() > kCapacity) {
      if (auto r = flush(); !r) return r;
    }
    if (data.size() >= kCapacity) return write_fd(data);
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  Result<void> flush() {
    auto r = write_fd(buf_);
    buf_.clear();
    return r;
  }
  // The data is with the kernel once written; a failing close has nothing left to report.
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  static constexpr std::size_t kCapacity = 8192;

  Result<void> write_fd(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tolva::os_error(errno);
      }
      if (n == 0) return Error::io(vq::IoKind::write_zero, "failed to write whole buffer");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  int fd_;
  Bytes buf_;
};

Mp4Recorder::Mp4Recorder(fs::path base, bool wanted)
    : audio_wanted(wanted), base_(std::move(base)) {}

Mp4Recorder::~Mp4Recorder() = default;

Result<void> Mp4Recorder::append(const Bytes& bytes) {
  if (auto r = writer_->write(bytes); !r) return r;
  bytes_ += bytes.size();
  return {};
}

Result<void> Mp4Recorder::push_video(std::span<const std::uint8_t> message) {
  const std::optional<vq::desktop::FrameHeader> header = vq::desktop::parse_frame_header(message);
  if (!header || header->payload.empty()) return {};
  const std::uint8_t flags = header->flags;
  const bool key = (flags & 0x01) != 0;
  const bool av1 = (flags & 0x40) != 0;
  const std::uint16_t width = header->width;
  const std::uint16_t height = header->height;
  const std::uint64_t capture_us = header->capture_us;
  const auto picture = header->payload;

  Bytes sample;
  std::optional<Bytes> seq, sps, pps;
  if (av1) {
    Av1Sample s = av1_sample(picture);
    sample = std::move(s.sample);
    seq = std::move(s.sequence_header);
  } else {
    H264Sample s = h264_sample(picture);
    sample = std::move(s.sample);
    sps = std::move(s.sps);
    pps = std::move(s.pps);
  }

  if (key && mode_ != Mode::no_file) {
    std::optional<CodecConfig> now = codec_config(av1, seq, sps, pps, config_);
    const bool changed = now != config_;
    if (changed || restart_pending) {
      std::optional<CodecConfig> stored;
      if (!changed) stored = config_;
      if (auto r = finish_file(); !r) return r;
      std::optional<CodecConfig> opened = codec_config(av1, seq, sps, pps, stored);
      if (!opened) return {};
      if (auto r = open_file(width, height, capture_us, *opened); !r) return r;
    }
  } else if (mode_ == Mode::no_file) {
    if (!key) return {};
    std::optional<CodecConfig> opened = codec_config(av1, seq, sps, pps, std::nullopt);
    if (!opened) return {};
    if (auto r = open_file(width, height, capture_us, *opened); !r) return r;
  }

  if (sample.empty()) return {};
  if (auto r = write_video_fragment(capture_us); !r) return r;
  pending_ = PendingVideo{std::move(sample), capture_us, key};
  frames_ += 1;
  return {};
}

Result<void> Mp4Recorder::open_file(std::uint16_t width, std::uint16_t height,
                                    std::uint64_t capture_us, const CodecConfig& config) {
  bool audio = audio_wanted;
  std::uint8_t channels = 2;
  if (!ring_.empty()) {
    const RingPacket& newest = ring_.back();
    const std::uint64_t apart =
        newest.ts_us > capture_us ? newest.ts_us - capture_us : capture_us - newest.ts_us;
    audio = audio || apart < 2'000'000;
    channels = newest.channels;
  }
  restart_pending = false;

  const fs::path path = files_.empty() ? base_ : numbered_path(base_, files_.size() + 1);
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return tolva::os_error(ec.value()).context(fmt::format("建目录 {}", tolva::path_text(dir)));
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return tolva::os_error(errno).context(fmt::format("建 {}", tolva::path_text(path)));
  }
  writer_ = std::make_unique<Writer>(fd);
  if (auto r = append(build_init_segment(width, height, config, audio, channels)); !r) return r;
  files_.push_back(path);
  has_audio_ = audio;

  mode_ = audio ? Mode::audio_waiting : Mode::video_only;
  run_.clear();
  last_audio_seq_.reset();
  run_start_ = 0;
  config_ = config;
  pending_.reset();
  start_us_ = capture_us;
  fragment_seq_ = 0;
  last_video_duration_ = 3000;

  // Sound that arrived just before the key frame belongs to this file.
  for (const RingPacket& p : ring_) {
    if (auto r = add_audio_sample(p); !r) return r;
  }
  return {};
}

Result<void> Mp4Recorder::write_video_fragment(std::optional<std::uint64_t> next_capture_us) {
  if (!pending_) return {};
  std::uint32_t d = last_video_duration_;
  if (next_capture_us && *next_capture_us > pending_->capture_us) {
    const std::uint64_t t = ticks(*next_capture_us - pending_->capture_us, 90000);
    d = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(t, 1, 0xFFFFFFFFu));
  }
  last_video_duration_ = d;
  fragment_seq_ += 1;
  const std::uint64_t decode =
      pending_->capture_us < start_us_ ? 0 : ticks(pending_->capture_us - start_us_, 90000);
  const FragmentSample s{d, static_cast<std::uint32_t>(pending_->sample.size()),
                         pending_->key ? kSyncSample : kDependentSample};
  const Bytes fragment =
      write_fragment(fragment_seq_, kVideoTrack, decode, {&s, 1}, pending_->sample);
  pending_.reset();
  return append(fragment);
}

Result<void> Mp4Recorder::push_audio(std::span<const std::uint8_t> packet) {
  const std::optional<vq::desktop::AudioPacketView> a = vq::desktop::parse_audio_packet(packet);
  if (!a || a->payload.empty()) return {};
  if (a->sample_rate != 48000 || a->samples == 0 || (a->channels != 1 && a->channels != 2)) {
    return {};
  }
  RingPacket p{Bytes(a->payload.begin(), a->payload.end()), a->ts_us, a->seq, a->samples,
               a->channels};
  if (ring_.size() >= 50) ring_.pop_front();
  ring_.push_back(p);
  switch (mode_) {
    case Mode::no_file:
      return {};
    case Mode::video_only:
      if (!restart_pending) {
        restart_pending = true;
        key_wanted = true;
      }
      return {};
    case Mode::audio_waiting:
    case Mode::audio_running:
      return add_audio_sample(ring_.back());
  }
  return {};
}

Result<void> Mp4Recorder::add_audio_sample(const RingPacket& p) {
  if (mode_ == Mode::no_file || mode_ == Mode::video_only || p.ts_us < start_us_) return {};
  std::uint64_t e = ticks(p.ts_us - start_us_, 48000);
  if (mode_ == Mode::audio_running) {
    std::uint64_t f = next_audio_pos_;
    if (last_audio_seq_ && p.seq > *last_audio_seq_) {
      const std::uint32_t s = p.seq - *last_audio_seq_;
      if (s <= 50) f += static_cast<std::uint64_t>(s - 1) * p.samples;
    }
    const std::int64_t d = static_cast<std::int64_t>(e - f);
    if (d >= -2880 && d <= 2880) {
      e = f;
    } else if (d >= -47999 && d <= -2881) {
      last_audio_seq_ = p.seq;
      return {};
    } else if (d < -47999) {
      e = f;
    }
  }
  if (!run_.empty()) {
    std::uint64_t end = run_start_;
    for (const RunPacket& r : run_) end += r.duration;
    if (e != end) {
      if (auto r = flush_audio_run(); !r) return r;
    }
  }
  if (run_.empty()) run_start_ = e;
  run_.push_back(RunPacket{p.packet, p.samples});
  mode_ = Mode::audio_running;
  next_audio_pos_ = e + p.samples;
  last_audio_seq_ = p.seq;
  audio_packets_ += 1;
  if (run_.size() >= 5) return flush_audio_run();
  return {};
}

Result<void> Mp4Recorder::flush_audio_run() {
  if (!has_audio_ || run_.empty()) return {};
  fragment_seq_ += 1;
  std::vector<FragmentSample> samples;
  Bytes data;
  for (const RunPacket& r : run_) {
    samples.push_back({r.duration, static_cast<std::uint32_t>(r.packet.size()), 0});
    data.insert(data.end(), r.packet.begin(), r.packet.end());
  }
  run_.clear();
  return append(write_fragment(fragment_seq_, kAudioTrack, run_start_, samples, data));
}

Result<void> Mp4Recorder::finish_file() {
  if (std::exchange(mode_, Mode::no_file) == Mode::no_file) return {};
  Result<void> r = write_video_fragment(std::nullopt);
  if (r) r = flush_audio_run();
  if (r) r = writer_->flush();
  writer_->close();
  writer_.reset();
  config_.reset();
  pending_.reset();
  run_.clear();
  return r;
}

}  // namespace tolva::ffi::mp4
