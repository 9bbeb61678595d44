// The camera share's microphone: one `tolva-cam-mic` thread that captures the default microphone
// into the viewers' audio channel, dropping packets while the local user has muted it.
#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tolva/camera/share.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-desktop/wire.hpp"

namespace tolva {

std::shared_ptr<spdlog::logger> camera_log();

namespace {

using CaptureSlot = std::shared_ptr<vq::audio::AudioCapture>;

// How long one wait for a packet lasts before the stop flag is looked at again.
constexpr std::chrono::milliseconds kMicPoll{100};

struct MicThreadArgs {
  std::shared_ptr<std::mutex> status_mu;
  std::shared_ptr<std::string> status;
  MicThreadHandles handles;
  std::shared_ptr<std::atomic<bool>> muted;
  AudioPacketSender sender;
  std::function<vq::Result<vq::audio::AudioCapture>()> start;
};

void set_status(const MicThreadArgs& a, std::string text) {
  std::lock_guard lk(*a.status_mu);
  *a.status = std::move(text);
}

void mic_thread(MicThreadArgs a) {
  vq::Result<vq::audio::AudioCapture> started = a.start();
  if (!started) {
    const std::string text = share_error_text(started.error());
    camera_log()->warn("摄像头：麦克风开不了：{}", text);
    set_status(a, fmt::format("开不了：{}", text));
    return;
  }
  auto capture = std::make_shared<vq::audio::AudioCapture>(std::move(*started));
  const std::string name = capture->audio_stats().source;
  camera_log()->info("摄像头：麦克风开了（{}）", name);
  set_status(a, name);
  {
    std::lock_guard lk(*a.handles.slot_mu);
    if (a.handles.stop->load()) return;
    *a.handles.slot = capture;
  }
  for (;;) {
    if (a.handles.stop->load()) break;
    std::optional<vq::audio::AudioPacket> packet = capture->receive_for(kMicPoll);
    if (a.handles.stop->load()) break;
    if (!packet) {
      if (capture->ended()) break;
      continue;
    }
    if (a.muted->load()) continue;
    if (a.sender.try_send(vq::desktop::encode_audio_packet(*packet)) == vq::aio::Sent::closed) {
      break;
    }
  }
  {
    std::lock_guard lk(*a.handles.slot_mu);
    a.handles.slot->reset();
  }
  capture.reset();
  camera_log()->info("摄像头：麦克风停了");
}

}  // namespace

void set_microphone(CameraShare& share, std::optional<AudioPacketSender> sender) {
  std::lock_guard lk(share.mic_mu);
  if (share.mic) {
    share.mic->stop->store(true);
    CaptureSlot taken;
    {
      std::lock_guard slk(*share.mic->slot_mu);
      taken = std::move(*share.mic->slot);
    }
    // The thread holds its own reference and lets the capture go within one poll.
    share.mic.reset();
  }
  if (!sender) {
    std::lock_guard slk(*share.mic_status_mu);
    share.mic_status->clear();
    return;
  }
  MicThreadHandles handles{std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::mutex>(), std::make_shared<CaptureSlot>()};
  share.mic = handles;
  MicThreadArgs args{share.mic_status_mu, share.mic_status,   handles,
                     share.muted,         std::move(*sender), share.platform.start_mic};
  try {
    std::thread t([args = std::move(args)]() mutable {
      pthread_setname_np(pthread_self(), "tolva-cam-mic");
      mic_thread(std::move(args));
    });
    t.detach();
  } catch (const std::system_error& e) {
    camera_log()->warn("摄像头：起不了麦克风线程：{}", e.what());
    share.mic.reset();
  }
}

}  // namespace tolva
