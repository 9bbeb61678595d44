// The app-source tables of one daemon run and the microphone forwarder.
#include "tolva/desktop/app_source.hpp"

#include <algorithm>

namespace tolva {

namespace {

std::vector<AudioPacketSender> mic_listeners(AppSources& sources, const std::string& name) {
  std::lock_guard lk(sources.mic_lock);
  std::vector<AudioPacketSender> out;
  if (auto it = sources.mics.find(name); it != sources.mics.end()) {
    for (const auto& sub : it->second.subscribers) out.push_back(sub.second);
  }
  return out;
}

// Holds the tables weakly: they hold its handle.
boost::asio::awaitable<void> app_mic_forwarder(std::weak_ptr<AppSources> tables, std::string name,
                                               vq::aio::Receiver<std::vector<std::uint8_t>> rx) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> packet = co_await rx.receive();
    if (!packet) co_return;
    std::shared_ptr<AppSources> sources = tables.lock();
    if (!sources) co_return;
    for (const AudioPacketSender& tx : mic_listeners(*sources, name)) tx.try_send(*packet);
  }
}

}  // namespace

std::string app_source_key(std::string_view display) {
  return display.size() >= 6 && display.starts_with("camera") ? "camera" : "screen";
}

void publish_app_source(AppSources& sources, std::string name, std::shared_ptr<AppSource> source) {
  std::unique_lock lk(sources.sources_lock);
  if (sources.sources.contains(name)) {
    lk.unlock();
    source.reset();
    return;
  }
  sources.sources.emplace(std::move(name), std::move(source));
}

void publish_screen_source(AppSources& sources, std::shared_ptr<AppSource> source) {
  publish_app_source(sources, "screen", std::move(source));
}

std::shared_ptr<AppSource> lookup_app_source(AppSources& sources, std::string_view display) {
  const std::string key = app_source_key(display);
  std::lock_guard lk(sources.sources_lock);
  auto it = sources.sources.find(key);
  return it == sources.sources.end() ? nullptr : it->second;
}

AppSourceGuard register_app_source(AppSources& sources, std::string name) {
  {
    std::lock_guard lk(sources.registered_lock);
    ++sources.registered[name];
  }
  return AppSourceGuard(sources.shared_from_this(), std::move(name));
}

void unregister_app_source(AppSources& sources, const std::string& name) {
  std::lock_guard lk(sources.registered_lock);
  auto it = sources.registered.find(name);
  if (it == sources.registered.end()) return;
  if (--it->second == 0) sources.registered.erase(it);
}

bool app_source_registered(AppSources& sources, std::string_view name) {
  std::lock_guard lk(sources.registered_lock);
  return sources.registered.find(name) != sources.registered.end();
}

void announce_app_sources(AppSources& sources, const std::vector<std::string>& names) {
  const AppSources::Clock::time_point deadline = sources.now() + kAnnouncementLife;
  std::lock_guard lk(sources.announced_lock);
  sources.announced.clear();
  for (const std::string& name : names) sources.announced[name] = deadline;
}

bool app_source_fresh(AppSources& sources, std::string_view name) {
  const AppSources::Clock::time_point now = sources.now();
  std::lock_guard lk(sources.announced_lock);
  auto it = sources.announced.find(name);
  return it != sources.announced.end() && now < it->second;
}

void set_screen_allowed(AppSources& sources, bool on) {
  sources.screen_allowed.store(on);
  if (on) return;
  if (std::shared_ptr<AppSource> screen = lookup_app_source(sources, "screen");
      screen && screen->hub) {
    close_hub(*screen->hub);
  }
}

bool screen_allowed(const AppSources& sources) { return sources.screen_allowed.load(); }

std::optional<std::uint64_t> app_mic_subscribe(AppSources& sources,
                                               const boost::asio::any_io_executor& ex,
                                               const std::string& name, const AppSource& source,
                                               AudioPacketSender sender) {
  if (!source.mic) return std::nullopt;
  std::lock_guard lk(sources.mic_lock);
  AppSources::MicEntry& entry = sources.mics[name];
  const std::uint64_t id = ++entry.next_id;
  entry.subscribers.emplace_back(id, std::move(sender));
  if (!entry.forwarder) {
    auto [tx, rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(kMicForwardQueue);
    source.mic(std::optional<AudioPacketSender>(std::move(tx)));
    entry.forwarder = vq::aio::Task<>::spawn(
        ex, app_mic_forwarder(sources.weak_from_this(), name, std::move(rx)));
  }
  return id;
}

void app_mic_unsubscribe(AppSources& sources, const std::string& name, const AppSource& source,
                         std::uint64_t id) {
  std::lock_guard lk(sources.mic_lock);
  auto it = sources.mics.find(name);
  if (it == sources.mics.end()) return;
  auto& subs = it->second.subscribers;
  subs.erase(
      std::remove_if(subs.begin(), subs.end(), [id](const auto& s) { return s.first == id; }),
      subs.end());
  if (!subs.empty()) return;
  vq::aio::Task<> forwarder = std::move(it->second.forwarder);
  forwarder.cancel();
  if (source.mic) source.mic(std::nullopt);
}

std::optional<std::uint64_t> app_mic_open(AppSources& sources,
                                          const boost::asio::any_io_executor& ex,
                                          AudioPacketSender sender) {
  std::shared_ptr<AppSource> camera = lookup_app_source(sources, "camera");
  if (!camera) return std::nullopt;
  return app_mic_subscribe(sources, ex, "camera", *camera, std::move(sender));
}

void app_mic_close(AppSources& sources, std::uint64_t id) {
  if (std::shared_ptr<AppSource> camera = lookup_app_source(sources, "camera")) {
    app_mic_unsubscribe(sources, "camera", *camera, id);
  }
}

}  // namespace tolva
