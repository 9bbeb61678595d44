// Streams that this daemon serves without capturing them itself (a shared camera, a meeting
// member, an app's own capture), and the small tables around calls: published sources,
// call-partner registrations and announcements, the screen-sharing flag and the microphone
// hand-over from a source to its listeners.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "tolva/desktop/hub.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/task.hpp"

namespace tolva {

// Whole audio packets (the 20-byte header, then Opus).
using AudioPacketSender = vq::aio::Sender<std::vector<std::uint8_t>>;

inline constexpr std::size_t kMicForwardQueue = 32;
inline constexpr std::chrono::seconds kAnnouncementLife{120};

// Shared by its publisher and every session that serves it. The callbacks are called from session
// tasks and must not block for long.
struct AppSource {
  std::shared_ptr<Hub> hub;
  std::function<std::pair<std::uint32_t, std::uint32_t>()> size;
  // A viewer's input record as received; may do nothing.
  std::function<void(std::string_view record)> input;
  // Empty: the source has no microphone. Called with a sender to start delivering audio packets
  // into it, with none to stop; called under the microphone table's lock, so it must not
  // subscribe or unsubscribe itself.
  std::function<void(std::optional<AudioPacketSender>)> mic;
  // Empty: no extra status; an object's entries join the session's statistics.
  std::function<nlohmann::json()> extra;
};

// One daemon run's tables; each has its own lock and no operation holds two. Reached through the
// functions below.
struct AppSources : std::enable_shared_from_this<AppSources> {
  using Clock = std::chrono::steady_clock;
  explicit AppSources(std::function<Clock::time_point()> clock = Clock::now)
      : now(std::move(clock)) {}

  struct MicEntry {
    std::uint64_t next_id = 0;
    std::vector<std::pair<std::uint64_t, AudioPacketSender>> subscribers;
    vq::aio::Task<> forwarder;
  };

  const std::function<Clock::time_point()> now;  // monotonic
  std::mutex sources_lock;
  std::map<std::string, std::shared_ptr<AppSource>, std::less<>> sources;
  std::mutex registered_lock;
  std::map<std::string, unsigned, std::less<>> registered;
  std::mutex announced_lock;
  std::map<std::string, Clock::time_point, std::less<>> announced;  // deadlines
  std::atomic<bool> screen_allowed{false};
  std::mutex mic_lock;
  std::map<std::string, MicEntry, std::less<>> mics;
};

// Run by dropping the guard; a name not registered is ignored.
void unregister_app_source(AppSources& sources, const std::string& name);

// Keeps a name registered while it lives.
class AppSourceGuard {
 public:
  AppSourceGuard(std::shared_ptr<AppSources> sources, std::string name)
      : sources_(std::move(sources)), name_(std::move(name)) {}
  AppSourceGuard(AppSourceGuard&&) noexcept = default;
  AppSourceGuard& operator=(AppSourceGuard&&) = delete;
  AppSourceGuard(const AppSourceGuard&) = delete;
  ~AppSourceGuard() {
    if (sources_) unregister_app_source(*sources_, name_);
  }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<AppSources> sources_;
  std::string name_;
};

// "camera" for a display of 6 bytes or more beginning with "camera", else "screen".
std::string app_source_key(std::string_view display);

// The first source published under a name stays; nothing removes one.
void publish_app_source(AppSources& sources, std::string name, std::shared_ptr<AppSource> source);
void publish_screen_source(AppSources& sources, std::shared_ptr<AppSource> source);
std::shared_ptr<AppSource> lookup_app_source(AppSources& sources, std::string_view display);

// `sources` must be owned by a shared pointer: the guard keeps the tables alive.
AppSourceGuard register_app_source(AppSources& sources, std::string name);
bool app_source_registered(AppSources& sources, std::string_view name);

// Replaces every announcement; each name is fresh for 120 s.
void announce_app_sources(AppSources& sources, const std::vector<std::string>& names);
bool app_source_fresh(AppSources& sources, std::string_view name);

// Turning it off detaches every viewer of a published screen.
void set_screen_allowed(AppSources& sources, bool on);
bool screen_allowed(const AppSources& sources);

// None (and the sender dropped) when the source has no microphone. The first subscriber of a name
// starts the source's microphone into a forwarder task on `ex`, which offers every packet to each
// subscriber without waiting. Ids of a name count 1, 2, 3 … for the run.
std::optional<std::uint64_t> app_mic_subscribe(AppSources& sources,
                                               const boost::asio::any_io_executor& ex,
                                               const std::string& name, const AppSource& source,
                                               AudioPacketSender sender);
// The last one stops the forwarder and the source's microphone.
void app_mic_unsubscribe(AppSources& sources, const std::string& name, const AppSource& source,
                         std::uint64_t id);
// The microphone of the published "camera" source, for the audio sessions.
std::optional<std::uint64_t> app_mic_open(AppSources& sources,
                                          const boost::asio::any_io_executor& ex,
                                          AudioPacketSender sender);
void app_mic_close(AppSources& sources, std::uint64_t id);

}  // namespace tolva
