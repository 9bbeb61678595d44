// The live incoming connections, the heartbeat loop, the account's device list and the
// same-account devices built from it.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/account/account.hpp"
#include "tolva/account/web.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using nlohmann::json;
using vq::Error;
using vq::Result;
using Clock = std::chrono::steady_clock;

namespace {

using account_json::for_log;
using account_json::member_or_null;
using account_json::text_member;

constexpr std::uint32_t kDevicePageSize = 100;

std::shared_ptr<spdlog::logger> account_beat_log() { return target_logger("tolva::account"); }

// The web service's words in a log line: no line breaks or controls of its own.
// USER, else USERNAME, each only when set and valid Unicode.
std::string login_user_name() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && vq::valid_utf8(v)) return v;
  }
  return "";
}

}  // namespace

// ---- live connections --------------------------------------------------------------------------

std::uint32_t Account::track_connection(std::string peer, vq::net::Connection conn) {
  const std::uint32_t id = next_conn_id_.fetch_add(1);
  bool was_empty = false;
  {
    std::lock_guard lock(conns_mutex_);
    was_empty = conns_.empty();
    conns_.push_back(LiveConnection{id, std::move(peer), std::move(conn)});
  }
  if (was_empty) notify_loop();
  return id;
}

void Account::untrack_connection(std::uint32_t id) {
  std::vector<LiveConnection> removed;  // their connections are let go after the unlock
  std::lock_guard lock(conns_mutex_);
  auto gone = std::stable_partition(conns_.begin(), conns_.end(),
                                    [id](const LiveConnection& c) { return c.id != id; });
  std::move(gone, conns_.end(), std::back_inserter(removed));
  conns_.erase(gone, conns_.end());
}

std::vector<std::uint32_t> Account::live_connection_ids() const {
  std::lock_guard lock(conns_mutex_);
  std::vector<std::uint32_t> out;
  out.reserve(conns_.size());
  for (const LiveConnection& c : conns_) out.push_back(c.id);
  return out;
}

// ---- heartbeat ---------------------------------------------------------------------------------

asio::awaitable<std::optional<Error>> Account::beat_once() {
  Result<std::shared_ptr<const AccountNode>> n = node();
  if (!n) co_return n.error();
  const std::optional<std::string> id = (*n)->my_id();
  if (!id) co_return Error::io(vq::IoKind::other, "本机还没有 ID");
  const std::string uuid = device_uuid((*n)->fingerprint);
  const std::string base = api_base();
  bool reported = false;
  {
    std::lock_guard lock(state_mutex_);
    reported = state_.sysinfo_reported;
  }
  if (!reported) {
    json info = sysinfo_body(device_name(), *id, login_user_name(), uuid);
    std::string sysinfo_url = base + "/api/sysinfo";
    Result<WebReply> sent =
        co_await web_request("POST", std::move(sysinfo_url), std::nullopt, std::move(info));
    if (!sent) co_return sent.error();
    if (sent->status == 200) {
      std::lock_guard lock(state_mutex_);
      state_.sysinfo_reported = true;
    }
  }
  json beat = heartbeat_body(*id, uuid, token(), live_connection_ids());
  std::string beat_url = base + "/api/heartbeat";
  Result<WebReply> answered =
      co_await web_request("POST", std::move(beat_url), std::nullopt, std::move(beat));
  if (!answered) co_return answered.error();
  if (answered->status != 200) {
    co_return Error::io(vq::IoKind::other, fmt::format("心跳 HTTP {}：{}", answered->status,
                                                       reply_error_text(answered->value)));
  }
  std::lock_guard lock(state_mutex_);
  state_.last_beat = Clock::now();
  state_.beat_err.clear();
  co_return std::nullopt;
}

asio::awaitable<void> Account::heartbeat_loop(std::weak_ptr<Account> weak,
                                              std::shared_ptr<vq::aio::Notify> wake) {
  std::optional<Clock::time_point> last_refresh;
  for (;;) {
    Clock::duration wait{};
    {
      std::shared_ptr<Account> self = weak.lock();
      if (!self) co_return;
      const bool due =
          !last_refresh || Clock::now() - *last_refresh >= self->timings_.refresh_every;
      if (due || self->same_wanted_.load()) {
        co_await self->refresh_same_account();
        last_refresh = Clock::now();
      }
      std::optional<Error> failed = co_await self->beat_once();
      if (failed) {
        const std::string text = full_text(*failed);
        if (self->set_beat_err(text)) account_beat_log()->warn("账号心跳：{}", for_log(text));
      }
      wait = self->live_connection_ids().empty() ? Clock::duration(self->timings_.beat_idle)
                                                 : Clock::duration(self->timings_.beat_busy);
    }
    co_await (wake->wait() || vq::aio::sleep_for(wait));
  }
}

