// The update check: a small manifest fetched over HTTPS shortly after start, every 6 hours and on
// request; a newer release is published for the status reply. Nothing is downloaded.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"
#include "vq-net/latest_version.hpp"
#include "vq-net/stun.hpp"

namespace tolva {

// The platform key this build looks up in the manifest's `files`: the system it runs on, so that
// only a download for this system is ever offered.
inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::array<std::string_view, 2> kManifestUrls{
    "https://tolva.invalid/tolva-latest.json",
    "https://dl.tolva.invalid/tolva-latest.json",
};

inline constexpr const char* kNoUpdateCheckVar = "TOLVA_NO_UPDATE_CHECK";
inline constexpr const char* kUpdateDelayVar = "TOLVA_UPDATE_DELAY";
inline constexpr const char* kUpdateUrlVar = "TOLVA_UPDATE_URL";

inline constexpr std::chrono::seconds kDefaultUpdateDelay{60};
inline constexpr std::chrono::seconds kUpdatePeriod{21600};
inline constexpr std::chrono::seconds kUpdateMinGap{120};

// Trimmed pieces between dots, each an unsigned number ("+" allowed) or else 0.
std::vector<std::uint64_t> version_parts(std::string_view version);
// Whether a is newer than b; missing parts count as 0.
bool version_newer(std::string_view a, std::string_view b);

// TOLVA_UPDATE_DELAY (none: unset): an unsigned decimal number of seconds, else 60.
std::chrono::seconds update_delay(const std::optional<std::string>& text);

// The update record of a manifest newer than `running` with a URL for `platform`; else none.
std::optional<nlohmann::json> read_manifest(const nlohmann::json& manifest,
                                            std::string_view platform, std::string_view running);

// Where the checker publishes; any thread.
class UpdateSlot {
 public:
  std::optional<nlohmann::json> get() const;
  void set(std::optional<nlohmann::json> record);

 private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::json> record_;
};

// One daemon's slot and request signal: `slot.get()` is the update record for the status reply
// (none when there is no newer release); `notify` asks for a check (the `update_check` control
// request), and checks never pile up.
struct UpdateCheck {
  UpdateSlot slot;
  vq::net::WakeSignal notify;
};

using ManifestFetch =
    std::function<boost::asio::awaitable<vq::Result<nlohmann::json>>(std::string url)>;

// What the checker works with; the daemon takes the defaults, tests shorten the times and
// replace the fetch or the URLs.
struct UpdateCheckOptions {
  std::string platform{kUpdatePlatform};
  std::string running;  // the running version; empty: this program's
  std::chrono::milliseconds delay = kDefaultUpdateDelay;
  std::chrono::milliseconds period = kUpdatePeriod;
  std::chrono::milliseconds min_gap = kUpdateMinGap;
  ManifestFetch fetch;                             // empty: get_json
  std::function<std::vector<std::string>()> urls;  // empty: TOLVA_UPDATE_URL or the built-in two
};

// One check: every URL fetched at once, the first manifest with a text `version` wins and its
// result replaces the slot. Errors: the last fetch error, "清单里没有 version" or "两边都没回";
// the slot keeps its content then. `last_logged` is the last version logged as new.
boost::asio::awaitable<vq::Result<void>> run_update_check(std::vector<std::string> urls,
                                                          ManifestFetch fetch, std::string platform,
                                                          std::string running, UpdateSlot& slot,
                                                          std::optional<std::string>& last_logged);

// The checker task: initial delay, then checks paced by the period and the minimum gap.
boost::asio::awaitable<void> check_for_update(UpdateCheckOptions options, UpdateSlot& slot,
                                              vq::net::WakeSignal& notify);

// Asks for a check whenever the server announces a newer version the slot does not hold yet;
// ends when the node drops the watch's sending side.
boost::asio::awaitable<void> follow_server_version(vq::net::LatestVersionRx watch,
                                                   std::string running, UpdateSlot& slot,
                                                   vq::net::WakeSignal& notify);

// The daemon's start: nothing when TOLVA_NO_UPDATE_CHECK is set (even empty); else the watcher
// (when a receiver of the node's newest-announced-version watch is given) and the checker on
// `ex`; the tasks keep `check` alive.
void start_update_check(const boost::asio::any_io_executor& ex,
                        std::optional<vq::net::LatestVersionRx> watch,
                        std::shared_ptr<UpdateCheck> check);

}  // namespace tolva
