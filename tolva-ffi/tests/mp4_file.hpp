// Test helpers: hex texts, a reader for the boxes of a recording, and builders of the video
// frame messages and audio packets that the recorder takes.
#pragma once

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tolva::ffi::test {

using Bytes = std::vector<std::uint8_t>;

// Two digits make a byte, high nibble first, and white space may stand anywhere, even inside a
// pair: "6 d" gives 0x6d. The text must hold an even number of hex digits, since a lone last digit
// yields no byte.
inline Bytes hex(std::string_view text) {
  Bytes out;
  // -1 means that no high digit is pending; 0 could not serve, as it is a digit value itself.
  int hi = -1;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    const int v =
        std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The result is lower case without spaces, so tests send spaced hex text through hex() and back
// before they compare.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Nothing checks the range here: four bytes must exist from `at`, and be64 needs eight.
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(be32(b, at)) << 32 | be32(b, at + 4);
}

// A box with header around `a` then `b`.
inline Bytes with_header(std::string_view type, const Bytes& a, const Bytes& b) {
  // The size counts its own four bytes and the four of the type, so `type` must be exactly four
  // characters long.
  const std::size_t size = 8 + a.size() + b.size();
  Bytes out{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// `whole` includes the box header and views the caller's buffer, so those bytes must outlive the
// BoxRef and the span that find_box returns.
struct BoxRef {
  std::string type;
  std::span<const std::uint8_t> whole;
};

// Where the children of a box start, for the boxes that have any.
inline std::optional<std::size_t> children_at(std::string_view type) {
  for (std::string_view c :
       {"moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex", "moof", "traf"}) {
    if (type == c) return 8;
  }
  // Header, version and flags, then the entry count come first: 8 + 4 + 4 = 16.
  if (type == "stsd" || type == "dref") return 16;
  // The 8-byte header and 78 bytes of fixed picture fields precede the codec box. An Opus entry
  // has 28 bytes of fixed sound fields instead, hence 36 below.
  if (type == "avc1" || type == "av01") return 86;
  if (type == "Opus") return 36;
  return std::nullopt;
}

// The boxes laid end to end in `bytes`; sizes must add up exactly.
inline std::vector<BoxRef> split_boxes(std::span<const std::uint8_t> bytes) {
  std::vector<BoxRef> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) {
      ADD_FAILURE() << "box header cut off at " << at;
      break;
    }
    const std::uint32_t size = be32(bytes, at);
    // A size of 0 would keep `at` in place and loop forever. The format's special sizes 0 (to the
    // end) and 1 (64-bit size follows) are refused too. The boxes split so far are still returned,
    // with the test marked as failed.
    if (size < 8 || size > bytes.size() - at) {
      ADD_FAILURE() << "box size " << size << " at " << at << " of " << bytes.size();
      break;
    }
    out.push_back(
        {std::string(bytes.begin() + at + 4, bytes.begin() + at + 8), bytes.subspan(at, size)});
    at += size;
  }
  return out;
}

inline std::vector<BoxRef> children(const BoxRef& box) {
  auto at = children_at(box.type);
  // A leaf box, or one shorter than its own fixed fields, has no children rather than being an
  // error.
  if (!at || *at > box.whole.size()) return {};
  return split_boxes(box.whole.subspan(*at));
}

// "moov/trak#1/tkhd": the second trak of moov, then its tkhd.
inline std::optional<std::span<const std::uint8_t>> find_box(std::span<const std::uint8_t> bytes,
                                                             std::string_view path) {
  std::vector<BoxRef> level = split_boxes(bytes);
  std::optional<BoxRef> found;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    std::size_t index = 0;
    if (auto hash = part.find('#'); hash != std::string_view::npos) {
      index = std::stoul(std::string(part.substr(hash + 1)));
      part = part.substr(0, hash);
    }
    found.reset();
    for (const BoxRef& b : level) {
      // The index drops only when the type matches, because && stops early. For "trak#1" the first
      // trak turns 1 into 0 and the second is taken.
      if (b.type == part && index-- == 0) {
        found = b;
        break;
      }
    }
    if (!found) return std::nullopt;
    level = children(*found);
  }
  if (!found) return std::nullopt;
  return found->whole;
}

inline std::vector<std::string> child_types(std::span<const std::uint8_t> bytes,
                                            std::string_view path) {
  std::vector<BoxRef> level;
  if (path.empty()) {
    level = split_boxes(bytes);
  } else {
    auto b = find_box(bytes, path);
    if (!b) return {};
    // children() picks the offset by type, so the last path part must be a bare type without '#'.
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path.
    level = children(BoxRef{std::string(path.substr(path.rfind('/') + 1)), *b});
  }
  std::vector<std::string> out;
  for (const BoxRef& b : level) out.push_back(b.type);
  return out;
}

struct FragSample {
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  bool operator==(const FragSample&) const = default;
};

