#include "tolva/desk_ctl.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tolva/ctl.hpp"

namespace tolva {

namespace {

struct LiveList {
  std::mutex mutex;
  std::vector<DeskViewer> entries;
};

LiveList& live_list() {
  static LiveList list;
  return list;
}

std::atomic<std::uint64_t> g_desk_sessions{0};

}  // namespace

void DeskViewerGuard::release() {
  if (number_ == 0) return;
  release_desk_viewer(from_, name_, std::exchange(number_, 0));
}

DeskViewerGuard register_desk_viewer(std::string viewer_id, std::string name, bool view_only,
                                     QueueSender<std::string> control) {
  const std::uint64_t number = ++g_desk_sessions;
  {
    LiveList& list = live_list();
    std::lock_guard lock(list.mutex);
    list.entries.push_back(DeskViewer{viewer_id, number, std::move(control)});
  }
  emit_event(nlohmann::json{
      {"ev", "desk"}, {"from", viewer_id}, {"name", name}, {"on", true}, {"view_only", view_only}});
  return DeskViewerGuard(std::move(viewer_id), std::move(name), number);
}

void release_desk_viewer(const std::string& from, const std::string& name, std::uint64_t number) {
  {
    LiveList& list = live_list();
    std::lock_guard lock(list.mutex);
    std::erase_if(list.entries, [number](const DeskViewer& e) { return e.number == number; });
  }
  // Published after the lock is let go.
  emit_event(nlohmann::json{{"ev", "desk"}, {"from", from}, {"name", name}, {"on", false}});
}

std::vector<std::pair<std::string, std::uint64_t>> live_desk_viewers() {
  LiveList& list = live_list();
  std::lock_guard lock(list.mutex);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(list.entries.size());
  for (const DeskViewer& e : list.entries) out.emplace_back(e.viewer_id, e.number);
  return out;
}

}  // namespace tolva
