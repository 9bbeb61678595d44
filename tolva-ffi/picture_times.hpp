// The stage times of one decoded picture of a view, and how a program in the library's process
// reads them: for measuring where the latency of a view goes.
#pragma once

#include <cstdint>
#include <optional>

namespace tolva::ffi {

// When one picture passed each stage on its way to the screen, in microseconds since the Unix
// epoch; the first four come from its frame header. Kept only to show where latency goes.
struct PictureTimes {
  std::uint64_t frame_seq = 0;    // the host's sequence number of the frame
  std::uint64_t capture_us = 0;   // just before the host grabbed the screen
  std::uint32_t encode_us = 0;    // from the grab to the end of the encode
  std::uint64_t send_us = 0;      // the host's sender wrote the frame
  std::uint64_t received_us = 0;  // the receive loop had the whole frame
  std::uint64_t decoded_us = 0;   // decoded and converted, just before the hand-over
};

// The stage times of the picture that tolva_viewer_frame handed out as `seq`, while the view's
// slot still holds it; none once a newer picture replaced it or for an unknown handle.
std::optional<PictureTimes> picture_times(std::int64_t handle, std::uint64_t seq);

}  // namespace tolva::ffi
