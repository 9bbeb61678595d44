// The vehicle link: the vehicle's long-lived session with its gateway, with the control stream,
// clock samples and status reports, the video tracks and the gamepad relay on channel 2.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/core/config.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/task.hpp"
#include "vq-link/video.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_link.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"

namespace tolva {

namespace joy {
struct ClockSamples;
}

// The open gamepad relay of a session: the socket connected to the target and its reply pump.
struct LinkJoyRelay;

// One connected session, shared by the session and its tasks.
struct LinkState {
  LinkState(std::shared_ptr<vq::net::PeerConn> conn, vq::aio::Sender<vq::msg::Ctl> out);
  ~LinkState();

  std::shared_ptr<vq::net::PeerConn> conn;
  vq::aio::Sender<vq::msg::Ctl> out;  // every record the vehicle sends
  std::shared_ptr<joy::ClockSamples> clock;
  std::atomic<std::uint64_t> video_bytes{0};
  std::atomic<std::uint32_t> video_frames{0};
  std::atomic<std::uint32_t> video_dropped{0};
  std::atomic<std::uint32_t> joy_relayed{0};
  std::atomic<std::uint32_t> joy_stale{0};
  std::atomic<std::uint32_t> joy_acks{0};
  std::mutex joy_mutex;
  std::unique_ptr<LinkJoyRelay> joy;  // empty, or the open relay
  std::mutex heard_mutex;
  std::chrono::steady_clock::time_point last_heard;
};

// The video source of the `video` setting, and whether it has video.
std::pair<std::shared_ptr<vq::link::VideoSource>, bool> video_source_for(
    const LinkConfig& settings, const boost::asio::any_io_executor& ex);

// The `status` record of one report; the counters are read and reset.
vq::msg::Status link_status(LinkState& state, std::uint64_t uptime_s);

// Checks and logs the settings and starts the reconnect loop; it runs until the handle goes.
vq::aio::Task<> start_vehicle_link(const boost::asio::any_io_executor& ex,
                                   std::shared_ptr<vq::net::Node> node, LinkConfig settings,
                                   std::string device_name);

}  // namespace tolva
