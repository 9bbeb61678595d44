// The voice session's peer streams and this device's audio.
#include "tolva/assistant/voice_devices.hpp"

#include <utility>
#include <variant>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/media/media.hpp"
#include "tolva/run/daemon_context.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_req.hpp"

namespace tolva::assistant {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

namespace {

class StreamFrameSink final : public FrameSink {
 public:
  explicit StreamFrameSink(vq::net::Stream stream) : stream_(std::move(stream)) {}
  asio::awaitable<Result<void>> write_frame(std::uint8_t kind,
                                            std::span<const std::uint8_t> payload) override {
    co_return co_await vq::msg::write_tagged_frame(stream_, kind, payload);
  }
  void finish() override { stream_.finish(); }

 private:
  vq::net::Stream stream_;
};

class DeviceSpeaker final : public SpeakerSink {
 public:
  explicit DeviceSpeaker(Speaker speaker) : speaker_(std::move(speaker)) {}
  void push(std::span<const std::uint8_t> packet) override { speaker_.push(packet); }

 private:
  Speaker speaker_;
};

class DeviceMic final : public MicCapture {
 public:
  explicit DeviceMic(AudioSourceHandle handle) : handle_(std::move(handle)) {}

 private:
  AudioSourceHandle handle_;
};

}  // namespace

vq::aio::Receiver<Packet> start_mic_reader(const asio::any_io_executor& ex,
                                           vq::net::Stream stream) {
  return spawn_player(ex, std::make_shared<vq::net::Stream>(std::move(stream)));
}

std::unique_ptr<FrameSink> stream_frame_sink(vq::net::Stream stream) {
  return std::make_unique<StreamFrameSink>(std::move(stream));
}

asio::awaitable<Result<vq::net::Stream>> open_peer_audio(PeerParts& peers,
                                                         std::shared_ptr<vq::net::Node> node,
                                                         std::string peer, std::string op) {
  vq::msg::Req request{vq::msg::req::Audio{std::move(op), ""}};
  PeerStreamResult opened = co_await open_peer_stream(
      std::move(node), std::move(peer), std::move(request), peers.auth, peers.conn_notes());
  if (auto* refused = std::get_if<PeerRefusal>(&opened)) co_return Error::msg(refused->why);
  co_return std::move(std::get<PeerStream>(opened).stream);
}

VoiceDevices node_voice_devices(DaemonContext& ctx, const asio::any_io_executor& ex,
                                std::shared_ptr<vq::net::Node> node, std::string peer) {
  VoiceDevices devices;
  devices.open_speaker = []() -> Result<std::unique_ptr<SpeakerSink>> {
    Result<Speaker> speaker = open_speaker();
    if (!speaker) return speaker.error();
    return std::unique_ptr<SpeakerSink>(std::make_unique<DeviceSpeaker>(std::move(*speaker)));
  };
  devices.open_mic = [host = AudioSourceHost{ex, ctx.media.app_sources}](
                         vq::aio::Sender<Packet> sender) -> Result<std::unique_ptr<MicCapture>> {
    Result<AudioSourceHandle> handle = open_audio_source("mic", std::move(sender), host);
    if (!handle) return handle.error();
    return std::unique_ptr<MicCapture>(std::make_unique<DeviceMic>(std::move(*handle)));
  };
  devices.open_play =
      [&peers = ctx.peers, node = std::move(node),
       peer = std::move(peer)]() -> asio::awaitable<Result<std::unique_ptr<FrameSink>>> {
    Result<vq::net::Stream> stream = co_await open_peer_audio(peers, node, peer, "play");
    if (!stream) co_return stream.error();
    co_return stream_frame_sink(std::move(*stream));
  };
  return devices;
}

}  // namespace tolva::assistant