// ---- device list -------------------------------------------------------------------------------

asio::awaitable<Result<json>> Account::fetch_devices() {
  Result<std::string> token = require_token();
  if (!token) co_return token.error();
  const std::string base = api_base();
  json devices = json::array();
  for (std::uint32_t page_number = 1;; ++page_number) {
    std::string url = fmt::format("{}/api/peers?current={}&pageSize={}&accessible=&status=1", base,
                                  page_number, kDevicePageSize);
    Result<WebReply> reply = co_await web_request("GET", std::move(url), *token, std::nullopt);
    if (!reply) co_return reply.error();
    const std::string why = reply_error_text(reply->value);
    if (reply->status == 200 && why.empty()) {
      const json data = member_or_null(reply->value, "data");
      std::size_t added = 0;
      if (data.is_array()) {
        for (const json& d : data) {
          devices.push_back(device_record(d));
          ++added;
        }
      }
      if (want_next_page(reply->value, added, devices.size(), page_number)) continue;
      co_return json{{"devices", std::move(devices)}, {"ok", true}};
    }
    if (reply->status == 401) {
      forget_token();
      co_return Error::io(vq::IoKind::other, "登录过期了，重新登录");
    }
    co_return Error::io(vq::IoKind::other,
                        fmt::format("拿不到设备列表：{}",
                                    why.empty() ? fmt::format("HTTP {}", reply->status) : why));
  }
}

// ---- same-account devices ----------------------------------------------------------------------

bool Account::same_account_contains(std::string_view id) const {
  std::lock_guard lock(set_mutex_);
  return same_set_ && same_set_->contains(std::string(id));
}

std::vector<std::string> Account::same_account_ids() const {
  std::lock_guard lock(set_mutex_);
  if (!same_set_) return {};
  return std::vector<std::string>(same_set_->begin(), same_set_->end());  // a set is sorted
}

asio::awaitable<void> Account::refresh_same_account() {
  same_wanted_ = false;
  {
    std::lock_guard lock(refreshed_mutex_);
    refreshed_at_ = Clock::now();
  }
  std::string email_lower;
  std::string stored;
  {
    std::lock_guard lock(state_mutex_);
    stored = state_.file.token;
    email_lower = state_.file.email;
  }
  if (stored.empty()) {
    forget_same_account_set();
    co_return;
  }
  // Not before: a daemon without an account never loads the case tables.
  email_lower = unicode_lower(email_lower);
  std::string own_id;
  if (Result<std::shared_ptr<const AccountNode>> n = node()) own_id = (*n)->my_id().value_or("");
  Result<json> list = co_await fetch_devices();
  // Cut off by the limit of the check that started it: no trace, the set stays.
  const asio::cancellation_state cut = co_await asio::this_coro::cancellation_state;
  if (cut.cancelled() != asio::cancellation_type::none) co_return;
  if (!list) {
    account_beat_log()->warn("拿不到同账号的设备列表：{}", for_log(full_text(list.error())));
    co_return;
  }
  std::set<std::string> fresh;
  add_same_account_devices(member_or_null(*list, "devices"), email_lower, own_id, fresh);
  bool changed = false;
  {
    std::lock_guard lock(set_mutex_);
    changed = !same_set_ || *same_set_ != fresh;
  }
  if (changed) {
    std::string names;
    for (const std::string& id : fresh) names += (names.empty() ? "" : "、") + for_log(id);
    account_beat_log()->info("同账号的 tolva 设备（输过一次固定密码就全部能用）：{}",
                             fresh.empty() ? "没有" : names);
  }
  std::lock_guard lock(set_mutex_);
  same_set_ = std::move(fresh);
}

asio::awaitable<bool> Account::is_same_account_device(std::string peer_id) {
  if (same_account_contains(peer_id)) co_return true;
  if (peer_id.starts_with("fp:")) co_return false;
  if (!is_logged_in()) co_return false;
  {
    std::lock_guard lock(refreshed_mutex_);
    const Clock::time_point now = Clock::now();
    if (refreshed_at_ && now - *refreshed_at_ < timings_.refresh_gap) co_return false;
    refreshed_at_ = now;
  }
  auto self = shared_from_this();
  co_await (self->refresh_same_account() || vq::aio::sleep_for(timings_.refresh_wait));
  co_return same_account_contains(peer_id);
}

asio::awaitable<void> Account::refresh_same_account_if_stale() {
  bool stale = false;
  {
    std::lock_guard lock(refreshed_mutex_);
    stale = !refreshed_at_ || Clock::now() - *refreshed_at_ > timings_.refresh_gap;
  }
  if (!stale || !is_logged_in()) co_return;
  auto self = shared_from_this();
  co_await (self->refresh_same_account() || vq::aio::sleep_for(timings_.refresh_wait));
}

}  // namespace tolva
