// Fragmented MP4 recording: the box layouts, the rewrapping of H.264 and AV1 pictures into
// samples, and the recorder that opens, cuts and finishes the files.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vq-net/error.hpp"

namespace tolva::ffi::mp4 {

using Bytes = std::vector<std::uint8_t>;

// ---- boxes ---------------------------------------------------------------------------------

Bytes box(std::string_view type, std::span<const std::uint8_t> payload);
Bytes full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
               std::span<const std::uint8_t> payload);

struct H264Config {
  Bytes sps;  // NAL units with their header byte, without start code
  Bytes pps;
  bool operator==(const H264Config&) const = default;
};
struct Av1Config {
  Bytes sequence_header;  // the whole OBU as the stream carried it
  bool operator==(const Av1Config&) const = default;
};
using CodecConfig = std::variant<H264Config, Av1Config>;

// Bytes 0..3 of av1C for a sequence header OBU; profile 0, level 31, 4:2:0 when it cannot be
// read.
std::array<std::uint8_t, 4> av1c_prefix(std::span<const std::uint8_t> obu);

// ftyp followed by moov with empty sample tables.
Bytes build_init_segment(std::uint16_t width, std::uint16_t height, const CodecConfig& config,
                         bool audio, std::uint8_t channels);

struct FragmentSample {
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;  // video only
};

inline constexpr std::uint32_t kVideoTrack = 1;
inline constexpr std::uint32_t kAudioTrack = 2;
inline constexpr std::uint32_t kSyncSample = 0x02000000;
inline constexpr std::uint32_t kDependentSample = 0x01010000;

// moof followed by mdat; `data` is the samples back to back.
Bytes write_fragment(std::uint32_t sequence, std::uint32_t track, std::uint64_t decode_time,
                     std::span<const FragmentSample> samples, std::span<const std::uint8_t> data);

// ---- samples ---------------------------------------------------------------------------------

struct H264Sample {
  Bytes sample;  // length-prefixed NAL units
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
};
// From an Annex B access unit: delimiters dropped, parameter sets kept aside.
H264Sample h264_sample(std::span<const std::uint8_t> picture);

struct Av1Sample {
  Bytes sample;
  std::optional<Bytes> sequence_header;
};
// Temporal delimiters and padding dropped; a broken OBU ends the walk.
Av1Sample av1_sample(std::span<const std::uint8_t> picture);

// The n-th file of a recording (n from 2): "{stem}-{n}.{ext}" beside the base path.
std::filesystem::path numbered_path(const std::filesystem::path& base, std::size_t n);

// ---- the recorder ----------------------------------------------------------------------------

// Turns a view's video frames and audio packets into fragmented MP4 files. Used by one thread.
class Mp4Recorder {
 public:
  enum class Mode { no_file, audio_waiting, audio_running, video_only };

  Mp4Recorder(std::filesystem::path base, bool audio_wanted);
  ~Mp4Recorder();
  Mp4Recorder(const Mp4Recorder&) = delete;
  Mp4Recorder& operator=(const Mp4Recorder&) = delete;

  // One video frame message, 34-byte header included.
  vq::Result<void> push_video(std::span<const std::uint8_t> message);
  // One audio packet, 20-byte header included.
  vq::Result<void> push_audio(std::span<const std::uint8_t> packet);
  // Writes what is pending and closes the file; the file is closed even on an error.
  vq::Result<void> finish_file();

  Mode mode() const { return mode_; }
  const std::vector<std::filesystem::path>& files() const { return files_; }
  std::uint64_t frames() const { return frames_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t audio_packets() const { return audio_packets_; }
  bool has_audio() const { return has_audio_; }

  bool audio_wanted = false;
  bool restart_pending = false;
  // Read and cleared by the recorder thread.
  bool key_wanted = false;

 private:
  struct PendingVideo {
    Bytes sample;
    std::uint64_t capture_us = 0;
    bool key = false;
  };
  struct RunPacket {
    Bytes packet;
    std::uint32_t duration = 0;
  };
  struct RingPacket {
    Bytes packet;
    std::uint64_t ts_us = 0;
    std::uint32_t seq = 0;
    std::uint16_t samples = 0;
    std::uint8_t channels = 0;
  };
  class Writer;

  vq::Result<void> open_file(std::uint16_t width, std::uint16_t height, std::uint64_t capture_us,
                             const CodecConfig& config);
  vq::Result<void> write_video_fragment(std::optional<std::uint64_t> next_capture_us);
  vq::Result<void> add_audio_sample(const RingPacket& p);
  vq::Result<void> flush_audio_run();
  vq::Result<void> append(const Bytes& bytes);

  std::filesystem::path base_;
  std::vector<std::filesystem::path> files_;
  std::unique_ptr<Writer> writer_;
  Mode mode_ = Mode::no_file;
  std::optional<CodecConfig> config_;
  std::optional<PendingVideo> pending_;
  std::uint64_t start_us_ = 0;
  std::uint32_t fragment_seq_ = 0;
  std::uint32_t last_video_duration_ = 3000;
  std::vector<RunPacket> run_;
  std::uint64_t run_start_ = 0;
  std::uint64_t next_audio_pos_ = 0;
  std::optional<std::uint32_t> last_audio_seq_;
  std::deque<RingPacket> ring_;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t audio_packets_ = 0;
  bool has_audio_ = false;
};

}  // namespace tolva::ffi::mp4
