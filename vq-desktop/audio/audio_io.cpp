// Which sound backend the pipeline opens: PulseAudio is the only one this build has.
#include "vq-desktop/audio/audio_io.hpp"

#include <spdlog/spdlog.h>

namespace vq::audio {

Result<std::unique_ptr<AudioSource>> open_audio_source(Source source, std::uint8_t channels,
                                                       std::uint32_t rate) {
  auto opened = open_pulse_source(source, channels, rate);
  if (opened) spdlog::info("声音采集后端：{}", (*opened)->backend());
  return opened;
}

Result<std::unique_ptr<AudioSink>> open_audio_sink(PullSamples pull, std::uint32_t rate) {
  auto opened = open_pulse_sink(std::move(pull), rate);
  if (opened) spdlog::info("声音播放后端：{}", (*opened)->backend());
  return opened;
}

}  // namespace vq::audio
