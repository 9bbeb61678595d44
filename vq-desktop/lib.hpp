// Types shared by the capture pipeline and its consumers: codec values, settings, statistics
// and the encoded frames handed to the network side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/record.hpp"

namespace vq::desktop {

namespace rec = ::vq::rec;

// The numeric values are the codec byte of `EncodedFrame`.
enum class Codec : std::uint8_t { h264 = 0, av1 = 1, jpeg = 2 };

struct CaptureConfig {
  std::string display;
  std::uint32_t fps = 15;
  std::uint32_t kbps = 2000;
  std::uint32_t max_width = 0;             // 0: no limit
  std::uint32_t keyframe_interval_ms = 0;  // 0: no periodic key frames
  std::uint32_t inflight_limit = 0;        // 0: no limit and no in-flight bookkeeping
  std::uint32_t layers = 1;
  bool codec_auto = false;
  Codec codec = Codec::h264;
};

struct CaptureStats {
  std::string backend;
  std::string encoder;
  std::uint32_t src_width = 0;
  std::uint32_t src_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t grabs = 0;
  std::uint64_t grab_us = 0;
  std::uint64_t encodes = 0;
  std::uint64_t convert_us = 0;
  std::uint64_t encode_us = 0;
  std::uint64_t gated = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t encoder_skipped = 0;
  std::uint32_t inflight = 0;  // only in snapshots

  bool operator==(const CaptureStats&) const = default;

  static constexpr std::string_view record_name = "CaptureStats";
  static constexpr auto record_fields() {
    using S = CaptureStats;
    return rec::fields(
        rec::field("backend", &S::backend), rec::field("encoder", &S::encoder),
        rec::field("src_width", &S::src_width), rec::field("src_height", &S::src_height),
        rec::field("width", &S::width), rec::field("height", &S::height),
        rec::field("frames", &S::frames), rec::field("keyframes", &S::keyframes),
        rec::field("bytes", &S::bytes), rec::field("grabs", &S::grabs),
        rec::field("grab_us", &S::grab_us), rec::field("encodes", &S::encodes),
        rec::field("convert_us", &S::convert_us), rec::field("encode_us", &S::encode_us),
        rec::field("gated", &S::gated), rec::field("unchanged", &S::unchanged),
        rec::field("encoder_skipped", &S::encoder_skipped), rec::field("inflight", &S::inflight));
  }
};

// One encoded picture on its way from the capture thread to the consumer.
struct EncodedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  std::uint64_t capture_us = 0;  // Unix time just before the grab
  std::uint64_t seq = 0;         // 1 for the first frame handed over
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t encode_us = 0;  // grab start to end of encoding
  std::uint8_t layer_id = 0;
  std::uint8_t layers = 1;
  Codec codec = Codec::h264;
  std::uint8_t key = 0;
};

}  // namespace vq::desktop

VQ_RECORD_EXTERN(vq::desktop::CaptureStats);
