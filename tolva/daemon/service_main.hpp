// The service's own entry under systemd: state reports to the manager, the stop control, the
// agent manager's thread and channel, and the loop that runs the daemon again and again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tolva/core/config.hpp"
#include "vq-net/error.hpp"
#include "vq-net/stun.hpp"

namespace tolva {

// Hands the process to the service role; only under a service manager that listens for our
// notifications (NOTIFY_SOCKET). Returns when the service has stopped: an error when it ended
// with one (exit code 1).
vq::Result<void> run_service_dispatcher();

// Fired by the control request `restart`: wakes the service's daemon driver, or keeps one wake-up
// for it. Nothing waits in a console daemon.
vq::net::WakeSignal& daemon_restart_signal();
void request_daemon_restart();

// The wait after the daemon ended with an error, from the last one: 2, 4, 8, 16, 32, 60, 60 …
inline int next_restart_delay(int seconds) { return 2 * (seconds < 30 ? seconds : 30); }

struct ServiceEvent {
  enum class Kind { session_change, stop };
  Kind kind = Kind::stop;
  std::uint32_t event = 0;  // session_change: the change's code
  std::uint32_t session = 0;
};

// The service-event channel: unbounded, many senders, the agent manager receives.
class ServiceEvents {
 public:
  void send(ServiceEvent event);
  ServiceEvent receive();
  // None when nothing came within `limit`.
  std::optional<ServiceEvent> receive_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ServiceEvent> queue_;
};

// One life of the daemon on the current runtime: whether to start it again, and the error that
// ended it. It ends when the daemon ends, on a stop, or on a restart request; then every peer
// connection is closed with "bye" and the nodes get at most 2 s to go idle.
struct DriveOutcome {
  bool again = false;
  std::optional<vq::Error> error;
};
boost::asio::awaitable<DriveOutcome> drive_service_daemon(Config config, std::filesystem::path dir);

}  // namespace tolva
