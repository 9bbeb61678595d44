// Records of the vehicle link: control records, link statistics, the video track stream and
// the clock filter that turns ping/pong exchanges into a clock offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-net/error.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

// The vehicle's link statistics; the counters cover the time since the previous report.
struct Status {
  std::uint64_t uptime_s = 0;
  std::uint32_t video_frames = 0;
  std::uint64_t video_bytes = 0;  // full track frame records, header bytes included
  std::uint32_t video_dropped = 0;
  std::uint32_t joy_relayed = 0;
  std::uint32_t joy_stale = 0;
  std::uint32_t joy_acks = 0;
  std::uint32_t rtt_ms = 0;           // 0 when unknown
  std::int64_t offset_us = 0;         // gateway clock minus vehicle clock
  std::optional<std::string> path;    // "relay", "lan" or "direct"
  std::optional<std::string> signal;  // never filled by this vehicle

  static constexpr std::string_view record_name = "Status";
  static constexpr auto record_fields() {
    return rec::fields(
        rec::field("uptime_s", &Status::uptime_s),
        rec::field("video_frames", &Status::video_frames),
        rec::field("video_bytes", &Status::video_bytes),
        rec::field("video_dropped", &Status::video_dropped),
        rec::field("joy_relayed", &Status::joy_relayed),
        rec::field("joy_stale", &Status::joy_stale), rec::field("joy_acks", &Status::joy_acks),
        rec::field("rtt_ms", &Status::rtt_ms), rec::field("offset_us", &Status::offset_us),
        rec::field("path", &Status::path).omit_none(),
        rec::field("signal", &Status::signal).omit_none());
  }
  bool operator==(const Status&) const = default;
};

// Times are microseconds since 1970-01-01 UTC on the clock of the end that reads them.
namespace ctl {

struct Ping {
  std::uint64_t t1 = 0;
  static constexpr auto record_fields() { return rec::fields(rec::field("t1", &Ping::t1)); }
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::uint64_t t1 = 0;  // the ping's t1, echoed
  std::uint64_t t2 = 0;  // when the ping arrived
  std::uint64_t t3 = 0;  // when the pong left
  static constexpr auto record_fields() {
    return rec::fields(rec::field("t1", &Pong::t1), rec::field("t2", &Pong::t2),
                       rec::field("t3", &Pong::t3));
  }
  bool operator==(const Pong&) const = default;
};

struct VideoOpen {
  std::string track;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("track", &VideoOpen::track), rec::field("w", &VideoOpen::w),
                       rec::field("h", &VideoOpen::h), rec::field("fps", &VideoOpen::fps),
                       rec::field("kbps", &VideoOpen::kbps));
  }
  bool operator==(const VideoOpen&) const = default;
};

struct VideoClose {
  std::string track;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("track", &VideoClose::track));
  }
  bool operator==(const VideoClose&) const = default;
};

struct Keyframe {
  std::string track;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("track", &Keyframe::track));
  }
  bool operator==(const Keyframe&) const = default;
};

struct VideoAck {
  std::string track;
  std::uint64_t n = 0;   // frame number on the track's stream
  std::uint64_t t3 = 0;  // gateway clock for that frame
  static constexpr auto record_fields() {
    return rec::fields(rec::field("track", &VideoAck::track), rec::field("n", &VideoAck::n),
                       rec::field("t3", &VideoAck::t3));
  }
  bool operator==(const VideoAck&) const = default;
};

struct JoyOpen {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const JoyOpen&) const = default;
};

struct JoyClose {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const JoyClose&) const = default;
};

// The statistics' members stand beside `t` in the same object.
struct Status {
  ::vq::msg::Status status;
  static constexpr bool newtype = true;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("status", &Status::status));
  }
  bool operator==(const Status&) const = default;
};

}  // namespace ctl

// The control record that both ends write on the link's control stream.
struct Ctl : std::variant<ctl::Ping, ctl::Pong, ctl::VideoOpen, ctl::VideoClose, ctl::Keyframe,
                          ctl::VideoAck, ctl::JoyOpen, ctl::JoyClose, ctl::Status> {
  using variant::variant;
  static constexpr std::string_view record_name = "Ctl";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 9> variant_names{
      "ping",      "pong",     "video_open", "video_close", "keyframe",
      "video_ack", "joy_open", "joy_close",  "status"};
  bool operator==(const Ctl&) const = default;
};

// The one message frame that opens a video track stream.
struct VideoTrackHeader {
  std::string track;
  std::string codec = "h264";
  static constexpr std::string_view record_name = "VideoTrackHeader";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("track", &VideoTrackHeader::track),
                       rec::field("codec", &VideoTrackHeader::codec));
  }
  bool operator==(const VideoTrackHeader&) const = default;
};

// ---- track frame records ------------------------------------------------------------------

// Bytes before the payload: length, four times and the flags.
inline constexpr std::size_t track_frame_header_len = 37;

// Flag bits of a track frame record.
inline constexpr std::uint8_t track_flag_key = 0x01;  // holds an IDR slice
inline constexpr std::uint8_t track_flag_sps = 0x02;  // carries a sequence parameter set

struct TrackFrame {
  std::uint64_t number = 0;       // 1 for the first frame on the stream
  std::uint64_t source_time = 0;  // as the video source gives it
  std::uint64_t capture_time = 0;
  std::uint64_t send_time = 0;
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> payload;  // one Annex B access unit
};

// The whole record, header and payload, as one buffer. Fails only when the payload is too
// long for the 32-bit length field.
Result<std::vector<std::uint8_t>> encode_track_frame(const TrackFrame& frame);

// Writes one track frame record in a single write.
template <class Stream>
boost::asio::awaitable<Result<void>> write_track_frame(Stream& stream, const TrackFrame& frame);

// ---- clock exchange -----------------------------------------------------------------------

// One ping/pong round: t1 sent, t2 received by the peer, t3 answered by the peer, t4 back.
struct ClockSample {
  std::int64_t offset_us = 0;  // peer clock minus own clock
  std::uint64_t delay_us = 0;  // round trip less the peer's handling time
  bool operator==(const ClockSample&) const = default;
};

// The sample of one exchange, or none when the times are inconsistent (t4 before t1, t3
// before t2, or the peer's handling longer than the round trip). The peer's times may lie
// anywhere in the 64-bit range: differences wrap before they are taken as signed.
std::optional<ClockSample> clock_sample(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                                        std::uint64_t t4);

// The last few samples; the one with the smallest delay gives the offset.
class ClockFilter {
 public:
  static constexpr std::size_t capacity = 8;

  void add(const ClockSample& sample);
  // The adopted offset, or none before the first sample.
  std::optional<std::int64_t> offset() const;
  // A peer time converted to own time, max(0, t - offset) and saturated; `now` without samples.
  std::uint64_t to_local(std::uint64_t peer_time, std::uint64_t now) const;

 private:
  std::array<ClockSample, capacity> samples_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;  // slot the next sample overwrites
};

// ---- template definitions -----------------------------------------------------------------

template <class Stream>
boost::asio::awaitable<Result<void>> write_track_frame(Stream& stream, const TrackFrame& frame) {
  Result<std::vector<std::uint8_t>> record = encode_track_frame(frame);
  if (!record) co_return record.error();
  co_return co_await detail::write_all(stream, *record);
}

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::Status);
VQ_RECORD_EXTERN(vq::msg::Ctl);
VQ_RECORD_EXTERN(vq::msg::VideoTrackHeader);
