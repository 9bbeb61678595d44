// One open view of a peer's desktop and the process-wide table of views behind the viewer's C
// operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva-ffi/recorder.hpp"
#include "tolva-ffi/viewer_session.hpp"
#include "tolva-ffi/viewer_state.hpp"

namespace tolva::ffi {

// Shared between the table and the calls in progress; the session task, the decode thread and
// the recorder thread hold only the records they use, never the instance.
struct ViewerInstance {
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  std::shared_ptr<ViewerStatus> status = std::make_shared<ViewerStatus>();
  OutQueue::Sender out;
  vq::aio::Task<> session;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  std::shared_ptr<RecorderSlot> recorder = std::make_shared<RecorderSlot>();
  std::shared_ptr<std::atomic<bool>> audio_on = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LastRecording> last_recording = std::make_shared<LastRecording>();

  ViewerInstance() = default;
  ViewerInstance(const ViewerInstance&) = delete;
  ViewerInstance& operator=(const ViewerInstance&) = delete;
  // Cancels the session, then lets a running recording finish its file.
  ~ViewerInstance();

  ViewParts parts() const { return ViewParts{slot, status, events, recorder, audio_on}; }
};

using ViewerHandleTable = HandleTable<ViewerInstance>;
ViewerHandleTable& viewer_table();

// A view whose session has not been started, with the only receiver of its out queue.
std::pair<std::shared_ptr<ViewerInstance>, OutQueue::Receiver> make_viewer_instance();

// The statistics object of tolva_viewer_stats.
nlohmann::json viewer_stats_json(ViewerInstance& view);

// Median of a window rounded to one decimal; null when empty.
nlohmann::json median_ms(const std::deque<double>& window);

}  // namespace tolva::ffi
