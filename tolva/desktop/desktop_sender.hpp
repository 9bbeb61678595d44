// The traffic of a desktop session towards its viewer: the frame sender, the one writer of the
// viewer's stream, with its strict order of control records, pipeline switches, audio and video;
// the audio forwarder that picks datagrams or the stream per packet; the frame reader of the
// viewer's side; and the small controls of a running pipeline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vq-asio/channel.hpp"
#include "vq-asio/task.hpp"
#include "vq-desktop/lib.hpp"
#include "vq-desktop/pipeline.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Queue sizes between a session and its tasks.
inline constexpr std::size_t kControlQueue = 32;
inline constexpr std::size_t kAudioQueue = 16;
inline constexpr std::size_t kSwitchQueue = 2;
inline constexpr std::size_t kViewerQueue = 4;

// The datagram kind of an audio packet: kind, 32-bit stream id, packet.
inline constexpr std::uint8_t kAudioDatagram = 3;

// Writes one Typed frame in one complete write.
using FrameWrite = std::function<boost::asio::awaitable<vq::Result<void>>(
    std::uint8_t, std::span<const std::uint8_t>)>;
// Reads one Typed frame; none at a clean end of the stream.
using FrameRead =
    std::function<boost::asio::awaitable<vq::Result<std::optional<vq::msg::TaggedFrame>>>()>;

// Where the frame sender takes video from: one pipeline's frame channel, closed once the
// pipeline's capture thread has ended.
using FrameFeed = vq::desktop::FrameReceiver;
using FrameFeedPtr = std::unique_ptr<FrameFeed>;

FrameFeedPtr pipeline_feed(vq::desktop::FrameReceiver frames);

// The receiving ends the frame sender looks at. All three poke `wake`, and so does the attached
// frame channel.
struct SenderInputs {
  std::shared_ptr<vq::aio::Notify> wake;
  vq::aio::Receiver<std::string> control;              // compact JSON records
  vq::aio::Receiver<FrameFeedPtr> switches;            // null: no video until the next switch
  vq::aio::Receiver<std::vector<std::uint8_t>> audio;  // whole audio packets
};

// The session's sending ends of the same queues.
struct SenderOutlets {
  vq::aio::Sender<std::string> control;
  vq::aio::Sender<FrameFeedPtr> switches;
  vq::aio::Sender<std::vector<std::uint8_t>> audio;
};

struct SenderQueues {
  SenderOutlets outlets;
  SenderInputs inputs;
};
SenderQueues make_sender_queues(const boost::asio::any_io_executor& ex);

// Runs until a write fails (that error), the control or switch queue closes (success) or the
// attached pipeline ends by itself ("采集停了"). Each pass takes the first source that has
// something, always looking in the order control, switch, audio, video.
boost::asio::awaitable<vq::Result<void>> frame_sender(FrameWrite write, FrameFeedPtr frames,
                                                      SenderInputs inputs);

// ---- audio ----------------------------------------------------------------------------------

class AudioFeed {
 public:
  virtual ~AudioFeed() = default;
  // The next encoded frame; none once the capture has stopped.
  virtual boost::asio::awaitable<std::optional<vq::desktop::AudioPacket>> next() = 0;
};

// The viewer's QUIC connection as far as audio datagrams go.
class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  virtual std::optional<std::size_t> max_payload() const = 0;
  // Whether the connection took it is of no interest.
  virtual void send(std::uint8_t kind, std::span<const std::uint8_t> payload) = 0;
};

// The largest payload after the kind byte: none when the connection takes no datagrams.
std::optional<std::size_t> max_datagram_payload(std::optional<std::size_t> largest_datagram);
// A connection whose datagram limit is 0 counts as one that takes none: the transport reports
// no other sign of it.
std::optional<std::size_t> max_datagram_payload(const vq::net::Connection& conn);
// One unreliable datagram: the kind byte, then the payload.
void send_typed_datagram(const vq::net::Connection& conn, std::uint8_t kind,
                         std::span<const std::uint8_t> payload);
std::unique_ptr<DatagramLink> connection_link(vq::net::Connection conn);

// Whether an audio packet of `packet_len` bytes goes as a datagram: the payload after the kind
// byte (stream id and packet) must fit.
bool audio_fits_datagram(std::size_t packet_len, std::optional<std::size_t> max_payload);
// Stream id big-endian, then the packet.
std::vector<std::uint8_t> audio_datagram_body(std::uint32_t sid,
                                              std::span<const std::uint8_t> packet);

// Runs until the feed ends. With a link each packet that fits leaves as a datagram, checked per
// packet; every other packet goes on the audio queue without waiting, or is dropped.
boost::asio::awaitable<vq::Result<void>> audio_forwarder(
    std::shared_ptr<AudioFeed> feed, vq::aio::Sender<std::vector<std::uint8_t>> audio,
    std::shared_ptr<DatagramLink> link, std::uint32_t sid);

// ---- the viewer's side ----------------------------------------------------------------------

struct FrameReader {
  vq::aio::Receiver<vq::Result<vq::msg::TaggedFrame>> frames;
  vq::aio::Task<vq::Result<void>> task;
};

// Reads Typed frames one by one into a queue of `capacity`, waiting for room; a read error is
// queued once and ends the task; the end of the stream ends it and closes the queue.
FrameReader spawn_frame_reader(const boost::asio::any_io_executor& ex, FrameRead read,
                               std::shared_ptr<vq::aio::Notify> ready,
                               std::size_t capacity = kViewerQueue);

// ---- tasks of a session -----------------------------------------------------------------------

// What a task that ended by an exception (cancellation among them) reports.
vq::Error task_failure(std::exception_ptr e);
// Only once finished: what the task returned, or its failure.
vq::Result<void> task_result(const vq::aio::Task<vq::Result<void>>& task);
// Sets `due` and pokes `wake` at once and then every second, until cancelled.
boost::asio::awaitable<vq::Result<void>> tick_every_second(std::shared_ptr<std::atomic<bool>> due,
                                                           std::shared_ptr<vq::aio::Notify> wake);

}  // namespace tolva
