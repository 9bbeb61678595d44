// The voice session's peer streams and this device's audio.
#include "tolva/assistant/voice_devices.hpp"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_req.hpp"

namespace tolva::assistant {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

namespace {

constexpr std::uint8_t kAudioFrame = 0x12;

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

asio::awaitable<void> read_mic_frames(vq::net::Stream stream, vq::aio::Sender<Packet> tx) {
  for (;;) {
    Result<std::optional<vq::msg::TaggedFrame>> frame = co_await vq::msg::read_tagged_frame(stream);
    if (!frame || !*frame) co_return;
    if ((*frame)->kind != kAudioFrame) continue;
    if (!co_await tx.send(std::move((*frame)->payload))) co_return;
  }
}

}  // namespace

vq::aio::Receiver<Packet> start_mic_reader(vq::net::Stream stream) {
  auto [tx, rx] = vq::aio::make_channel<Packet>(kPeerMicQueue);
  const asio::any_io_executor ex = stream.get_executor();
  asio::co_spawn(ex, read_mic_frames(std::move(stream), std::move(tx)), asio::detached);
  return std::move(rx);
}

std::unique_ptr<FrameSink> stream_frame_sink(vq::net::Stream stream) {
  return std::make_unique<StreamFrameSink>(std::move(stream));
}

asio::awaitable<Result<vq::net::Stream>> open_peer_audio(DaemonContext& ctx,
                                                         std::shared_ptr<vq::net::Node> node,
                                                         std::string peer, std::string op) {
  vq::msg::Req request{vq::msg::req::Audio{std::move(op), ""}};
  PeerStreamResult opened = co_await open_peer_stream(
      std::move(node), std::move(peer), std::move(request), ctx.auth, ctx.conn_notes());
  if (auto* refused = std::get_if<PeerRefusal>(&opened)) co_return Error::msg(refused->why);
  co_return std::move(std::get<PeerStream>(opened).stream);
}

VoiceDevices node_voice_devices(DaemonContext& ctx, std::shared_ptr<vq::net::Node> node,
                                std::string peer) {
  VoiceDevices devices;
  devices.open_speaker = []() -> Result<std::unique_ptr<SpeakerSink>> {
    return Error::msg("这台设备的喇叭开不了");
  };
  devices.open_mic = [](vq::aio::Sender<Packet>) -> Result<std::unique_ptr<MicCapture>> {
    return Error::msg("这个版本的 tolva 还开不了本机麦克风");
  };
  devices.open_play =
      [&ctx, node = std::move(node),
       peer = std::move(peer)]() -> asio::awaitable<Result<std::unique_ptr<FrameSink>>> {
    Result<vq::net::Stream> stream = co_await open_peer_audio(ctx, node, peer, "play");
    if (!stream) co_return stream.error();
    co_return stream_frame_sink(std::move(*stream));
  };
  return devices;
}

}  // namespace tolva::assistant
