// The newest release version that the rendezvous server announced, as a watch: the node holds
// the sending side, any number of receivers follow it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-net/wake_timer.hpp"

namespace vq::net {

class LatestVersionRx;

// The sending side; dropping it tells every receiver that no value will follow. Any thread.
class LatestVersionTx {
 public:
  LatestVersionTx();
  ~LatestVersionTx();
  LatestVersionTx(const LatestVersionTx&) = delete;
  LatestVersionTx& operator=(const LatestVersionTx&) = delete;

  // Stores the version and wakes the receivers; false (and nothing woken) when it is the one
  // already stored.
  bool publish(std::string version);
  // None until the first announcement.
  std::optional<std::string> value() const;
  // A receiver that has seen the current value.
  LatestVersionRx subscribe() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// One receiver; one task at a time uses it. It keeps the shared value alive, not the sender.
class LatestVersionRx {
 public:
  explicit LatestVersionRx(std::shared_ptr<LatestVersionTx::Shared> shared);

  // The current value, marked seen.
  std::optional<std::string> read();
  // Until a value newer than the last one read is stored (true) or the sender is gone (false);
  // at once when either is already so.
  boost::asio::awaitable<bool> changed();

 private:
  std::shared_ptr<LatestVersionTx::Shared> shared_;
  std::uint64_t seen_ = 0;
};

struct LatestVersionTx::Shared {
  std::mutex mutex;
  std::optional<std::string> value;
  std::uint64_t changes = 0;  // advanced by every publication that stored a new value
  bool sender_gone = false;
  std::vector<std::shared_ptr<WakeTimer>> waiters;

  // Takes the waiters to wake once the mutex is released.
  std::vector<std::shared_ptr<WakeTimer>> take_waiters();
};

}  // namespace vq::net
