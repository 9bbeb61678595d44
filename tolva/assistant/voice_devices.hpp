// What the voice session uses of the peer's and this device's audio: the reader of the peer's
// microphone stream, `play` streams as frame sinks, this device's speaker and microphone.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/assistant/voice_session.hpp"
#include "vq-net/node.hpp"
#include "vq-net/quic.hpp"

namespace tolva {
struct DaemonContext;
struct PeerParts;
}  // namespace tolva

namespace tolva::assistant {

inline constexpr std::size_t kPeerMicQueue = 64;

// Typed frames of kind 0x12 from the stream, in order, into a queue of 64; the queue closes
// when the stream ends or fails, and the reader ends when the queue's receiver is gone.
vq::aio::Receiver<Packet> start_mic_reader(const boost::asio::any_io_executor& ex,
                                           vq::net::Stream stream);

// A peer stream that carries typed frames.
std::unique_ptr<FrameSink> stream_frame_sink(vq::net::Stream stream);

// A stream to `peer` for the peer request `audio` with `op` and an empty source; the error's
// text is the opener's failure or the refusal's `why` (empty when it gave none).
boost::asio::awaitable<vq::Result<vq::net::Stream>> open_peer_audio(
    PeerParts& peers, std::shared_ptr<vq::net::Node> node, std::string peer, std::string op);

// This device's speaker and microphone, and further `play` streams to `peer`.
VoiceDevices node_voice_devices(DaemonContext& ctx, const boost::asio::any_io_executor& ex,
                                std::shared_ptr<vq::net::Node> node, std::string peer);

}  // namespace tolva::assistant
