// One approval prompt: its record and the channel its waiters watch.
#include "tolva/auth/auth_prompt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "tolva/auth/auth_accept.hpp"
#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_policy.hpp"
#include "tolva/auth/auth_web.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"

namespace tolva {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> auth_prompt_log() { return target_logger("tolva::auth"); }

// Drops refusals 10 s old or older; true when the certificate still has one.
bool recently_refused(AuthState& state, const std::string& key) {
  const AuthClock::time_point now = state.now();
  std::lock_guard lock(state.recent_refusals_mutex);
  std::erase_if(state.recent_refusals,
                [&](const auto& entry) { return now - entry.second >= kRefusalMemory; });
  return state.recent_refusals.contains(key);
}

bool has_listener(const AuthState& state) { return state.events->subscriber_count() > 0; }

nlohmann::json event_of(const Prompt& p, std::uint32_t secs) {
  return ask_event(p.id, p.peer, p.name, p.svc, p.what, secs, p.claimed, p.web);
}

// Ends the prompt after the window or when the connection closes, whichever comes first.
asio::awaitable<void> prompt_timer(std::shared_ptr<vq::net::PeerConn> conn,
                                   std::shared_ptr<AuthState> state, std::uint64_t id) {
  using namespace vq::aio::race_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kPromptWindow);
  const vq::net::Connection main = conn->main();
  conn.reset();  // the prompt record keeps the handle; the timer needs only the connection
  co_await (main.closed() || timer.async_wait(asio::use_awaitable));
  answer_ask(state, id, false, "timeout");
}

}  // namespace

// ---- answer cell ----------------------------------------------------------------------------

AnswerCell::~AnswerCell() { close(); }

void AnswerCell::wake(PromptAnswer answer) {
  std::vector<std::pair<asio::any_io_executor, Handler>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    value_ = answer;
    waiters.swap(waiters_);
  }
  for (auto& [ex, handler] : waiters) {
    asio::post(ex, [h = std::move(handler), answer]() mutable { std::move(h)(answer); });
  }
}

void AnswerCell::set(PromptAnswer answer) { wake(answer); }
void AnswerCell::close() { wake(PromptAnswer::none); }

