// Accept loops that wait out a shortage of descriptors or memory instead of ending.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tolva {

// EMFILE, ENFILE, ENOMEM, ENOBUFS: the process or the system is short; the listener itself is
// fine and the waiting client stays in its backlog.
bool accept_shortage(const boost::system::error_code& ec);

// The shortage episodes of one listener. Each failed accept of a shortage waits before the next
// try, 100 ms at first and up to 1 s while accepts keep failing. An episode, logged once (WARN,
// naming the listener), lasts until no accept has failed for 10 s. One accept loop only.
class AcceptPause {
 public:
  explicit AcceptPause(std::string listener) : listener_(std::move(listener)) {}

  // After a failed accept: true once waited when the failure is a shortage, so the loop tries
  // again; false at once for any other failure.
  boost::asio::awaitable<bool> wait_out(boost::system::error_code ec);
  // A client was accepted: the next shortage waits the shortest time again.
  void accepted() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::string listener_;
  std::optional<std::chrono::steady_clock::time_point> last_shortage_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace tolva
