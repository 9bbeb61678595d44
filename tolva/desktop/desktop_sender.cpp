// The frame sender, the audio forwarder, the viewer's frame reader and the pipeline controls of
// a desktop session.
#include "tolva/desktop/desktop_sender.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::IoKind;
using vq::Result;
using vq::desktop::EncodedFrame;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class CaptureLink final : public DatagramLink {
 public:
  explicit CaptureLink(vq::net::Connection conn) : conn_(std::move(conn)) {}
  std::optional<std::size_t> max_payload() const override { return max_datagram_payload(conn_); }
  void send(std::uint8_t kind, std::span<const std::uint8_t> payload) override {
    send_typed_datagram(conn_, kind, payload);
  }

 private:
  vq::net::Connection conn_;
};

asio::awaitable<Result<void>> read_viewer_frames(FrameRead read,
                                                 vq::aio::Sender<Result<vq::msg::TaggedFrame>> tx) {
  for (;;) {
    Result<std::optional<vq::msg::TaggedFrame>> got = co_await read();
    if (!got) {
      Result<vq::msg::TaggedFrame> failed(boost::system::in_place_error, got.error());
      co_await tx.send(std::move(failed));
      co_return Result<void>{};
    }
    if (!*got) co_return Result<void>{};
    Result<vq::msg::TaggedFrame> frame(boost::system::in_place_value, std::move(**got));
    if (!co_await tx.send(std::move(frame))) co_return Result<void>{};
  }
}

}  // namespace

Error task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == asio::error::operation_aborted) return Error::io(IoKind::other, "任务取消了");
    return Error::io(IoKind::other, x.what());
  } catch (const std::exception& x) {
    return Error::io(IoKind::other, x.what());
  } catch (...) {
    return Error::io(IoKind::other, "任务意外结束");
  }
}

Result<void> task_result(const vq::aio::Task<Result<void>>& task) {
  if (std::exception_ptr e = task.failure()) return task_failure(e);
  return task.value();
}

FrameFeedPtr pipeline_feed(vq::desktop::FrameReceiver frames) {
  return std::make_unique<FrameFeed>(std::move(frames));
}

