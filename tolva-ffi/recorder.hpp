// Recording a view: the thread "tolva-rec" that owns the MP4 recorder, the slot through which
// the receive loop feeds it, and the status that the view's statistics show.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva-ffi/viewer_state.hpp"
#include "vq-asio/channel.hpp"

namespace tolva::ffi {

// One message from the receive loop to the recorder thread.
struct RecorderMsg {
  int kind = 0;                     // 0 video, 1 audio, 2 audio switch
  std::vector<std::uint8_t> bytes;  // the whole payload, header included
  bool on = false;                  // audio switch only
};

struct RecordingStatus {
  std::string path;
  std::vector<std::string> files;
  std::optional<std::string> error;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t audio_packets = 0;
  bool audio = false;  // the current file has an audio track
  bool recording = false;
};

nlohmann::json recording_status_json(const RecordingStatus& status);

// The status of a running recording, shared by its thread and the view.
struct SharedRecordingStatus {
  std::mutex mutex;
  RecordingStatus status;
};

// The final status of the last recording that was stopped.
struct LastRecording {
  std::mutex mutex;
  std::optional<RecordingStatus> status;
};

// Empty, or the running recorder of one view.
class RecorderSlot {
 public:
  RecorderSlot() = default;
  RecorderSlot(const RecorderSlot&) = delete;
  RecorderSlot& operator=(const RecorderSlot&) = delete;
  // Lets a recorder still in the slot finish by itself.
  ~RecorderSlot();

  bool running() const;
  // Dropped when no recorder runs or its thread stopped taking messages.
  void send(RecorderMsg m);

  struct Running {
    // Unbounded; sends never block. Reset when the view lets the recording go.
    vq::aio::Sender<RecorderMsg> queue;
    std::thread thread;
    std::shared_ptr<SharedRecordingStatus> status;
  };

 private:
  friend std::int32_t start_recording(RecorderSlot&, LastRecording&, OutQueue::Sender, bool,
                                      const char*,
                                      std::function<std::chrono::steady_clock::time_point()>);
  friend void stop_recording(RecorderSlot& slot, LastRecording& last);
  friend nlohmann::json rec_json(RecorderSlot& slot, LastRecording& last);

  mutable std::mutex mutex_;
  std::optional<Running> running_;
};

// The body of tolva_viewer_record once the view is found: a null, empty or non-UTF-8 path
// stops the recording (0); any other path stops a running one and starts a new one (0), or -1
// when its thread cannot start. Blocks while an earlier recording finishes its file.
std::int32_t viewer_record(RecorderSlot& slot, LastRecording& last, OutQueue::Sender out,
                           bool audio_on, const char* path);

// The same with the clock that spaces the thread's key-frame requests.
std::int32_t start_recording(RecorderSlot& slot, LastRecording& last, OutQueue::Sender out,
                             bool audio_on, const char* path,
                             std::function<std::chrono::steady_clock::time_point()> now);

// Ends the running recording after everything queued is written, and keeps its final status.
void stop_recording(RecorderSlot& slot, LastRecording& last);

// The `rec` member of the statistics: the running recording's status, else the last one's,
// else null. Takes the slot's lock, then the status's.
nlohmann::json rec_json(RecorderSlot& slot, LastRecording& last);

}  // namespace tolva::ffi
