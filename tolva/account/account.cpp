// The account's stored login, the login calls and the `account` control request.
#include "tolva/account/account.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tolva/account/web.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/run/settings_set.hpp"
#include "vq-net/node.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using vq::Error;
using vq::Result;

namespace {

using account_json::for_log;
using account_json::member_or_null;
using account_json::text_member;

std::shared_ptr<spdlog::logger> account_log() { return target_logger("tolva::account"); }

// Outside words (the service's, a typed address) in a log line: no line breaks or controls.
json failure_reply(const Error& e) { return json{{"ok", false}, {"why", full_text(e)}}; }

}  // namespace

// ---- the state of one run ----------------------------------------------------------------------

std::shared_ptr<const AccountNode> account_node_of(std::shared_ptr<vq::net::Node> node) {
  auto out = std::make_shared<AccountNode>();
  out->fingerprint = node->fingerprint();
  out->my_id = [node] { return node->my_id(); };
  return out;
}

Account::Account(AccountTimings timings) : timings_(timings) {}

Account::~Account() = default;

void Account::load(const fs::path& dir, std::shared_ptr<const AccountNode> node,
                   std::string device_name, const asio::any_io_executor& ex) {
  State fresh;
  fresh.path = dir / kAccountFileName;
  std::ifstream in(fresh.path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (!in.bad()) {
      if (std::optional<AccountFile> file = parse_account_file(text.str())) fresh.file = *file;
    }
  }
  fresh.device_name = std::move(device_name);
  {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(fresh);
  }
  {
    std::lock_guard lock(node_mutex_);
    node_ = std::move(node);
  }
  std::lock_guard lock(loop_mutex_);
  if (loop_ && !loop_.finished()) {
    notify_->notify();
    return;
  }
  // The loop of an earlier runtime died with it: a new one with its own notifier.
  notify_ = std::make_shared<vq::aio::Notify>(ex);
  vq::aio::TaskOptions options;
  options.name = "账号心跳";
  options.logger = account_log();
  loop_ = vq::aio::Task<>::spawn(ex, heartbeat_loop(weak_from_this(), notify_), std::move(options));
}

void Account::save_locked(const State& state) {
  if (state.path.empty()) return;
  Result<void> saved =
      vq::replace_file(state.path, render_account_file(state.file), vq::TmpName::suffix);
  if (!saved) {
    account_log()->warn("账号存不了 {}：{}", state.path.string(), full_text(saved.error()));
  }
}

json Account::status() const {
  std::lock_guard lock(state_mutex_);
  json beat_ago = nullptr;
  if (state_.last_beat) {
    beat_ago = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                *state_.last_beat)
                   .count();
  }
  return json{{"beat_ago", beat_ago},
              {"beat_err", state_.beat_err},
              {"email", state_.file.email},
              {"logged_in", !state_.file.token.empty()},
              {"ok", true}};
}