asio::awaitable<PromptAnswer> AnswerCell::wait() {
  auto ex = co_await asio::this_coro::executor;
  // Named: GCC 12 destroys a lambda temporary of a co_await's expression twice, and a copy of
  // a strand's executor owns the strand.
  auto initiate = [this, ex](auto handler) {
    std::unique_lock lock(mutex_);
    if (done_) {
      const PromptAnswer v = value_;
      lock.unlock();
      asio::post(ex, [h = std::move(handler), v]() mutable { std::move(h)(v); });
      return;
    }
    waiters_.emplace_back(ex, Handler(std::move(handler)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(PromptAnswer)>(
      initiate, asio::use_awaitable);
}

// ---- prompts ----------------------------------------------------------------------------------

std::string prompt_label(std::string_view svc, std::string_view what) {
  if (what == "present:camera") return "给你看他的摄像头";
  if (what == "present:screen") return "给你看他的屏幕";
  if (what.starts_with("present:dir:")) return "给你看他的一个目录";
  if (what == "audio:play") return "从你的喇叭放声音（对讲）";
  if (what == "audio:listen") return "听你的麦克风";
  return service_label(svc);
}

std::uint32_t prompt_secs(AuthClock::duration elapsed) {
  const AuthClock::duration left =
      std::chrono::duration_cast<AuthClock::duration>(kPromptWindow) - elapsed;
  if (left <= AuthClock::duration::zero()) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

nlohmann::json ask_event(std::uint64_t id, std::string_view peer, std::string_view name,
                         std::string_view svc, std::string_view what, std::uint32_t secs,
                         std::string_view claimed, const std::optional<std::string>& web) {
  nlohmann::json ev = {{"ev", "ask"},
                       {"id", id},
                       {"peer", std::string(peer)},
                       {"name", std::string(name)},
                       {"svc", std::string(svc)},
                       {"what", std::string(what)},
                       {"label", prompt_label(svc, what)},
                       {"secs", secs}};
  if (!claimed.empty()) ev["claimed"] = std::string(claimed);
  if (web) ev["web"] = *web;
  return ev;
}

nlohmann::json ask_done_event(std::uint64_t id, bool allow, std::string_view how) {
  return {{"ev", "ask_done"}, {"id", id}, {"allow", allow}, {"how", std::string(how)}};
}

asio::awaitable<AskResult> ask_local_user(std::shared_ptr<AuthState> state,
                                          std::shared_ptr<vq::net::PeerConn> conn, std::string svc,
                                          std::string what, vq::net::UnadmittedConns* unadmitted) {
  const std::string cert = peer_cert_key(*conn);
  const std::string grant = click_grant(svc, what);
  for (;;) {
    if (recently_refused(*state, cert)) co_return AskResult::recently_refused;

    std::shared_ptr<AnswerCell> cell;
    bool same = true;  // an Allow of the prompt waited on grants this request
    bool full = false;
    bool raised = false;
    {
      std::lock_guard lock(state->prompts_by_peer_mutex);
      if (auto it = state->prompts_by_peer.find(cert); it != state->prompts_by_peer.end()) {
        cell = it->second->answer;
        const std::string asked = click_grant(it->second->svc, it->second->what);
        same = asked == grant || asked == svc;
      } else if (state->prompts_by_peer.size() >= kMaxPendingPrompts) {
        full = true;
      } else if (has_listener(*state)) {
        auto prompt = std::make_shared<Prompt>();
        prompt->id = state->next_prompt_id.fetch_add(1);
        prompt->cert = cert;
        prompt->peer = conn->peer().id;
        prompt->name = conn->peer().name;
        prompt->claimed = conn->claimed().value_or("");
        prompt->svc = svc;
        prompt->what = what;
        prompt->web = claimed_name(*state->claimed_names, conn->main());
        prompt->started = state->now();
        prompt->conn = conn;
        prompt->answer = std::make_shared<AnswerCell>();
        cell = prompt->answer;
        raised = true;
        state->prompts_by_peer.emplace(cert, prompt);
        state->events->send(event_of(*prompt, prompt_secs(AuthClock::duration::zero())));
        {
          std::lock_guard by_id(state->prompts_by_id_mutex);
          state->prompts_by_id.emplace(prompt->id, prompt);
        }
        auth_prompt_log()->info("[{}]（{}）要用 {}，问界面（请求 {}）", prompt->peer, prompt->name,
                                svc, prompt->id);
        asio::co_spawn(conn->main().get_executor(), prompt_timer(conn, state, prompt->id),
                       vq::aio::LogFailure("询问的计时", auth_prompt_log()));
      }
    }
    if (full) co_return AskResult::not_approved;
    if (!cell) co_return AskResult::no_listener;
    // One prompt is this device's work, on the connection that raised it; the other connections
    // of the certificate that wait on it are as idle as silent ones, or a stranger with a few
    // certificates would hold every slot of the connections not admitted yet.
    std::optional<vq::net::AdmissionExchange> asking;
    if (raised) asking.emplace(unadmitted, conn->main().id(), vq::net::ExchangeWait::local);
    const PromptAnswer answer = co_await cell->wait();
    asking.reset();
    if (answer != PromptAnswer::approved) co_return AskResult::not_approved;
    // An Allow for another service grants this one nothing: it gets a prompt of its own, unless a
    // proof on the connection settled that prompt and admits this request as well.
    if (!same) {
      if ((conn_admit_bits(*state, conn->main()) & ~kAdmitClick) != 0) {
        co_return AskResult::approved;
      }
      continue;
    }
    // A request that waited on the prompt of another connection of the certificate is admitted
    // itself; the admission bits stay with the prompt's own connection.
    co_return AskResult::approved;
  }
}

void start_background_prompt(std::shared_ptr<AuthState> state,
                             std::shared_ptr<vq::net::PeerConn> conn, std::string svc,
                             std::string what) {
  const std::string cert = peer_cert_key(*conn);
  {
    std::lock_guard lock(state->prompts_by_peer_mutex);
    if (state->prompts_by_peer.contains(cert)) return;
    if (state->prompts_by_peer.size() >= kMaxPendingPrompts) return;
  }
  if (!has_listener(*state)) return;
  if (recently_refused(*state, cert)) return;
  auto ex = conn->main().get_executor();
  asio::co_spawn(
      ex,
      [state = std::move(state), conn = std::move(conn), svc = std::move(svc),
       what = std::move(what)]() -> asio::awaitable<void> {
        static_cast<void>(co_await ask_local_user(state, conn, svc, what));
      },
      vq::aio::LogFailure("询问本机用户", auth_prompt_log()));
}

bool answer_ask(const std::shared_ptr<AuthState>& state, std::uint64_t id, bool allow,
                std::string_view how) {
  std::shared_ptr<Prompt> prompt;
  {
    std::lock_guard lock(state->prompts_by_id_mutex);
    auto it = state->prompts_by_id.find(id);
    if (it == state->prompts_by_id.end()) return false;
    prompt = std::move(it->second);
    state->prompts_by_id.erase(it);
  }
  {
    std::lock_guard lock(state->prompts_by_peer_mutex);
    if (auto it = state->prompts_by_peer.find(prompt->cert);
        it != state->prompts_by_peer.end() && it->second == prompt) {
      state->prompts_by_peer.erase(it);
    }
  }
  if (!allow) {
    std::lock_guard lock(state->recent_refusals_mutex);
    state->recent_refusals[prompt->cert] = state->now();
  } else if (how != "password") {
    record_click(state, prompt->conn->main(), click_grant(prompt->svc, prompt->what), prompt->peer);
  }
  const char* word = allow ? "答应了" : (how == "timeout" ? "没人答" : "拒绝了");
  auth_prompt_log()->info("[{}] 请求 {}（{}）：{}", prompt->peer, id, prompt->svc, word);
  prompt->answer->set(allow ? PromptAnswer::approved : PromptAnswer::refused);
  state->events->send(ask_done_event(id, allow, how));
  return true;
}

void settle_prompts_for_conn(AuthState& state, const vq::net::Connection& conn) {
  const ConnKey ck = conn_key(conn);
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(state.prompts_by_id_mutex);
    for (const auto& [id, prompt] : state.prompts_by_id) {
      if (conn_key(prompt->conn->main()) == ck) ids.push_back(id);
    }
  }
  // A password settlement records no admission of its own, so the state need not be owned here.
  const std::shared_ptr<AuthState> unowned(std::shared_ptr<AuthState>(), &state);
  for (std::uint64_t id : ids) answer_ask(unowned, id, true, "password");
}

std::vector<nlohmann::json> pending_asks(const AuthState& state) {
  const AuthClock::time_point now = state.now();
  std::vector<nlohmann::json> out;
  std::lock_guard lock(const_cast<AuthState&>(state).prompts_by_id_mutex);
  for (const auto& [id, prompt] : state.prompts_by_id) {
    out.push_back(event_of(*prompt, prompt_secs(now - prompt->started)));
  }
  return out;
}

}  // namespace tolva
