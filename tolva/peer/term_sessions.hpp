// Kept terminal sessions of one daemon run: the store, each session's output pump with its
// scrollback, detach with the keep time, the limit of detached sessions per peer, the listing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/linux/pty.hpp"
#include "vq-asio/channel.hpp"

namespace tolva {

inline constexpr std::size_t kTermScrollback = 1048576;
inline constexpr std::size_t kTermDetachedLimit = 8;

struct TermEvent {
  enum class Kind : std::uint8_t { output, exit } kind = Kind::output;
  PtyChunk bytes;
  std::int32_t code = 0;
};

// Fired when another client takes the session over; its attach loop waits on it.
class TermWake {
 public:
  explicit TermWake(std::shared_ptr<vq::aio::Notify> notify) : notify_(std::move(notify)) {}
  void fire() {
    fired_ = true;
    notify_->notify();
  }
  bool fired() const { return fired_; }

 private:
  std::shared_ptr<vq::aio::Notify> notify_;
  std::atomic<bool> fired_{false};
};

struct TermAttachment {
  vq::aio::Sender<TermEvent> events;
  std::shared_ptr<TermWake> wake;
  std::uint64_t generation = 0;
};

// The newest bytes up to a capacity, oldest first.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : buf_(capacity) {}
  void append(std::span<const std::uint8_t> bytes);
  std::size_t size() const { return len_; }
  std::vector<std::uint8_t> copy() const { return tail(len_); }
  // The newest `n` bytes (all when fewer).
  std::vector<std::uint8_t> tail(std::size_t n) const;

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t len_ = 0;
};

// Under the session's mutex.
struct TermState {
  ByteRing scrollback{kTermScrollback};
  std::uint64_t bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> detached_at;
  std::chrono::steady_clock::time_point expires_at{};
  std::optional<TermAttachment> attachment;
  std::uint64_t generation = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool ended = false;
};

struct TermSession {
  std::string owner;  // the peer id that opened it; only that peer finds it
  std::string shell;
  std::shared_ptr<PtyControl> control;
  std::uint64_t id = 0;
  std::uint64_t created = 0;  // Unix seconds
  boost::asio::any_io_executor ex;
  std::mutex mu;
  TermState state;
};

class TermRegistry : public std::enable_shared_from_this<TermRegistry> {
 public:
  TermRegistry() = default;
  TermRegistry(const TermRegistry&) = delete;
  TermRegistry& operator=(const TermRegistry&) = delete;

  // Keep time of detached sessions; 0 ends a session as soon as its client goes.
  std::atomic<std::uint64_t> keep_secs{1800};

  // A session over a started shell, in the store, its pump running on `ex`.
  std::shared_ptr<TermSession> create(const boost::asio::any_io_executor& ex,
                                      const std::string& owner, std::uint16_t cols,
                                      std::uint16_t rows, PtySpawn spawn);
  std::shared_ptr<TermSession> find_session(const std::string& owner, std::uint64_t id);
  // By id.
  std::vector<std::shared_ptr<TermSession>> owner_sessions(const std::string& owner);
  // The client of attachment `generation` has gone.
  void detach_session(const std::shared_ptr<TermSession>& session, std::uint64_t generation);
  // The end of a daemon life: every shell is killed and the store forgets them.
  void end_all();
  // The pump's end.
  void remove(std::uint64_t id);

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<TermSession>> sessions_;
  std::uint64_t next_id_ = 1;
};

// What a newly attached client is shown first: the scrollback, from just after the first
// newline of its first 4,096 bytes when older output was dropped. With the session lock held.
std::vector<std::uint8_t> replay_snapshot(const TermState& state);
// The session as its owner lists it.
nlohmann::json session_listing(TermSession& session, std::chrono::steady_clock::time_point now);
// The last non-empty line among the newest 4,096 bytes, without escape sequences, at most 80
// characters.
std::string last_line(std::span<const std::uint8_t> newest);
std::string keep_duration_text(std::uint64_t secs);

}  // namespace tolva
