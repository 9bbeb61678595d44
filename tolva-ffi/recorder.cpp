// The recording thread of a view, the slot that feeds it and the status its statistics show.
#include "tolva-ffi/recorder.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include <spdlog/spdlog.h>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva-ffi/mp4.hpp"
#include "tolva/files/files_io.hpp"

namespace tolva::ffi {

namespace {

using Clock = std::chrono::steady_clock;

// Everything the recording thread works with, handed over by value. The thread may outlive the
// slot and the view when it is detached, so it keeps no reference to either of them; the status is
// shared through its pointer.
struct ThreadInputs {
  vq::aio::Receiver<RecorderMsg> queue;  // closed when the thread stops taking messages
  std::shared_ptr<SharedRecordingStatus> status;
  OutQueue::Sender out;
  std::string path;
  bool audio_on = false;
  std::function<Clock::time_point()> now;
};

std::vector<std::string> file_texts(const mp4::Mp4Recorder& rec) {
  std::vector<std::string> out;
  for (const auto& f : rec.files()) out.push_back(tolva::path_text(f));
  return out;
}

// Runs until the queue ends or the MP4 recorder reports an error, then finishes the file on both
// ways out. The MP4 recorder lives on this thread's stack, so no lock guards it; other threads see
// the copies put into the shared status.
void record(ThreadInputs in) {
  mp4::Mp4Recorder rec(std::filesystem::path(in.path), in.audio_on);
  std::optional<Clock::time_point> last_key;
  // None once the view let go and the queue is drained.
  while (std::optional<RecorderMsg> m = in.queue.blocking_receive()) {
    vq::Result<void> r;
    if (m->kind == 0) {
      r = rec.push_video(m->bytes);
    } else if (m->kind == 1) {
      r = rec.push_audio(m->bytes);
    } else if (m->kind == 2) {
      // The switch just sets a flag on the recorder. Because it travels through the same queue as
      // the pictures, it takes effect at its place in their order.
      rec.audio_wanted = m->on;
    }
    if (!r) {
      std::lock_guard lock(in.status->mutex);
      in.status->status.error = r.error().text();
      break;
    }
    // The wish is cleared even when the spacing holds the request back, so the recorder has to ask
    // again later. With wishes at 0, 400 and 1000 ms, requests go out at 0 and 1000 ms.
    if (std::exchange(rec.key_wanted, false)) {
      const Clock::time_point t = in.now();
      if (!last_key || t - *last_key >= std::chrono::seconds(1)) {
        last_key = t;
        in.out.try_send(key_request_text());
      }
    }
    std::lock_guard lock(in.status->mutex);
    RecordingStatus& s = in.status->status;
    s.frames = rec.frames();
    s.bytes = rec.bytes();
    s.audio_packets = rec.audio_packets();
    s.audio = rec.has_audio();
    s.files = file_texts(rec);
  }
  // After an error the slot still holds the sender. Closing the queue makes later sends fail, so
  // their messages are dropped instead of piling up in an unbounded queue with no reader.
  in.queue.close();

  std::vector<std::string> files = file_texts(rec);
  if (auto r = rec.finish_file(); !r) {
    std::lock_guard lock(in.status->mutex);
    in.status->status.error = r.error().text();
  }
  std::lock_guard lock(in.status->mutex);
  RecordingStatus& s = in.status->status;
  s.files = std::move(files);
  // The larger value is kept so that the count shown to the view never goes back.
  s.bytes = std::max(s.bytes, rec.bytes());
  s.audio_packets = rec.audio_packets();
  s.audio = rec.has_audio();
  s.recording = false;
}

void recorder_thread(ThreadInputs in) {
  pthread_setname_np(pthread_self(), "tolva-rec");
  // Copied before the inputs are moved away, because the catch block below still needs the status.
  auto status = in.status;
  try {
    // A fault unwinds through record(), which closes the queue on its way out.
    record(std::move(in));
  } catch (...) {
    // A fault ends the recording like a failure without a text.
    std::lock_guard lock(status->mutex);
    status->status.recording = false;
  }
}

}  // namespace

// The error key is present in either case, as null when there is no error, so a reader need not
// test for a missing key.
nlohmann::json recording_status_json(const RecordingStatus& s) {
  nlohmann::json j = nlohmann::json::object();
  j["path"] = s.path;
  j["files"] = s.files;
  j["frames"] = s.frames;
  j["bytes"] = s.bytes;
  j["audio_packets"] = s.audio_packets;
  j["audio"] = s.audio;
  j["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
  j["recording"] = s.recording;
  return j;
}

// Destroying a thread that is still joinable would end the process, and joining would block the
// owner while the file is finished. Resetting the queue tells the thread to drain and stop.
RecorderSlot::~RecorderSlot() {
  if (!running_) return;
  running_->queue.reset();
  if (running_->thread.joinable()) running_->thread.detach();
}

bool RecorderSlot::running() const {
  std::lock_guard lock(mutex_);
  return running_.has_value();
}

void RecorderSlot::send(RecorderMsg m) {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_->queue.try_send(std::move(m));
}

std::int32_t viewer_record(RecorderSlot& slot, LastRecording& last, OutQueue::Sender out,
                           bool audio_on, const char* path) {
  return start_recording(slot, last, std::move(out), audio_on, path, [] { return Clock::now(); });
}

std::int32_t start_recording(RecorderSlot& slot, LastRecording& last, OutQueue::Sender out,
                             bool audio_on, const char* path,
                             std::function<Clock::time_point()> now) {
  if (path == nullptr || *path == '\0' || !valid_utf8(path)) {
    stop_recording(slot, last);
    return 0;
  }
  // The earlier recording is joined before the new thread exists, so its file is finished first,
  // even when both use the same path.
  stop_recording(slot, last);

  auto status = std::make_shared<SharedRecordingStatus>();
  status->status.path = path;
  status->status.recording = true;
  auto [queue, taken] = vq::aio::make_channel<RecorderMsg>(vq::aio::unbounded);
  std::thread thread;
  try {
    // The sender is copied, not moved, since it is used once more after the slot is filled.
    ThreadInputs in{std::move(taken), status, out, path, audio_on, std::move(now)};
    thread = std::thread(recorder_thread, std::move(in));
  } catch (const std::exception& e) {
    spdlog::warn("录像开不了：{}", e.what());
    return -1;
  }

  {
    std::lock_guard lock(slot.mutex_);
    if (slot.running_) {
      // Another call got in between; that recording finishes by itself.
      slot.running_->queue.reset();
      if (slot.running_->thread.joinable()) slot.running_->thread.detach();
    }
    slot.running_.emplace(RecorderSlot::Running{std::move(queue), std::move(thread), status});
  }
  // Asked for after the slot is filled, so the key frame that answers it finds a recorder to go
  // to.
  out.try_send(key_request_text());
  return 0;
}

void stop_recording(RecorderSlot& slot, LastRecording& last) {
  std::optional<RecorderSlot::Running> running;
  {
    std::lock_guard lock(slot.mutex_);
    // Taking the recorder out under the lock and joining after it is released keeps send() from
    // blocking while the file is finished. A second caller finds the slot empty and returns.
    running = std::exchange(slot.running_, std::nullopt);
  }
  if (!running) return;
  running->queue.reset();
  if (running->thread.joinable()) running->thread.join();
  RecordingStatus copy;
  {
    std::lock_guard lock(running->status->mutex);
    copy = running->status->status;
  }
  std::lock_guard lock(last.mutex);
  last.status = std::move(copy);
}

nlohmann::json rec_json(RecorderSlot& slot, LastRecording& last) {
  // The slot's lock is held to the end, so the recorder cannot be taken out while its status is
  // read. stop_recording holds its three locks one after another, never nested, so the orders
  // cannot clash.
  std::lock_guard lock(slot.mutex_);
  if (slot.running_) {
    std::lock_guard status_lock(slot.running_->status->mutex);
    return recording_status_json(slot.running_->status->status);
  }
  std::lock_guard last_lock(last.mutex);
  if (!last.status) return nullptr;
  return recording_status_json(*last.status);
}

}  // namespace tolva::ffi
