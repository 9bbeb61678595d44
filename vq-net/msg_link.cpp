// Vehicle link records, the track frame encoder and the clock filter.
#include "vq-net/msg_link.hpp"

#include <algorithm>
#include <limits>

#include <boost/endian/conversion.hpp>

#include "vq-net/record_impl.hpp"

VQ_RECORD_INSTANTIATE(vq::msg::Status);
VQ_RECORD_INSTANTIATE(vq::msg::Ctl);
VQ_RECORD_INSTANTIATE(vq::msg::VideoTrackHeader);

namespace vq::msg {

Result<std::vector<std::uint8_t>> encode_track_frame(const TrackFrame& frame) {
  // The length field counts everything after itself.
  constexpr std::size_t after_length = track_frame_header_len - 4;
  if (frame.payload.size() > std::numeric_limits<std::uint32_t>::max() - after_length) {
    return Error::io(IoKind::invalid_input,
                     "视频帧太大：" + std::to_string(frame.payload.size()) + " 字节");
  }
  std::vector<std::uint8_t> out(track_frame_header_len + frame.payload.size());
  std::uint8_t* p = out.data();
  boost::endian::store_big_u32(p, static_cast<std::uint32_t>(after_length + frame.payload.size()));
  boost::endian::store_big_u64(p + 4, frame.number);
  boost::endian::store_big_u64(p + 12, frame.source_time);
  boost::endian::store_big_u64(p + 20, frame.capture_time);
  boost::endian::store_big_u64(p + 28, frame.send_time);
  p[36] = frame.flags;
  std::copy(frame.payload.begin(), frame.payload.end(), p + track_frame_header_len);
  return out;
}

std::optional<ClockSample> clock_sample(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                                        std::uint64_t t4) {
  if (t4 < t1 || t3 < t2) return std::nullopt;
  const std::uint64_t round_trip = t4 - t1;
  const std::uint64_t handling = t3 - t2;
  if (round_trip < handling) return std::nullopt;
  // The peer's clock may be anywhere relative to ours: both sums and their difference wrap
  // modulo 2^64 and are then taken as signed, halved toward zero. The same rule serves every
  // peer-supplied time, and it has no undefined overflow.
  const auto offset = static_cast<std::int64_t>((t2 + t3) - (t1 + t4)) / 2;
  return ClockSample{offset, round_trip - handling};
}

void ClockFilter::add(const ClockSample& sample) {
  samples_[next_] = sample;
  next_ = (next_ + 1) % capacity;
  count_ = std::min(count_ + 1, capacity);
}

std::optional<std::int64_t> ClockFilter::offset() const {
  if (count_ == 0) return std::nullopt;
  // Walk from the oldest kept sample so that, among equal delays, the oldest wins.
  const std::size_t oldest = count_ < capacity ? 0 : next_;
  const ClockSample* best = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    const ClockSample& s = samples_[(oldest + i) % capacity];
    if (best == nullptr || s.delay_us < best->delay_us) best = &s;
  }
  return best->offset_us;
}

std::uint64_t ClockFilter::to_local(std::uint64_t peer_time, std::uint64_t now) const {
  const auto off = offset();
  if (!off) return now;
  const __int128 local = static_cast<__int128>(peer_time) - *off;
  if (local < 0) return 0;
  if (local > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(local);
}

}  // namespace vq::msg