struct Fragment {
  std::uint32_t sequence = 0;
  std::uint32_t track = 0;
  std::uint64_t decode_time = 0;
  std::vector<FragSample> samples;
  Bytes data;  // the mdat payload; not compared
  // Leaving out `data` lets a test write {} for it and check the payload separately.
  bool operator==(const Fragment& o) const {
    return sequence == o.sequence && track == o.track && decode_time == o.decode_time &&
           samples == o.samples;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Fragment& f) {
  os << "{seq " << f.sequence << " track " << f.track << " t " << f.decode_time << " [";
  for (const auto& s : f.samples) os << " " << s.duration << "/" << s.size << "/" << s.flags;
  return os << " ]}";
}

// Every moof/mdat pair of a file, checked for a consistent data offset and mdat size.
inline std::vector<Fragment> fragments(std::span<const std::uint8_t> file) {
  std::vector<Fragment> out;
  const std::vector<BoxRef> top = split_boxes(file);
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (top[i].type != "moof") continue;
    const auto moof = top[i].whole;
    Fragment f;
    auto mfhd = find_box(moof, "moof/mfhd");
    auto tfhd = find_box(moof, "moof/traf/tfhd");
    auto tfdt = find_box(moof, "moof/traf/tfdt");
    auto trun = find_box(moof, "moof/traf/trun");
    if (!mfhd || !tfhd || !tfdt || !trun) {
      ADD_FAILURE() << "incomplete moof";
      continue;
    }
    // In mfhd, tfhd and tfdt the first field comes after the 8-byte header and 4 bytes of version
    // and flags. The tfdt time is read as 64 bits, which is its version 1 layout.
    f.sequence = be32(*mfhd, 12);
    f.track = be32(*tfhd, 12);
    f.decode_time = be64(*tfdt, 12);
    // The top byte of this word is the version. Bit 0x400 of the rest says that each sample entry
    // carries its own flags.
    const std::uint32_t flags = be32(*trun, 8) & 0xFFFFFF;
    const bool with_flags = (flags & 0x400) != 0;
    const std::uint32_t count = be32(*trun, 12);
    // The offset counts from the start of the moof to the first payload byte, which lies behind
    // the 8-byte header of the mdat: a moof of 100 bytes needs 108.
    EXPECT_EQ(be32(*trun, 16), moof.size() + 8) << "data offset";
    std::size_t at = 20;
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      // Duration and size are taken as present in every entry, so an entry is 8 bytes long, or 12
      // with flags. Without them the flags read as 0.
      FragSample s{be32(*trun, at), be32(*trun, at + 4), with_flags ? be32(*trun, at + 8) : 0};
      at += with_flags ? 12 : 8;
      total += s.size;
      f.samples.push_back(s);
    }
    if (i + 1 >= top.size() || top[i + 1].type != "mdat") {
      ADD_FAILURE() << "moof without mdat";
      continue;
    }
    const auto mdat = top[i + 1].whole.subspan(8);
    EXPECT_EQ(mdat.size(), total) << "mdat size";
    f.data.assign(mdat.begin(), mdat.end());
    out.push_back(std::move(f));
  }
  return out;
}

// A file that can't be opened reads as empty, and fragments() then returns an empty list without a
// failure of its own.
inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A video frame message: the 34-byte header, then the picture.
inline Bytes video_message(std::uint8_t flags, std::uint16_t width, std::uint16_t height,
                           std::uint64_t capture_us, const Bytes& picture) {
  Bytes out{1, flags};
  put_be(out, width, 2);
  put_be(out, height, 2);
  put_be(out, 7, 8);  // sequence number
  put_be(out, capture_us, 8);
  put_be(out, 0, 4);
  put_be(out, 0, 8);
  out.insert(out.end(), picture.begin(), picture.end());
  return out;
}

// An audio packet: the 20-byte header, then `payload_len` bytes.
inline Bytes audio_packet(std::uint8_t channels, std::uint16_t samples, std::uint32_t rate,
                          std::uint32_t seq, std::uint64_t ts_us, std::size_t payload_len) {
  Bytes out{'A', channels};
  put_be(out, samples, 2);
  put_be(out, rate, 4);
  put_be(out, seq, 4);
  put_be(out, ts_us, 8);
  for (std::size_t i = 0; i < payload_len; ++i) out.push_back(static_cast<std::uint8_t>(0xF0 + i));
  return out;
}

// An Annex B access unit: delimiter, the parameter sets given, one slice "<type> aa bb cc".
inline Bytes h264_picture(const Bytes& sps, const Bytes& pps, std::uint8_t slice_header) {
  Bytes out{0, 0, 0, 1, 0x09, 0xF0};
  // An empty set is left out together with its start code, which is how tests build key frames
  // without parameter sets.
  for (const Bytes* ps : {&sps, &pps}) {
    if (ps->empty()) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), ps->begin(), ps->end());
  }
  out.insert(out.end(), {0, 0, 1, slice_header, 0xAA, 0xBB, 0xCC});
  return out;
}

// A temporal unit: delimiter, the sequence header given, one frame OBU.
inline Bytes av1_picture(const Bytes& sequence_header) {
  Bytes out{0x12, 0x00};
  out.insert(out.end(), sequence_header.begin(), sequence_header.end());
  out.insert(out.end(), {0x32, 0x02, 0xAB, 0xCD});
  return out;
}

}  // namespace tolva::ffi::test