SenderQueues make_sender_queues(const asio::any_io_executor& ex) {
  auto wake = std::make_shared<vq::aio::Notify>(ex);
  // The clipboard watch waits for room; everyone else drops what finds the queue full.
  auto [control_tx, control_rx] = vq::aio::make_channel<std::string>(kControlQueue);
  auto [switch_tx, switch_rx] = vq::aio::make_channel<FrameFeedPtr>(kSwitchQueue);
  auto [audio_tx, audio_rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(kAudioQueue);
  control_rx.notify_on(wake);
  switch_rx.notify_on(wake);
  audio_rx.notify_on(wake);
  SenderQueues q;
  q.outlets.control = std::move(control_tx);
  q.outlets.switches = std::move(switch_tx);
  q.outlets.audio = std::move(audio_tx);
  q.inputs.wake = std::move(wake);
  q.inputs.control = std::move(control_rx);
  q.inputs.switches = std::move(switch_rx);
  q.inputs.audio = std::move(audio_rx);
  return q;
}

asio::awaitable<Result<void>> frame_sender(FrameWrite write, FrameFeedPtr frames, SenderInputs in) {
  // Video waits in the pipeline's channel until its turn comes.
  FrameFeedPtr feed;
  auto attach = [&](FrameFeedPtr next) {
    feed = std::move(next);
    if (feed) feed->notify_on(in.wake);
  };
  attach(std::move(frames));
  bool audio_open = true;
  for (;;) {
    auto control = in.control.try_receive();
    if (control.item) {
      if (Result<void> w = co_await write(vq::msg::kFrameControl, bytes_of(*control.item)); !w) {
        co_return w;
      }
      continue;
    }
    if (control.closed) co_return Result<void>{};

    auto switched = in.switches.try_receive();
    if (switched.item) {
      attach(std::move(*switched.item));
      continue;
    }
    if (switched.closed) co_return Result<void>{};

    if (audio_open) {
      auto audio = in.audio.try_receive();
      if (audio.item) {
        if (Result<void> w = co_await write(vq::msg::kFrameAudio, *audio.item); !w) co_return w;
        continue;
      }
      // The session keeps a sender for its whole life; a closed queue just has nothing more.
      if (audio.closed) audio_open = false;
    }

    if (feed) {
      auto video = feed->try_receive();
      if (video.item) {
        EncodedFrame frame = std::move(*video.item);
        std::vector<std::uint8_t> message =
            vq::desktop::encode_frame_header(frame, vq::desktop::unix_time_us());
        frame.payload.reset();
        Result<void> w = co_await write(vq::msg::kFrameVideo, message);
        if (!w) co_return w;
        continue;
      }
      if (video.closed) co_return Error::io(IoKind::other, "采集停了");
    }

    co_await in.wake->wait();
  }
}

std::optional<std::size_t> max_datagram_payload(std::optional<std::size_t> largest_datagram) {
  if (!largest_datagram) return std::nullopt;
  return *largest_datagram == 0 ? 0 : *largest_datagram - 1;
}

std::optional<std::size_t> max_datagram_payload(const vq::net::Connection& conn) {
  if (!conn) return std::nullopt;
  const std::size_t largest = conn.max_datagram_size();
  if (largest == 0) return std::nullopt;
  return max_datagram_payload(std::optional<std::size_t>(largest));
}

void send_typed_datagram(const vq::net::Connection& conn, std::uint8_t kind,
                         std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> datagram;
  datagram.reserve(payload.size() + 1);
  datagram.push_back(kind);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  static_cast<void>(conn.send_datagram(datagram));
}

std::unique_ptr<DatagramLink> connection_link(vq::net::Connection conn) {
  return std::make_unique<CaptureLink>(std::move(conn));
}

bool audio_fits_datagram(std::size_t packet_len, std::optional<std::size_t> max_payload) {
  return max_payload && *max_payload >= packet_len + 4;
}

std::vector<std::uint8_t> audio_datagram_body(std::uint32_t sid,
                                              std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> body;
  body.reserve(packet.size() + 4);
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<std::uint8_t>(sid >> shift));
  body.insert(body.end(), packet.begin(), packet.end());
  return body;
}

asio::awaitable<Result<void>> audio_forwarder(std::shared_ptr<AudioFeed> feed,
                                              vq::aio::Sender<std::vector<std::uint8_t>> audio,
                                              std::shared_ptr<DatagramLink> link,
                                              std::uint32_t sid) {
  for (;;) {
    std::optional<vq::desktop::AudioPacket> frame = co_await feed->next();
    if (!frame) co_return Result<void>{};
    std::vector<std::uint8_t> packet = vq::desktop::encode_audio_packet(*frame);
    if (link && audio_fits_datagram(packet.size(), link->max_payload())) {
      link->send(kAudioDatagram, audio_datagram_body(sid, packet));
      continue;
    }
    audio.try_send(std::move(packet));
  }
}

FrameReader spawn_frame_reader(const asio::any_io_executor& ex, FrameRead read,
                               std::shared_ptr<vq::aio::Notify> ready, std::size_t capacity) {
  auto [tx, rx] = vq::aio::make_channel<Result<vq::msg::TaggedFrame>>(capacity);
  rx.notify_on(std::move(ready));
  FrameReader reader;
  reader.frames = std::move(rx);
  reader.task =
      vq::aio::Task<Result<void>>::spawn(ex, read_viewer_frames(std::move(read), std::move(tx)));
  return reader;
}

asio::awaitable<vq::Result<void>> tick_every_second(std::shared_ptr<std::atomic<bool>> due,
                                                    std::shared_ptr<vq::aio::Notify> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    due->store(true);
    wake->notify();
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tolva