std::string Account::api_base() const {
  std::lock_guard lock(state_mutex_);
  if (state_.file.api.empty()) return kBuiltInApi;
  std::string base = state_.file.api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool Account::is_logged_in() const {
  std::lock_guard lock(state_mutex_);
  return !state_.file.token.empty();
}

std::string Account::token() const {
  std::lock_guard lock(state_mutex_);
  return state_.file.token;
}

Result<std::string> Account::require_token() const {
  std::string t = token();
  if (t.empty()) return Error::io(vq::IoKind::other, "没登录");
  return t;
}

std::optional<PendingTfa> Account::pending_tfa() const {
  std::lock_guard lock(state_mutex_);
  return state_.pending;
}

void Account::forget_token() {
  std::lock_guard lock(state_mutex_);
  state_.file.token.clear();
  save_locked(state_);
}

std::string Account::device_name() const {
  std::lock_guard lock(state_mutex_);
  return state_.device_name;
}

bool Account::set_beat_err(const std::string& text) {
  std::lock_guard lock(state_mutex_);
  const bool changed = state_.beat_err != text;
  state_.beat_err = text;
  return changed;
}

Result<std::shared_ptr<const AccountNode>> Account::node() const {
  std::lock_guard lock(node_mutex_);
  if (!node_) return Error::io(vq::IoKind::other, "后台还没起来");
  return node_;
}

void Account::notify_loop() {
  std::lock_guard lock(loop_mutex_);
  if (notify_) notify_->notify();
}

void Account::forget_same_account_set() {
  std::lock_guard lock(set_mutex_);
  same_set_.reset();
}

// ---- login calls -------------------------------------------------------------------------------

asio::awaitable<Result<json>> Account::post_login(json body) {
  std::string url = api_base() + "/api/login";
  Result<WebReply> reply =
      co_await web_request("POST", std::move(url), std::nullopt, std::move(body));
  if (!reply) co_return reply.error();
  const std::string why = reply_error_text(reply->value);
  if (reply->status == 200 && why.empty()) co_return std::move(reply->value);
  if (!why.empty()) co_return Error::io(vq::IoKind::other, why);
  co_return Error::io(vq::IoKind::other, fmt::format("HTTP {}", reply->status));
}

asio::awaitable<Result<json>> Account::email_login(std::string email, std::string password) {
  Result<std::shared_ptr<const AccountNode>> n = node();
  if (!n) co_return n.error();
  std::optional<std::string> id = (*n)->my_id();
  if (!id) co_return Error::io(vq::IoKind::other, "本机还没有 ID（没连上服务器？）");
  json body = email_login_body(email, password, *id, device_uuid((*n)->fingerprint), device_name());
  co_return co_await post_login(std::move(body));
}

Result<json> Account::finish_login(const std::string& email, const json& reply) {
  const std::string token = text_member(reply, "access_token");
  if (token.empty()) return Error::io(vq::IoKind::other, "服务器没给令牌");
  {
    std::lock_guard lock(state_mutex_);
    state_.file.email = email;
    state_.file.token = token;
    state_.sysinfo_reported = false;
    state_.pending.reset();
    save_locked(state_);
  }
  account_log()->info("账号 {} 登录了", for_log(email));
  forget_same_account_set();
  same_wanted_ = true;
  notify_loop();
  json user = nullptr;
  if (reply.is_object() && reply.contains("user")) user = reply.at("user");
  return json{{"email", email}, {"ok", true}, {"user", user}};
}

asio::awaitable<Result<json>> Account::act_send_code(std::string email) {
  Result<std::string> address = check_email(email);
  if (!address) co_return address.error();
  {
    std::lock_guard lock(state_mutex_);
    state_.pending.reset();
  }
  Result<json> reply = co_await email_login(*address, "");
  if (!reply) co_return reply.error();
  const std::string type = login_reply_type(*reply);
  if (type == "access_token") co_return finish_login(*address, *reply);
  if (type == "email_otp_sent") co_return json{{"ok", true}, {"sent", true}};
  co_return Error::io(vq::IoKind::other, fmt::format("服务器回的不认识（{}）", type));
}

asio::awaitable<Result<json>> Account::act_login(std::string email, std::string code) {
  Result<std::string> address = check_email(email);
  if (!address) co_return address.error();
  const std::string trimmed(vq::trim_white(code));
  if (trimmed.empty()) co_return Error::io(vq::IoKind::other, "没填验证码");
  Result<json> reply = co_await email_login(*address, trimmed);
  if (!reply) co_return reply.error();
  const std::string type = login_reply_type(*reply);
  if (type == "access_token") co_return finish_login(*address, *reply);
  bool totp = false;
  if (type == "tfa_check") {
    totp = true;
  } else if (type == "email_check") {
    totp = text_member(*reply, "tfa_type") == "tfa_check";
  } else {
    co_return Error::io(vq::IoKind::other, fmt::format("服务器回的不认识（{}）", type));
  }
  PendingTfa pending;
  pending.email = *address;
  pending.secret = text_member(*reply, "secret");
  pending.totp = totp;
  const json user = reply->is_object() && reply->contains("user") ? reply->at("user") : json();
  const std::string name = text_member(user, "name");
  const std::string user_email = text_member(user, "email");
  pending.username = name.empty() ? *address : name;
  {
    std::lock_guard lock(state_mutex_);
    state_.pending = pending;
  }
  account_log()->info("账号 {} 开了两步验证：等{}", for_log(*address),
                      totp ? "验证器 App 里的码" : "邮件里的验证码");
  co_return json{{"email", user_email.empty() ? *address : user_email},
                 {"ok", true},
                 {"tfa", totp ? "totp" : "email"}};
}

asio::awaitable<Result<json>> Account::act_tfa(std::string code) {
  const std::string trimmed(vq::trim_white(code));
  if (trimmed.empty()) co_return Error::io(vq::IoKind::other, "没填两步验证码");
  std::optional<PendingTfa> pending = pending_tfa();
  if (!pending) {
    co_return Error::io(vq::IoKind::other, "没在两步验证（先用邮箱和验证码登录）");
  }
  Result<std::shared_ptr<const AccountNode>> n = node();
  if (!n) co_return n.error();
  std::optional<std::string> id = (*n)->my_id();
  if (!id) co_return Error::io(vq::IoKind::other, "本机还没有 ID（没连上服务器？）");
  json body = tfa_login_body(*pending, trimmed, *id, device_uuid((*n)->fingerprint), device_name());
  Result<json> reply = co_await post_login(std::move(body));
  if (!reply) co_return reply.error();
  const std::string type = login_reply_type(*reply);
  if (type != "access_token") {
    co_return Error::io(vq::IoKind::other, fmt::format("服务器回的不认识（{}）", type));
  }
  {
    std::lock_guard lock(state_mutex_);
    state_.pending.reset();
  }
  co_return finish_login(pending->email, *reply);
}

asio::awaitable<json> Account::act_logout() {
  const std::string stored = token();
  Result<std::shared_ptr<const AccountNode>> n = node();
  if (!stored.empty() && n) {
    json body = logout_body((*n)->my_id().value_or(""), device_uuid((*n)->fingerprint));
    std::string url = api_base() + "/api/logout";
    Result<WebReply> told = co_await web_request("POST", std::move(url), stored, std::move(body));
    if (!told) {
      account_log()->warn("退出登录没告诉到服务器：{}", for_log(full_text(told.error())));
    }
  }
  forget_token();
  forget_same_account_set();
  co_return json{{"ok", true}};
}

asio::awaitable<json> Account::handle_request(std::string act, std::string email,
                                              std::string code) {
  if (Result<void> known = check_account_act(act); !known) {
    co_return failure_reply(known.error());
  }
  Result<json> out = json();
  if (act == "status") {
    co_return status();
  } else if (act == "send_code") {
    out = co_await act_send_code(std::move(email));
  } else if (act == "login") {
    out = co_await act_login(std::move(email), std::move(code));
  } else if (act == "tfa") {
    out = co_await act_tfa(std::move(code));
  } else if (act == "logout") {
    co_return co_await act_logout();
  } else {
    out = co_await fetch_devices();
  }
  if (!out) co_return failure_reply(out.error());
  co_return std::move(*out);
}

}  // namespace tolva
