// The update check: manifest fetches in parallel, the version comparison, the pacing of checks
// and the watcher of the version the rendezvous server announces.
#include "tolva/daemon/update.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/account/web.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "vq-net/text.hpp"
#include "vq-net/version.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

namespace {

std::shared_ptr<spdlog::logger> update_log() { return target_logger("tolva::update"); }

// Unsigned decimal with an optional "+", digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  version = vq::trim_white(version);
  for (std::size_t start = 0;;) {
    const std::size_t dot = version.find('.', start);
    const std::string_view piece = vq::trim_white(
        version.substr(start, dot == std::string_view::npos ? version.npos : dot - start));
    parts.push_back(parse_u64(piece).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool version_newer(std::string_view a, std::string_view b) {
  const std::vector<std::uint64_t> pa = version_parts(a), pb = version_parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::chrono::seconds update_delay(const std::optional<std::string>& text) {
  if (!text || !vq::valid_utf8(*text)) return kDefaultUpdateDelay;
  const std::optional<std::uint64_t> secs = parse_u64(*text);
  if (!secs) return kDefaultUpdateDelay;
  // Timers cannot reach further than this anyway.
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*secs, kCentury)));
}

std::optional<nlohmann::json> read_manifest(const nlohmann::json& manifest,
                                            std::string_view platform, std::string_view running) {
  if (!manifest.is_object()) return std::nullopt;
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return std::nullopt;
  if (!version_newer(version->get_ref<const std::string&>(), running)) return std::nullopt;
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_object()) return std::nullopt;
  auto url = files->find(std::string(platform));
  if (url == files->end() || !url->is_string()) return std::nullopt;
  nlohmann::json record = nlohmann::json::object();
  record["version"] = *version;
  record["url"] = *url;
  record["current"] = std::string(running);
  for (const char* key : {"date", "notes", "page"}) {
    if (auto it = manifest.find(key); it != manifest.end() && !it->is_null()) record[key] = *it;
  }
  return record;
}

// ---- slot ------------------------------------------------------------------------------------

std::optional<nlohmann::json> UpdateSlot::get() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void UpdateSlot::set(std::optional<nlohmann::json> record) {
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
}

// ---- one check -------------------------------------------------------------------------------

namespace {

struct FetchDone {
  Result<nlohmann::json> result;
};

using DoneChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, FetchDone)>;

std::vector<std::string> manifest_urls() {
  if (std::optional<std::string> url = env_text(kUpdateUrlVar); url && vq::valid_utf8(*url)) {
    return {*url};
  }
  return {std::string(kManifestUrls[0]), std::string(kManifestUrls[1])};
}

asio::awaitable<Result<nlohmann::json>> default_fetch(std::string url) {
  co_return co_await get_json(std::move(url));
}

}  // namespace

asio::awaitable<Result<void>> run_update_check(std::vector<std::string> urls, ManifestFetch fetch,
                                               std::string platform, std::string running,
                                               UpdateSlot& slot,
                                               std::optional<std::string>& last_logged) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<DoneChannel>(ex, urls.size());
  std::vector<std::shared_ptr<asio::cancellation_signal>> cancels;
  for (const std::string& url : urls) {
    auto cancel = std::make_shared<asio::cancellation_signal>();
    cancels.push_back(cancel);
    asio::co_spawn(ex, fetch(url),
                   asio::bind_cancellation_slot(
                       cancel->slot(),
                       // The signal lives until its operation completes.
                       [done, cancel](std::exception_ptr e, Result<nlohmann::json> r) {
                         if (e) {
                           std::string what = "查清单的任务出了异常";
                           try {
                             std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                             what = ex.what();
                           } catch (...) {
                           }
                           r = Error::msg(what);
                         }
                         done->try_send(boost::system::error_code(), FetchDone{std::move(r)});
                       }));
  }

  std::optional<Error> last_error;
  for (std::size_t left = urls.size(); left > 0; --left) {
    auto [ec, got] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!got.result) {
      last_error = got.result.error();
      continue;
    }
    const nlohmann::json& manifest = *got.result;
    auto version = manifest.is_object() ? manifest.find("version") : manifest.end();
    if (!manifest.is_object() || version == manifest.end() || !version->is_string()) {
      last_error = Error::msg("清单里没有 version");
      continue;
    }
    for (auto& cancel : cancels) cancel->emit(asio::cancellation_type::terminal);
    std::optional<nlohmann::json> record = read_manifest(manifest, platform, running);
    if (record) {
      const std::string& v = (*record)["version"].get_ref<const std::string&>();
      if (last_logged != v) {
        update_log()->info("有新版本 {}（本机 {}）：{}", v, running,
                           (*record)["url"].get<std::string>());
        last_logged = v;
      }
    }
    slot.set(std::move(record));
    co_return Result<void>();
  }
  co_return last_error ? *last_error : Error::msg("两边都没回");
}

