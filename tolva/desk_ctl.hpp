// The process-wide list of live desktop sessions: who is watching this machine, told to the
// local user interfaces through the `desk` event, and each session's way to its viewer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tolva/desktop_queue.hpp"

namespace tolva {

// One entry of the list.
struct DeskViewer {
  std::string viewer_id;
  std::uint64_t number = 0;
  QueueSender<std::string> control;  // the session's queue of records for its viewer
};

// A session's registration. Dropping it removes the session's entries and tells the user
// interfaces that the viewer left, exactly once.
class DeskViewerGuard {
 public:
  DeskViewerGuard() = default;
  DeskViewerGuard(std::string from, std::string name, std::uint64_t number)
      : from_(std::move(from)), name_(std::move(name)), number_(number) {}
  DeskViewerGuard(DeskViewerGuard&& o) noexcept
      : from_(std::move(o.from_)), name_(std::move(o.name_)), number_(std::exchange(o.number_, 0)) {}
  DeskViewerGuard& operator=(DeskViewerGuard&& o) noexcept {
    if (this != &o) {
      release();
      from_ = std::move(o.from_);
      name_ = std::move(o.name_);
      number_ = std::exchange(o.number_, 0);
    }
    return *this;
  }
  DeskViewerGuard(const DeskViewerGuard&) = delete;
  DeskViewerGuard& operator=(const DeskViewerGuard&) = delete;
  ~DeskViewerGuard() { release(); }

  std::uint64_t number() const { return number_; }

 private:
  void release();

  std::string from_;
  std::string name_;
  std::uint64_t number_ = 0;  // 0: nothing held
};

// Adds the session to the list under the next number (the first is 1) and publishes
// {"ev":"desk","from","name","on":true,"view_only"}.
DeskViewerGuard register_desk_viewer(std::string viewer_id, std::string name, bool view_only,
                                     QueueSender<std::string> control);

// Removes every entry of `number` and publishes {"ev":"desk","from","name","on":false}, whether
// or not an entry was found.
void release_desk_viewer(const std::string& from, const std::string& name, std::uint64_t number);

// The viewer id and number of every live entry, in list order.
std::vector<std::pair<std::string, std::uint64_t>> live_desk_viewers();

}  // namespace tolva
