// The records of one open view that the C calls, the session task, the decode thread and the
// recorder thread share. Each has its own lock, held only for one update.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva/desktop_queue.hpp"

namespace tolva::ffi {

// The newest decoded picture: RGBA rows top to bottom, width * 4 bytes each.
struct FrameSlot {
  std::mutex mutex;
  std::vector<std::uint8_t> pixels;
  std::uint64_t seq = 0;  // 0 until a picture was decoded
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ViewerStatus {
  using Instant = std::chrono::steady_clock::time_point;

  std::mutex mutex;
  std::deque<std::pair<Instant, std::uint64_t>> frame_window;  // bytes include the frame header
  std::deque<double> net_ms;                                   // at most 30
  std::deque<double> decode_ms;                                // at most 30
  std::deque<std::pair<double, double>> clock;                 // (offset µs, rtt µs), at most 8
  std::optional<std::string> error;
  std::optional<std::string> auth;
  std::optional<std::string> audio_error;
  nlohmann::json peer;  // the session's last `cap`
  std::string state = "connecting";
  std::string codec;
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t audio_packets = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::size_t kDecodeWindow = 30;

// Asks the desktop session for a key frame.
inline constexpr std::string_view kKeyRequest = R"({"t":"key"})";

// Texts for the desktop session, written by the receive loop as JSON control frames. Unbounded;
// any thread sends with try_send, one coroutine receives.
struct OutQueue {
  using Sender = QueueSender<std::string>;
  using Receiver = QueueReceiver<std::string>;
  using State = QueueState<std::string>;

  // One channel: its first sender and its only receiver.
  static std::pair<Sender, Receiver> make() {
    return make_queue<std::string>(std::numeric_limits<std::size_t>::max(),
                                   std::make_shared<Wake>(runtime().get_executor()));
  }
};

// One encoded picture for the decode thread.
struct DecodeMsg {
  bool av1 = false;  // flag bit 0x40 of the frame header
  bool key = false;  // flag bit 0x01: decodable without what came before
  std::vector<std::uint8_t> picture;  // after the 34-byte frame header
};

// Whether a picture stands alone: a key frame, or any JPEG picture.
inline bool stands_alone(const DecodeMsg& m) {
  return m.key || (!m.av1 && m.picture.size() >= 3 && m.picture[0] == 0xFF &&
                   m.picture[1] == 0xD8 && m.picture[2] == 0xFF);
}

// Unbounded queue from the receive loop to the decode thread. The receiver skips pictures that
// a later self-standing picture already queued makes useless, so a slow decoder never works
// through a backlog it would throw away.
class DecodeQueue {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DecodeMsg> queue;
    bool sender = true;
    bool receiver = true;
  };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      shared_ = std::move(other.shared_);
      return *this;
    }
    ~Sender() { close(); }
    // False when the decode thread has gone.
    bool send(DecodeMsg m) {
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver) return false;
        shared_->queue.push_back(std::move(m));
      }
      shared_->cv.notify_one();
      return true;
    }
    void close() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->sender = false;
      }
      shared_->cv.notify_all();
      shared_.reset();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      shared_ = std::move(other.shared_);
      return *this;
    }
    ~Receiver() { close(); }
    // Waits for the next picture worth decoding; none once the sender is gone and the queue is
    // empty. `skipped` counts the pictures dropped in front of it.
    std::optional<DecodeMsg> receive(std::size_t& skipped) {
      skipped = 0;
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait(lock, [&] { return !shared_->queue.empty() || !shared_->sender; });
      if (shared_->queue.empty()) return std::nullopt;
      std::size_t last_alone = 0;
      for (std::size_t i = shared_->queue.size(); i-- > 1;) {
        if (stands_alone(shared_->queue[i])) {
          last_alone = i;
          break;
        }
      }
      for (; skipped < last_alone; ++skipped) shared_->queue.pop_front();
      DecodeMsg m = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      return m;
    }

   private:
    // The sender sees the decode thread gone from now on.
    void close() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver = false;
      shared_->queue.clear();
    }

    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace tolva::ffi
