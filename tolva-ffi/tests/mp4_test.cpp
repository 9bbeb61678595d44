// MP4 boxes byte for byte, samples from H.264 and AV1 pictures, and the recorder's files: when
// it opens, cuts and names them and where it puts sound.
#include "tolva-ffi/mp4.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolva-ffi/tests/mp4_file.hpp"

namespace tolva::ffi::mp4 {
namespace {

namespace fs = std::filesystem;
using test::hex;
using test::to_hex;

// ---- boxes ---------------------------------------------------------------------------------

const char* const kMatrix =
    "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000";

// Hex texts hold no capital M otherwise, so the letter can mark the place of the matrix. Only the
// first one is replaced.
std::string with_matrix(std::string s) {
  const auto at = s.find('M');
  return at == std::string::npos ? s : s.replace(at, 1, kMatrix);
}

// The bytes 64 00 28 after the SPS type byte reappear in the avcC box as profile, compatibility
// and level.
const H264Config kH264{hex("67640028"), hex("68ee3c80")};

// Boxes that are the same in every initialisation segment of a codec.
struct BoxCase {
  std::string path;
  std::string want;
};

// ASSERT_TRUE leaves only this helper: after a missing box the remaining cases go unchecked, but
// the calling test runs on.
void expect_boxes(const Bytes& init, const std::vector<BoxCase>& cases) {
  for (const BoxCase& c : cases) {
    auto b = test::find_box(init, c.path);
    ASSERT_TRUE(b) << c.path;
    EXPECT_EQ(to_hex(*b), to_hex(hex(with_matrix(c.want)))) << c.path;
  }
}

// With video alone the movie header announces 2 as the next track id. The video clock is 90000
// ticks a second (0x15f90), and the track size is 16.16 fixed point, so 1920 reads 07800000.
TEST(InitSegment, H264VideoOnlyByteForByte) {
  const Bytes init = build_init_segment(1920, 1080, kH264, false, 2);
  EXPECT_EQ(test::child_types(init, ""), (std::vector<std::string>{"ftyp", "moov"}));
  EXPECT_EQ(test::child_types(init, "moov"), (std::vector<std::string>{"mvhd", "trak", "mvex"}));
  // The nested sizes must agree when an entry changes: avcC takes 27 bytes, so avc1 is 86 + 27 =
  // 113 (0x71) and stsd is 16 + 113 = 129 (0x81).
  expect_boxes(
      init,
      {
          {"ftyp",
           "00000024 66747970 69736f6d 00000200 69736f6d 69736f32 69736f36 61766331 "
           "6d703431"},
          {"moov/mvhd",
           "0000006c 6d766864 00000000 00000000 00000000 000003e8 00000000 00010000 0100 "
           "00000000000000000000 M " +
               std::string(48, '0') + " 00000002"},
          {"moov/trak/tkhd",
           "0000005c 746b6864 00000003 00000000 00000000 00000001 00000000 00000000 "
           "0000000000000000 0000 0000 0000 0000 M 07800000 04380000"},
          {"moov/trak/mdia/mdhd",
           "00000020 6d646864 00000000 00000000 00000000 00015f90 00000000 55c4 0000"},
          {"moov/trak/mdia/hdlr",
           "00000026 68646c72 00000000 00000000 76696465 000000000000000000000000 746f6c766100"},
          {"moov/trak/mdia/minf/vmhd", "00000014 766d6864 00000001 0000 000000000000"},
          {"moov/trak/mdia/minf/dinf",
           "00000024 64696e66 0000001c 64726566 00000000 00000001 0000000c 75726c20 00000001"},
          {"moov/trak/mdia/minf/stbl/stsd",
           "00000081 73747364 00000000 00000001 "
           "00000071 61766331 000000000000 0001 0000 0000 000000000000000000000000 0780 0438 "
           "00480000 00480000 00000000 0001 " +
               std::string(64, '0') +
               " 0018 ffff "
               "0000001b 61766343 01 64 00 28 ff e1 0004 67640028 01 0004 68ee3c80"},
          {"moov/trak/mdia/minf/stbl/stts", "00000010 73747473 00000000 00000000"},
          {"moov/trak/mdia/minf/stbl/stsc", "00000010 73747363 00000000 00000000"},
          {"moov/trak/mdia/minf/stbl/stsz", "00000014 7374737a 00000000 00000000 00000000"},
          {"moov/trak/mdia/minf/stbl/stco", "00000010 7374636f 00000000 00000000"},
          {"moov/mvex",
           "00000028 6d766578 00000020 74726578 00000000 00000001 00000001 00000000 00000000 "
           "00000000"},
      });
  // The four tables after stsd must exist but have no entries, because the samples are described
  // in the fragments.
  EXPECT_EQ(test::child_types(init, "moov/trak/mdia/minf/stbl"),
            (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco"}));
}

// Sound adds the Opus brand to ftyp, which grows from 0x24 to 0x28 bytes, a second trak with a
// 48000 clock (0xbb80), and a second trex. That trex sets a default duration of 960 ticks (0x3c0)
// and default sample flags.
TEST(InitSegment, AudioTrackFollowsVideo) {
  const Bytes init = build_init_segment(640, 360, kH264, true, 2);
  EXPECT_EQ(test::child_types(init, "moov"),
            (std::vector<std::string>{"mvhd", "trak", "trak", "mvex"}));
  expect_boxes(
      init,
      {
          {"ftyp",
           "00000028 66747970 69736f6d 00000200 69736f6d 69736f32 69736f36 61766331 "
           "6d703431 4f707573"},
          {"moov/mvhd",
           "0000006c 6d766864 00000000 00000000 00000000 000003e8 00000000 00010000 0100 "
           "00000000000000000000 M " +
               std::string(48, '0') + " 00000003"},
          {"moov/trak/tkhd",
           "0000005c 746b6864 00000003 00000000 00000000 00000001 00000000 00000000 "
           "0000000000000000 0000 0000 0000 0000 M 02800000 01680000"},
          {"moov/trak#1/tkhd",
           "0000005c 746b6864 00000003 00000000 00000000 00000002 00000000 00000000 "
           "0000000000000000 0000 0000 0100 0000 M 00000000 00000000"},
          {"moov/trak#1/mdia/mdhd",
           "00000020 6d646864 00000000 00000000 00000000 0000bb80 00000000 55c4 0000"},
          {"moov/trak#1/mdia/hdlr",
           "00000026 68646c72 00000000 00000000 736f756e 000000000000000000000000 746f6c766100"},
          {"moov/trak#1/mdia/minf/smhd", "00000010 736d6864 00000000 0000 0000"},
          {"moov/trak#1/mdia/minf/stbl/stsd",
           "00000047 73747364 00000000 00000001 "
           "00000037 4f707573 000000000000 0001 0000000000000000 0002 0010 0000 0000 bb800000 "
           "00000013 644f7073 00 02 0000 0000bb80 0000 00"},
          {"moov/mvex",
           "00000048 6d766578 "
           "00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000 "
           "00000020 74726578 00000000 00000002 00000001 000003c0 00000000 02000000"},
      });
  const Bytes mono = build_init_segment(640, 360, kH264, true, 1);
  auto dops = test::find_box(mono, "moov/trak#1/mdia/minf/stbl/stsd");
  ASSERT_TRUE(dops);
  // The dOps payload ends the stsd box, and its 11 bytes are the last 22 hex digits. The second
  // byte is the channel count, now 01.
  EXPECT_EQ(to_hex(*dops).substr(to_hex(*dops).size() - 22), "000100000000bb80000000");
}

// Profile, compatibility and level come from SPS bytes 1 to 3. Each byte that is absent gets its
// own default out of 42 00 1e, so "674d" keeps its profile 4d and takes 00 and 1e.
TEST(InitSegment, AvcCFallsBackForShortParameterSets) {
  struct Case {
    const char* sps;
    const char* head;  // configurationVersion .. numOfSequenceParameterSets
  };
  const Case cases[] = {
      {"67", "01 42 00 1e ff e1"},
      {"674d", "01 4d 00 1e ff e1"},
      {"674d40", "01 4d 40 1e ff e1"},
      {"674d401f", "01 4d 40 1f ff e1"},
  };
  for (const Case& c : cases) {
    const Bytes sps = hex(c.sps);
    const Bytes init = build_init_segment(16, 16, H264Config{sps, hex("68ce")}, false, 2);
    auto avcc = test::find_box(init, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_TRUE(avcc) << c.sps;
    // The text starts at the box type, as substr(8) below cuts the size. After the head come the
    // 16-bit SPS length and the SPS, then one PPS of two bytes. c.sps is joined as it stands, so
    // it must be lower case without spaces.
    const std::string want = "61766343" + to_hex(hex(c.head)) +
                             to_hex(Bytes{0, static_cast<std::uint8_t>(sps.size())}) + c.sps +
                             "01000268ce";
    EXPECT_EQ(to_hex(*avcc).substr(8), want) << c.sps;
  }
}

// A sequence header OBU written bit by bit, most significant first.
struct Bits {
  Bytes bytes;
  std::size_t n = 0;
  Bits& put(std::uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
      if (n % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
      ++n;
    }
    return *this;
  }
};

// `sized` must agree with bit 0x02 of the header, as 0x0a with true and 0x08 with false do. The
// size is written as one byte, so a payload has to stay under 128 bytes.
Bytes obu(std::uint8_t header, const Bytes& payload, bool sized, std::uint8_t ext = 0) {
  Bytes out{header};
  if (header & 0x04) out.push_back(ext);
  if (sized) out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(InitSegment, Av1CFromTheSequenceHeader) {
  // Profile 0, one operating point of level 8 with tier 1, 4:2:0 with colocated chroma.
  Bits main;
  main.put(0, 3).put(0, 1).put(0, 1);   // profile, still, reduced
  main.put(0, 1).put(0, 1).put(0, 5);   // timing, initial delay, one operating point
  // Only levels above 7 are followed by a tier bit, so 8 is the lowest level that makes the parser
  // read one.
  main.put(0, 12).put(8, 5).put(1, 1);  // idc, level, tier
  main.put(15, 4).put(15, 4).put(1919, 16).put(1079, 16);
  main.put(0, 1).put(0, 3).put(0, 4);  // frame ids; sb, filter intra, edge; compound..dual
  main.put(1, 1).put(0, 2);            // order hint, jnt, ref mvs
  main.put(1, 1).put(1, 1).put(6, 3);  // choose sct, choose int mv, order hint bits
  main.put(0, 3);                      // superres, cdef, restoration
  main.put(0, 1).put(0, 1).put(0, 1);  // high bit depth, mono, no colour description
  main.put(0, 1).put(1, 2).put(0, 1);  // range, chroma position 1, separate uv
  // Timing and a decoder model before the operating point; profile 2 at 12 bits, 4:2:2.
  Bits timed;
  timed.put(2, 3).put(0, 1).put(0, 1).put(1, 1);
  // The uvlc code 00101 has two leading zeros, a marker 1 and the bits 01: (1 << 2) - 1 + 1 = 4. A
  // parser that skips a fixed width here would misread everything after it.
  timed.put(1, 32).put(60, 32).put(1, 1).put(0b00101, 5);  // uvlc of 4
  // The first 4 means delay fields of 4 + 1 = 5 bits, which is the width used for the values 3 and
  // 4 in the operating point below.
  timed.put(1, 1).put(4, 5).put(1, 32).put(9, 5).put(9, 5);
  timed.put(1, 1).put(0, 5);
  // Level 5 has no tier bit, so the decoder model flag follows the level at once.
  timed.put(0, 12).put(5, 5).put(1, 1).put(3, 5).put(4, 5).put(0, 1).put(1, 1).put(2, 4);
  timed.put(10, 4).put(10, 4).put(639, 11).put(359, 11);
  // With order hints off, the two bits that depend on them and the hint size are absent, so this
  // part is shorter than in `main`.
  timed.put(0, 1).put(0, 3).put(0, 4).put(0, 1).put(0, 1).put(0, 1).put(0, 3);
  // Subsampling is coded explicitly at 12 bits. Only 4:2:0 has a chroma position, so none is
  // written for 4:2:2.
  timed.put(1, 1).put(1, 1).put(0, 1).put(0, 1).put(0, 1).put(1, 1).put(0, 1);
  // Reduced still picture, profile 1 (no mono bit), 10 bits, sRGB colour description.
  Bits still;
  still.put(1, 3).put(1, 1).put(1, 1).put(3, 5);
  still.put(7, 4).put(7, 4).put(99, 8).put(99, 8).put(0, 3).put(0, 3);
  // The triple 1, 13, 0 stands for sRGB and implies 4:4:4, so neither a range bit nor subsampling
  // bits follow.
  still.put(1, 1).put(1, 1).put(1, 8).put(13, 8).put(0, 8);

  struct Case {
    const char* name;
    Bytes obu;
    std::string prefix;
  };
  // `main` is 96 bits or 12 bytes long. Cutting two bytes ends it at bit 80, after the level and
  // tier but before the colour fields.
  const Bytes truncated(main.bytes.begin(), main.bytes.end() - 2);
  // In "main", 08 is profile 0 with level 8, and 8d is tier 0x80, both subsampling bits 0x0c and
  // chroma position 1. A header that can't be read to its end gets 1f 0c as a whole: "truncated"
  // doesn't keep the level 8 that comes before the cut.
  const Case cases[] = {
      {"main", obu(0x0a, main.bytes, true), "81 08 8d 00"},
      {"main without size field", obu(0x08, main.bytes, false), "81 08 8d 00"},
      {"extension header", obu(0x0e, main.bytes, true, 0x18), "81 08 8d 00"},
      {"timing and decoder model", obu(0x0a, timed.bytes, true), "81 45 68 00"},
      {"reduced still picture", obu(0x0a, still.bytes, true), "81 23 40 00"},
      {"truncated", obu(0x0a, truncated, true), "81 1f 0c 00"},
      {"size field over 8 bytes", hex("0a ff ff ff ff ff ff ff ff 01 00"), "81 1f 0c 00"},
      {"header only", hex("0a"), "81 1f 0c 00"},
  };
  for (const Case& c : cases) {
    const Bytes init = build_init_segment(320, 180, Av1Config{c.obu}, false, 2);
    auto av1c = test::find_box(init, "moov/trak/mdia/minf/stbl/stsd/av01/av1C");
    ASSERT_TRUE(av1c) << c.name;
    // After the four prefix bytes the OBU is copied unchanged, even when it could not be parsed.
    EXPECT_EQ(to_hex(*av1c), to_hex(test::with_header("av1C", hex(c.prefix), c.obu))) << c.name;
  }
  // A sequence header with an empty payload still gives a full segment. The brand av01 takes the
  // place of avc1, and substr(16) skips the size and type of ftyp.
  const Bytes init = build_init_segment(320, 180, Av1Config{hex("0a00")}, false, 2);
  auto ft = test::find_box(init, "ftyp");
  ASSERT_TRUE(ft);
  EXPECT_EQ(to_hex(*ft).substr(16), to_hex(hex("69736f6d 00000200 69736f6d 69736f32 69736f36 "
                                               "61763031 6d703431")));
  EXPECT_TRUE(test::find_box(init, "moov/trak/mdia/minf/stbl/stsd/av01"));
}

TEST(Fragment, VideoAndAudioByteForByte) {
  const FragmentSample key{3000, 5, kSyncSample};
  // The decode time is larger than 32 bits, so both halves of the tfdt field are non-zero and a
  // truncated time would show.
  const Bytes video = write_fragment(7, kVideoTrack, 0x100000002, {&key, 1}, hex("0102030405"));
  EXPECT_EQ(to_hex(video),
            to_hex(hex("00000064 6d6f6f66 00000010 6d666864 00000000 00000007 "
                       "0000004c 74726166 00000010 74666864 00020000 00000001 "
                       "00000014 74666474 01000000 00000001 00000002 "
                       "00000020 7472756e 00000701 00000001 0000006c 00000bb8 00000005 02000000 "
                       "0000000d 6d646174 0102030405")));

  std::vector<FragmentSample> packets;
  // Sizes 1 to 5 sum to 15, which gives an mdat of 8 + 15 = 23 bytes (0x17). Audio entries carry
  // no flags (trun flags 0x301 against 0x701 for video), so the defaults in trex apply.
  for (std::uint32_t i = 1; i <= 5; ++i) packets.push_back({960, i, 0});
  const Bytes audio = write_fragment(2, kAudioTrack, 4800, packets,
                                     hex("aa bbbb cccccc dddddddd "
                                         "eeeeeeeeee"));
  EXPECT_EQ(to_hex(audio), to_hex(hex("00000080 6d6f6f66 00000010 6d666864 00000000 00000002 "
                                      "00000068 74726166 00000010 74666864 00020000 00000002 "
                                      "00000014 74666474 01000000 00000000 000012c0 "
                                      "0000003c 7472756e 00000301 00000005 00000088 "
                                      "000003c0 00000001 000003c0 00000002 000003c0 00000003 "
                                      "000003c0 00000004 000003c0 00000005 "
                                      "00000017 6d646174 aabbbbccccccdddddddd eeeeeeeeee")));

  const FragmentSample inter{1, 2, kDependentSample};
  const Bytes other = write_fragment(1, kVideoTrack, 0, {&inter, 1}, hex("0000"));
  // The sample entry begins at byte 88: moof header 8, mfhd 16, traf header 8, tfhd 16, tfdt 20,
  // and 20 bytes of trun before its entries. Two hex digits make a byte, and the 24 digits cover
  // duration, size and flags.
  EXPECT_EQ(to_hex(other).substr(2 * 88, 24), "000000010000000201010000");
}

// ---- samples ---------------------------------------------------------------------------------

TEST(H264Sample, AnnexBToLengthPrefixed) {
  struct Case {
    const char* name;
    const char* picture;
    const char* sample;
    const char* sps;  // "" when none
    const char* pps;
  };
  // In the first case the unit 65 88 84 00 00 loses its trailing zeros and leaves 3 bytes after
  // the length. The zero that begins a four-byte start code likewise doesn't count towards the
  // unit before it. A picture of parameter sets alone gives an empty sample.
  const Case cases[] = {
      {"delimiter dropped, parameter sets aside, trailing zeros cut",
       "00000001 09f0 00000001 67640028 000001 68ee3c80 000001 65888400 00", "00000003 658884",
       "67640028", "68ee3c80"},
      {"bytes before the first start code ignored", "abcd 000001 419a", "00000002 419a", "", ""},
      {"no start code", "65888400", "", "", ""},
      {"last parameter set wins", "000001 6701 000001 6702 000001 6801 000001 6802", "", "6702",
       "6802"},
      {"empty units skipped", "000001 000001 4101 00000001", "00000002 4101", "", ""},
      {"four-byte start code between units", "000001 41aa 00000001 41bb",
       "00000002 41aa 00000002 41bb", "", ""},
      {"slices kept in order", "000001 0610 000001 6588 000001 0188",
       "00000002 0610 00000002 6588 00000002 0188", "", ""},
  };
  for (const Case& c : cases) {
    const H264Sample s = h264_sample(hex(c.picture));
    EXPECT_EQ(to_hex(s.sample), to_hex(hex(c.sample))) << c.name;
    // A set that was not found compares as "", the same text the table uses for none.
    EXPECT_EQ(s.sps ? to_hex(*s.sps) : "", c.sps) << c.name;
    EXPECT_EQ(s.pps ? to_hex(*s.pps) : "", c.pps) << c.name;
  }
}

TEST(Av1Sample, ObuWalk) {
  struct Case {
    const char* name;
    const char* picture;
    const char* sample;
    const char* sequence_header;
  };
  // A broken OBU ends the walk, but what was collected before it stays in the sample. An OBU
  // without a size field takes all remaining bytes, so the 12 00 in the third case is payload and
  // not a second delimiter.
  const Case cases[] = {
      {"delimiter dropped, sequence header kept and remembered", "1200 0a03aabbcc 3202ddee",
       "0a03aabbcc 3202ddee", "0a03aabbcc"},
      {"padding dropped", "7a0100 3201dd", "3201dd", ""},
      {"without size field to the end", "1200 30aabb1200", "30aabb1200", ""},
      {"extension header", "3610 02aabb", "361002aabb", ""},
      {"last sequence header wins", "0a0101 0a0102 3000", "0a0101 0a0102 3000", "0a0102"},
      {"size past the end stops the walk", "3201aa 3205aa", "3201aa", ""},
      {"size field over 8 bytes stops the walk", "3201aa 32ffffffffffffffff01", "3201aa", ""},
      {"header cut off stops the walk", "3201aa 36", "3201aa", ""},
  };
  for (const Case& c : cases) {
    const Av1Sample s = av1_sample(hex(c.picture));
    EXPECT_EQ(to_hex(s.sample), to_hex(hex(c.sample))) << c.name;
    // The remembered header includes its OBU header and size bytes, the form that Av1Config takes.
    EXPECT_EQ(s.sequence_header ? to_hex(*s.sequence_header) : "", c.sequence_header) << c.name;
  }
}

TEST(FileNames, NumberedBesideTheBase) {
  struct Case {
    const char* base;
    std::size_t n;
    const char* want;
  };
  // The number goes before the last extension only, as in a.b-2.mkv. A base without extension gets
  // .mp4, and one without a file name gets the stem tolva.
  const Case cases[] = {
      {"/r/a.mp4", 2, "/r/a-2.mp4"}, {"/r/a.mp4", 3, "/r/a-3.mp4"},
      {"/r/a", 2, "/r/a-2.mp4"},     {"/r/a.b.mkv", 2, "/r/a.b-2.mkv"},
      {"a.mp4", 2, "a-2.mp4"},       {"/r/", 2, "/r/tolva-2.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(numbered_path(c.base, c.n).string(), c.want) << c.base;
}

// ---- the recorder ----------------------------------------------------------------------------

using test::audio_packet;
using test::Fragment;
using test::h264_picture;
using test::read_file;
using test::video_message;

class RecorderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tolva-mp4-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

constexpr std::uint8_t kKey = 0x01;
constexpr std::uint8_t kAv1 = 0x40;
// Capture times are unsigned microseconds. Starting at 5 s leaves room for packets stamped before
// the key frame without passing below zero.
constexpr std::uint64_t kT0 = 5'000'000;

// A key frame that carries SPS and PPS.
Bytes opening_key(std::uint64_t t) {
  return video_message(kKey, 32, 32, t, h264_picture(hex("6742"), hex("68ce"), 0x65));
}

// Only the last path part is compared, as the temporary directory has a different name in each
// run.
std::vector<std::string> names(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.filename().string());
  return out;
}

TEST_F(RecorderFiles, OpensAtFirstUsableKeyFrameAndTimesSamples) {
  // The directory "sub" doesn't exist yet, so this also covers the recorder creating it.
  Mp4Recorder rec(dir_ / "sub" / "a.mp4", false);
  const Bytes sps = hex("67640028"), pps = hex("68ee3c80");
  // None of these four can open a file: no key frame, a key frame without sets, one with an SPS
  // alone, and a header with no picture. They are skipped with success, not reported as errors.
  ASSERT_TRUE(rec.push_video(video_message(0, 320, 180, kT0, h264_picture({}, {}, 0x41))));
  ASSERT_TRUE(rec.push_video(video_message(kKey, 320, 180, kT0, h264_picture({}, {}, 0x65))));
  ASSERT_TRUE(rec.push_video(video_message(kKey, 320, 180, kT0, h264_picture(sps, {}, 0x65))));
  ASSERT_TRUE(rec.push_video(Bytes(34, 0)));  // too short
  EXPECT_EQ(rec.frames(), 0U);
  EXPECT_TRUE(rec.files().empty());

  ASSERT_TRUE(
      rec.push_video(video_message(kKey, 320, 180, kT0 + 100, h264_picture(sps, pps, 0x65))));
  ASSERT_TRUE(rec.push_video(video_message(0, 320, 180, kT0 + 33'433, h264_picture({}, {}, 0x41))));
  // The same capture time again would give the frame before it a duration of zero.
  ASSERT_TRUE(rec.push_video(video_message(0, 320, 180, kT0 + 33'433, h264_picture({}, {}, 0x41))));
  ASSERT_TRUE(rec.finish_file());
  // The count starts with the frame that opened the file; the four skipped ones are not in it.
  EXPECT_EQ(rec.frames(), 3U);
  EXPECT_EQ(rec.mode(), Mp4Recorder::Mode::no_file);
  EXPECT_EQ(names(rec.files()), std::vector<std::string>{"a.mp4"});

  const Bytes file = read_file(dir_ / "sub" / "a.mp4");
  EXPECT_EQ(rec.bytes(), file.size());
  auto init = test::find_box(file, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_TRUE(init);
  EXPECT_EQ(to_hex(*init),
            to_hex(hex("0000001b 61766343 016400 28ffe1 0004 67640028 01 0004 68ee3c80")));
  const std::vector<Fragment> frags = test::fragments(file);
  ASSERT_EQ(frags.size(), 3U);
  // 33 333 µs is 2999.97 ticks: cut down; equal capture times keep the last duration.
  EXPECT_EQ(frags[0], (Fragment{1, 1, 0, {{2999, 8, kSyncSample}}, {}}));
  EXPECT_EQ(frags[1], (Fragment{2, 1, 2999, {{2999, 8, kDependentSample}}, {}}));
  // Decode times follow the capture times and not the sum of durations, so this frame also starts
  // at 2999 instead of 5998.
  EXPECT_EQ(frags[2], (Fragment{3, 1, 2999, {{2999, 8, kDependentSample}}, {}}));
  // The sample is a 4-byte length and the slice, 8 bytes in all. The delimiter and parameter sets
  // of the picture are not in it.
  EXPECT_EQ(to_hex(frags[0].data), "0000000465" + std::string("aabbcc"));
}

TEST_F(RecorderFiles, SingleFrameLastsOneThirtieth) {
  Mp4Recorder rec(dir_ / "a.mp4", false);
  ASSERT_TRUE(rec.push_video(opening_key(kT0)));
  ASSERT_TRUE(rec.finish_file());
  const auto frags = test::fragments(read_file(dir_ / "a.mp4"));
  ASSERT_EQ(frags.size(), 1U);
  // With no second frame to measure against, the duration is 90000 / 30 = 3000 ticks.
  EXPECT_EQ(frags[0].samples[0].duration, 3000U);
}

// One step of a cutting scenario: a key frame's parameter sets or codec.
struct Step {
  const char* sps;  // nullptr: none in the frame
  const char* pps;
  bool av1 = false;
  const char* seq = nullptr;
};

// A file holds one set of codec parameters, so a key frame that changes them ends the file. The
// next one opens at once if that frame brings all it needs; otherwise the recorder has no file
// until such a key frame arrives.
TEST_F(RecorderFiles, ParameterChangesCutFiles) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> files;
    Mp4Recorder::Mode mode;
  };
  // In the case that closes until both arrive, the third step is a key frame without sets and must
  // not reopen a file with the old SPS and the new PPS. Only the fourth step, which carries both,
  // starts a-2.mp4.
  const Case cases[] = {
      {"same parameter sets continue",
       {{"6701", "6801"}, {"6701", "6801"}},
       {"a.mp4"},
       Mp4Recorder::Mode::video_only},
      {"no parameter sets continue",
       {{"6701", "6801"}, {nullptr, nullptr}},
       {"a.mp4"},
       Mp4Recorder::Mode::video_only},
      {"changed PPS cuts, then again",
       {{"6701", "6801"}, {"6701", "6802"}, {"6701", "6803"}},
       {"a.mp4", "a-2.mp4", "a-3.mp4"},
       Mp4Recorder::Mode::video_only},
      {"changed SPS cuts",
       {{"6701", "6801"}, {"6702", "6801"}},
       {"a.mp4", "a-2.mp4"},
       Mp4Recorder::Mode::video_only},
      {"lone changed PPS closes until both arrive",
       {{"6701", "6801"}, {nullptr, "6802"}, {nullptr, nullptr}, {"6701", "6802"}},
       {"a.mp4", "a-2.mp4"},
       Mp4Recorder::Mode::video_only},
      {"lone changed PPS leaves no file",
       {{"6701", "6801"}, {nullptr, "6802"}},
       {"a.mp4"},
       Mp4Recorder::Mode::no_file},
      {"AV1 after H.264 cuts",
       {{"6701", "6801"}, {nullptr, nullptr, true, "0a0101"}},
       {"a.mp4", "a-2.mp4"},
       Mp4Recorder::Mode::video_only},
      {"AV1 without sequence header after H.264 closes",
       {{"6701", "6801"}, {nullptr, nullptr, true, nullptr}},
       {"a.mp4"},
       Mp4Recorder::Mode::no_file},
      {"same AV1 sequence header continues",
       {{nullptr, nullptr, true, "0a0101"},
        {nullptr, nullptr, true, "0a0101"},
        {nullptr, nullptr, true, nullptr}},
       {"a.mp4"},
       Mp4Recorder::Mode::video_only},
      {"changed AV1 sequence header cuts",
       {{nullptr, nullptr, true, "0a0101"}, {nullptr, nullptr, true, "0a0102"}},
       {"a.mp4", "a-2.mp4"},
       Mp4Recorder::Mode::video_only},
  };
  for (const Case& c : cases) {
    // The position in the table names a directory for each case, so files of different cases can't
    // meet.
    const fs::path sub = dir_ / std::to_string(&c - cases);
    Mp4Recorder rec(sub / "a.mp4", false);
    std::uint64_t t = kT0;
    for (const Step& s : c.steps) {
      const Bytes picture =
          s.av1 ? test::av1_picture(s.seq ? hex(s.seq) : Bytes{})
                : h264_picture(s.sps ? hex(s.sps) : Bytes{}, s.pps ? hex(s.pps) : Bytes{}, 0x65);
      ASSERT_TRUE(rec.push_video(video_message(kKey | (s.av1 ? kAv1 : 0), 32, 32, t, picture)));
      // A dependent frame without parameters follows each key frame by 20 ms. It must go on in an
      // open file and must not open one after a close.
      ASSERT_TRUE(rec.push_video(
          video_message(s.av1 ? kAv1 : 0, 32, 32, t + 20'000,
                        s.av1 ? test::av1_picture({}) : h264_picture({}, {}, 0x41))));
      t += 40'000;
    }
    // Names and mode are read before finish_file(), which sets the mode to no_file.
    EXPECT_EQ(names(rec.files()), c.files) << c.name;
    EXPECT_EQ(rec.mode(), c.mode) << c.name;
    ASSERT_TRUE(rec.finish_file());
    // Every file is complete: starts with a key frame at decode time 0, numbers run on.
    for (const fs::path& f : rec.files()) {
      const auto frags = test::fragments(read_file(f));
      ASSERT_FALSE(frags.empty()) << c.name << " " << f;
      EXPECT_EQ(frags[0].decode_time, 0U) << c.name;
      EXPECT_EQ(frags[0].samples[0].flags, kSyncSample) << c.name;
      // Fragment numbers start again at 1 in each file.
      for (std::size_t i = 0; i < frags.size(); ++i) EXPECT_EQ(frags[i].sequence, i + 1);
    }
  }
}

TEST_F(RecorderFiles, JpegFramesOpenNoFile) {
  Mp4Recorder rec(dir_ / "a.mp4", true);
  const Bytes jpeg = hex("ffd8ffe0 00104a46 494600 0101 ffd9");
  // Flag 0x80 marks these pictures. Even with the key flag set and sound wanted they leave no
  // trace, neither in the counters nor on disk.
  ASSERT_TRUE(rec.push_video(video_message(kKey | 0x80, 32, 32, kT0, jpeg)));
  ASSERT_TRUE(rec.push_video(video_message(0x80, 32, 32, kT0 + 1, jpeg)));
  EXPECT_TRUE(rec.files().empty());
  EXPECT_EQ(rec.frames(), 0U);
  EXPECT_FALSE(fs::exists(dir_ / "a.mp4"));
}

TEST_F(RecorderFiles, SoundInVideoOnlyFileRestartsAtNextKeyFrame) {
  Mp4Recorder rec(dir_ / "a.mp4", false);
  const Bytes sps = hex("6742"), pps = hex("68ce");
  ASSERT_TRUE(rec.push_video(video_message(kKey, 32, 32, kT0, h264_picture(sps, pps, 0x65))));
  ASSERT_EQ(rec.mode(), Mp4Recorder::Mode::video_only);
  ASSERT_FALSE(rec.has_audio());

  // Rejected packets change nothing.
  Bytes not_audio = audio_packet(2, 960, 48000, 1, kT0, 3);
  not_audio[0] = 'B';
  // Each packet breaks one rule: a rate other than 48000, three channels, zero samples, an empty
  // payload, or a wrong first byte. push_audio still reports success.
  for (const Bytes& bad :
       {audio_packet(2, 960, 44100, 1, kT0, 3), audio_packet(3, 960, 48000, 1, kT0, 3),
        audio_packet(2, 0, 48000, 1, kT0, 3), audio_packet(2, 960, 48000, 1, kT0, 0), not_audio}) {
    ASSERT_TRUE(rec.push_audio(bad));
  }
  EXPECT_FALSE(rec.key_wanted);

  // The open file has no audio track, and its header is already written. The recorder therefore
  // asks for a key frame through key_wanted and notes the restart in restart_pending.
  ASSERT_TRUE(rec.push_audio(audio_packet(2, 960, 48000, 1, kT0 + 10'000, 3)));
  EXPECT_TRUE(rec.key_wanted);
  EXPECT_TRUE(rec.restart_pending);
  // Clearing the flag plays the part of the caller that has passed the request on. With the
  // restart still pending, the next packet must not ask again.
  rec.key_wanted = false;
  ASSERT_TRUE(rec.push_audio(audio_packet(2, 960, 48000, 2, kT0 + 30'000, 3)));
  EXPECT_FALSE(rec.key_wanted) << "asked once per restart";
  ASSERT_TRUE(rec.push_video(video_message(0, 32, 32, kT0 + 33'000, h264_picture({}, {}, 0x41))));
  EXPECT_EQ(rec.files().size(), 1U) << "only a key frame restarts";

  // The key frame at +40 ms keeps the parameter sets and starts a file with sound; packets
  // from before it stay out.
  ASSERT_TRUE(
      rec.push_video(video_message(kKey, 32, 32, kT0 + 40'000, h264_picture({}, {}, 0x65))));
  EXPECT_EQ(names(rec.files()), (std::vector<std::string>{"a.mp4", "a-2.mp4"}));
  EXPECT_TRUE(rec.has_audio());
  EXPECT_FALSE(rec.restart_pending);
  EXPECT_EQ(rec.mode(), Mp4Recorder::Mode::audio_waiting);
  // Both earlier packets, at +10 and +30 ms, lie before the new file's first frame at +40 ms.
  EXPECT_EQ(rec.audio_packets(), 0U);
  // Six packets fill one run of five and leave one over, which finish_file() has to write.
  for (std::uint32_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(rec.push_audio(audio_packet(2, 960, 48000, 3 + i, kT0 + 50'000 + i * 20'000, 3)));
  }
  EXPECT_EQ(rec.mode(), Mp4Recorder::Mode::audio_running);
  EXPECT_EQ(rec.audio_packets(), 6U);
  ASSERT_TRUE(rec.finish_file());

  const Bytes second = read_file(dir_ / "a-2.mp4");
  auto ft = test::find_box(second, "ftyp");
  ASSERT_TRUE(ft);
  EXPECT_EQ(to_hex(*ft).substr(to_hex(*ft).size() - 8), "4f707573");
  auto avcc = test::find_box(second, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_TRUE(avcc);
  // Length 2 and 6742, a count of 1, then length 2 and 68ce: the sets of the first file, though
  // the key frame that opened this one had none.
  EXPECT_NE(to_hex(*avcc).find("0002674201000268ce"), std::string::npos);
  std::vector<std::pair<std::uint64_t, std::size_t>> audio;
  for (const Fragment& f : test::fragments(second)) {
    if (f.track == kAudioTrack) audio.emplace_back(f.decode_time, f.samples.size());
  }
  // 10 ms after the key frame is 480 ticks.
  EXPECT_EQ(audio, (std::vector<std::pair<std::uint64_t, std::size_t>>{{480, 5}, {5280, 1}}));
}

TEST_F(RecorderFiles, AudioWantedWithoutSoundGivesEmptyStereoTrack) {
  Mp4Recorder rec(dir_ / "a.mp4", true);
  ASSERT_TRUE(rec.push_video(opening_key(kT0)));
  EXPECT_EQ(rec.mode(), Mp4Recorder::Mode::audio_waiting);
  ASSERT_TRUE(rec.finish_file());
  const Bytes file = read_file(dir_ / "a.mp4");
  auto entry = test::find_box(file, "moov/trak#1/mdia/minf/stbl/stsd/Opus");
  ASSERT_TRUE(entry);
  // The channel count is the 16-bit field at byte 24 of the entry, and two hex digits stand for
  // each byte. Stereo is the default when no packet has told the number.
  EXPECT_EQ(to_hex(*entry).substr(2 * 24, 4), "0002");
  for (const Fragment& f : test::fragments(file)) EXPECT_EQ(f.track, kVideoTrack);
}

TEST_F(RecorderFiles, RecentSoundDecidesTheAudioTrack) {
  struct Case {
    std::int64_t audio_offset_us;  // newest packet before the key frame, relative to it
    std::uint8_t channels;
    bool audio;
  };
  // Sound counts as recent when it is less than 2 s old: one microsecond under still gives a
  // track, exactly 2 s doesn't. The channel count differs from the stereo default in the first
  // case, which shows that it comes from the packet.
  const Case cases[] = {{-1'999'999, 1, true}, {-2'000'000, 1, false}, {1'999'999, 2, true}};
  for (const Case& c : cases) {
    const fs::path sub = dir_ / std::to_string(&c - cases);
    Mp4Recorder rec(sub / "a.mp4", false);
    const std::uint64_t key_t = kT0 + 3'000'000;
    ASSERT_TRUE(
        rec.push_audio(audio_packet(c.channels, 960, 48000, 9, key_t + c.audio_offset_us, 3)));
    ASSERT_TRUE(rec.push_video(opening_key(key_t)));
    EXPECT_EQ(rec.has_audio(), c.audio) << c.audio_offset_us;
    // A packet later than the key frame lands in the timeline at once.
    EXPECT_EQ(rec.audio_packets(), c.audio && c.audio_offset_us > 0 ? 1U : 0U);
    ASSERT_TRUE(rec.finish_file());
    if (c.audio) {
      const Bytes file = read_file(sub / "a.mp4");
      auto entry = test::find_box(file, "moov/trak#1/mdia/minf/stbl/stsd/Opus");
      ASSERT_TRUE(entry);
      // Byte 25 is the low half of the big-endian channel count.
      EXPECT_EQ((*entry)[25], c.channels);
    }
  }
}

// Each packet is compared with its expected place, the end of the sound written so far. Up to 60
// ms off on either side it joins there; further ahead it starts a new run at its own time; further
// behind it is dropped, unless it is over 1 s late.
TEST_F(RecorderFiles, AudioTimeline) {
  struct Packet {
    std::uint32_t seq;
    std::int64_t ms;  // after the key frame
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    // The decode time counts 48000 ticks a second, 48 to the millisecond. A run is one audio
    // fragment of at most five packets.
    std::vector<std::pair<std::uint64_t, std::size_t>> runs;  // decode time, packets
    std::uint64_t taken;
  };
  std::vector<Packet> minute;
  for (std::uint32_t i = 0; i < 60; ++i) minute.push_back({i + 1, i * 20});
  std::vector<Packet> late = minute;
  late.push_back({61, 0});  // 1.2 s behind: put at its expected place
  // After packet 1 the expected place is 20 ms, so 80 ms still joins, while 81 ms starts a run at
  // 81 * 48 = 3888. When packet 2 is lost, packet 3 belongs at 40 ms and lands at 40 * 48 = 1920
  // although it is stamped 70 ms. In the drop case, packet 8 follows 6 without a hole, since 7 did
  // arrive.
  const Case cases[] = {
      {"on time", {{1, 0}, {2, 20}, {3, 40}, {4, 60}, {5, 80}, {6, 100}}, {{0, 5}, {4800, 1}}, 6},
      {"jitter within 60 ms joins the run", {{1, 0}, {2, 50}, {3, 30}}, {{0, 3}}, 3},
      {"60 ms ahead still joins", {{1, 0}, {2, 80}}, {{0, 2}}, 2},
      {"just over 60 ms ahead starts a run", {{1, 0}, {2, 81}}, {{0, 1}, {3888, 1}}, 2},
      {"60 ms behind still joins",
       {{1, 0}, {2, 20}, {3, 40}, {4, 60}, {5, 80}, {6, 40}},
       {{0, 5}, {4800, 1}},
       6},
      {"just over 60 ms behind is dropped",
       {{1, 0}, {2, 20}, {3, 40}, {4, 60}, {5, 80}, {6, 39}},
       {{0, 5}},
       5},
      {"lost packet leaves a hole", {{1, 0}, {2, 20}, {4, 60}, {5, 80}}, {{0, 2}, {2880, 2}}, 4},
      {"lost packet with jitter goes where it belongs", {{1, 0}, {3, 70}}, {{0, 1}, {1920, 1}}, 2},
      {"far ahead starts a new run", {{1, 0}, {2, 200}, {3, 220}}, {{0, 1}, {9600, 2}}, 3},
      {"between 60 ms and 1 s behind is dropped",
       {{1, 0}, {2, 20}, {3, 40}, {4, 60}, {5, 80}, {6, 100}, {7, 0}, {8, 140}},
       {{0, 5}, {4800, 2}},
       7},
      {"more than 1 s behind continues the run", late, {}, 61},
      {"before the key frame skipped", {{1, -20}, {2, 0}}, {{0, 1}}, 1},
      {"sequence gap over 50 is not a loss", {{1, 0}, {60, 20}}, {{0, 2}}, 2},
  };
  for (const Case& c : cases) {
    const fs::path sub = dir_ / std::to_string(&c - cases);
    Mp4Recorder rec(sub / "a.mp4", true);
    const std::uint64_t key_t = kT0;
    ASSERT_TRUE(rec.push_video(opening_key(key_t)));
    for (const Packet& p : c.packets) {
      ASSERT_TRUE(rec.push_audio(audio_packet(2, 960, 48000, p.seq, key_t + p.ms * 1000, 3)));
    }
    EXPECT_EQ(rec.audio_packets(), c.taken) << c.name;
    ASSERT_TRUE(rec.finish_file());
    std::vector<std::pair<std::uint64_t, std::size_t>> runs;
    // Video and audio fragments share one numbering, so this is checked before the video ones are
    // skipped.
    std::uint32_t expected_seq = 1;
    for (const Fragment& f : test::fragments(read_file(sub / "a.mp4"))) {
      EXPECT_EQ(f.sequence, expected_seq++) << c.name;
      if (f.track != kAudioTrack) continue;
      runs.emplace_back(f.decode_time, f.samples.size());
      for (const auto& s : f.samples) EXPECT_EQ(s.duration, 960U);
    }
    // Only the `late` case has 61 packets. Its `runs` entry is left empty in the table, and the
    // expected values are computed here.
    if (c.packets.size() == 61) {
      // One contiguous timeline of 61 packets in runs of five.
      ASSERT_EQ(runs.size(), 13U);
      // The late packet, stamped 0 ms, starts the thirteenth run at 12 * 4800 = 57600 ticks, which
      // is 1.2 s.
      for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].first, i * 4800);
      EXPECT_EQ(runs.back().second, 1U);
    } else {
      EXPECT_EQ(runs, c.runs) << c.name;
    }
  }
}

// The two cases fail at different steps. In the first a regular file stands where a directory is
// needed; in the second the directory can be used but the target path is itself a directory.
TEST_F(RecorderFiles, CreateFailuresNameThePath) {
  const fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  struct Case {
    fs::path base;
    std::string prefix;
  };
  const Case cases[] = {
      {blocker / "a.mp4", "建目录 " + blocker.string() + "："},
      {dir_, "建 " + dir_.string() + "："},
  };
  for (const Case& c : cases) {
    Mp4Recorder rec(c.base, false);
    auto r = rec.push_video(opening_key(kT0));
    ASSERT_FALSE(r) << c.base;
    // rfind with position 0 tests for a prefix. The next check wants more text after it, so the
    // message must also give a cause.
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0U) << r.error().text();
    EXPECT_GT(r.error().text().size(), c.prefix.size());
    EXPECT_TRUE(rec.files().empty());
  }
}

}  // namespace
}  // namespace tolva::ffi::mp4