// ---- the tasks -------------------------------------------------------------------------------

asio::awaitable<void> check_for_update(UpdateCheckOptions options, UpdateSlot& slot,
                                       vq::net::WakeSignal& notify) {
  using Clock = std::chrono::steady_clock;
  if (options.running.empty()) options.running = std::string(vq::kVersion);
  if (!options.fetch) options.fetch = default_fetch;
  if (!options.urls) options.urls = manifest_urls;
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::string> last_logged;

  co_await notify.wait(options.delay);
  for (;;) {
    // This check answers every request made before it starts; one made while it runs is kept
    // for the next wait.
    co_await notify.wait(Clock::duration::zero());
    const Clock::time_point started = Clock::now();
    Result<void> checked = co_await run_update_check(
        options.urls(), options.fetch, options.platform, options.running, slot, last_logged);
    if (!checked) update_log()->debug("查新版本没成：{}", full_text(checked.error()));

    const bool asked = co_await notify.wait(options.period);
    if (asked) {
      const Clock::time_point earliest = started + options.min_gap;
      if (Clock::now() < earliest) {
        asio::steady_timer gap(ex, earliest);
        co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }
}

asio::awaitable<void> follow_server_version(vq::net::LatestVersionRx watch, std::string running,
                                            UpdateSlot& slot, vq::net::WakeSignal& notify) {
  for (;;) {
    const std::optional<std::string> v = watch.read();
    if (v && version_newer(*v, running)) {
      const std::optional<nlohmann::json> held = slot.get();
      const bool known =
          held && held->is_object() && held->value("version", nlohmann::json()) == *v;
      if (!known) {
        update_log()->info("服务器说官网有新版本 {}（本机 {}）：马上去官网拿清单", *v, running);
        notify.notify();
      }
    }
    if (!co_await watch.changed()) co_return;
  }
}

void start_update_check(const asio::any_io_executor& ex,
                        std::optional<vq::net::LatestVersionRx> watch,
                        std::shared_ptr<UpdateCheck> check) {
  if (std::getenv(kNoUpdateCheckVar) != nullptr) return;
  UpdateCheckOptions options;
  options.delay = update_delay(env_text(kUpdateDelayVar));
  auto report = [](const char* task) {
    return [task](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        update_log()->error("{} 停了：{}", task, ex.what());
      } catch (...) {
        update_log()->error("{} 停了", task);
      }
    };
  };
  if (watch) {
    auto follow = [](vq::net::LatestVersionRx watch,
                     std::shared_ptr<UpdateCheck> check) -> asio::awaitable<void> {
      co_await follow_server_version(std::move(watch), std::string(vq::kVersion), check->slot,
                                     check->notify);
    };
    asio::co_spawn(ex, follow(std::move(*watch), check), report("follow_server_version"));
  }
  auto run = [](UpdateCheckOptions options,
                std::shared_ptr<UpdateCheck> check) -> asio::awaitable<void> {
    co_await check_for_update(std::move(options), check->slot, check->notify);
  };
  asio::co_spawn(ex, run(std::move(options), std::move(check)), report("check_for_update"));
}

}  // namespace tolva
