// One producer, several consumers: every consumer gets its own copy of each item in its own
// bounded queue, so a slow consumer never holds up the producer or the others.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "vq-asio/channel.hpp"

namespace vq::aio {

// A consumer that falls behind by more than its capacity loses its oldest items (counted in its
// receiver's dropped()), like a lagging receiver of a broadcast channel; the producer never
// waits. Any thread.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // Ends every consumer once it has taken what it still holds.
  ~Broadcast() { close(); }

  // A consumer that gets what is sent from now on; one that is already ended after close.
  Receiver<T> subscribe() {
    auto [tx, rx] = make_channel<T>(capacity_, Overflow::drop_oldest);
    std::lock_guard lk(mu_);
    if (!closed_) subs_.push_back(std::move(tx));
    return std::move(rx);
  }

  // A copy to every consumer; consumers whose receiver is gone are forgotten. Gives how many
  // took it.
  std::size_t send(const T& item) {
    std::lock_guard lk(mu_);
    std::size_t took = 0;
    std::erase_if(subs_, [&](const Sender<T>& s) {
      if (s.try_send(item) == Sent::closed) return true;
      ++took;
      return false;
    });
    return took;
  }

  std::size_t consumers() const {
    std::lock_guard lk(mu_);
    return subs_.size();
  }

  void close() {
    std::vector<Sender<T>> gone;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      gone.swap(subs_);
    }
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Sender<T>> subs_;
  bool closed_ = false;
};

}  // namespace vq::aio
