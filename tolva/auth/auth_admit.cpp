// Admission of peer requests, their approval prompts, and closing what a policy change refuses.
#include "tolva/auth/auth_admit.hpp"

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/auth/auth_web.hpp"
#include "tolva/auth/event_bus.hpp"
#include "tolva/auth/service_key.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/run/connlog.hpp"
#include "tolva/run/exports.hpp"
#include "vq-asio/log_failure.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> auth_admit_log() { return target_logger("tolva::auth"); }
std::shared_ptr<spdlog::logger> admit_daemon_log() { return target_logger("tolva::daemon"); }

std::string fmt_name(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, name);
  return out;
}

AdmitRefused refuse(std::string why, std::optional<std::string> auth = std::nullopt) {
  return AdmitRefused{std::move(why), std::move(auth)};
}

struct Closing {
  vq::net::Connection conn;
  std::string peer_id;
};

asio::awaitable<void> disconnect_after_feature_off(std::vector<Closing> list,
                                                   std::shared_ptr<AuthState> state) {
  for (Closing& c : list) {
    if (co_await is_same_account_device(state, c.peer_id)) continue;
    {
      std::lock_guard lock(state->admissions_mutex);
      state->admissions.erase(conn_key(c.conn));
    }
    auth_admit_log()->info("[{}] 关了允许别人用的功能：断开，要重新连", c.peer_id);
    c.conn.close(0, kReasonFeatureOff);
  }
}

vq::Error io_error(const std::error_code& ec, const fs::path& path) {
  return vq::Error::os(ec, ec.message()).context(path.string());
}

vq::Error not_a_directory(const fs::path& path) {
  return vq::Error::io(vq::IoKind::not_a_directory, path.string() + " 不是目录");
}

}  // namespace

// ---- admission ------------------------------------------------------------------------------

int decide_admission(const AuthPolicy& policy, std::string_view feature, std::uint8_t bits,
                     bool key, bool same_account, bool web) {
  bool s1 = same_account && !web;
  if (key) {
    if (!web) return 0;
    s1 = false;
  } else {
    if (s1 && (bits & (kAdmitOtp | kAdmitPassword)) != 0) return 0;
    if (!web && (bits & (kAdmitPassword | kAdmitKey)) != 0) return 0;
  }
  const bool fixed = policy.password.has_value();
  const bool any_password = fixed || policy.accept_otp;
  if (!any_password && !policy.accept_click) return 1;
  if (feature_enabled(policy, feature)) return bits != 0 ? 0 : 5;
  if (s1 && any_password) return 2;
  if (!web && fixed) return 3;
  return 4;
}

std::string request_what(const vq::msg::Req& request) {
  if (const auto* d = std::get_if<vq::msg::req::Desktop>(&request)) {
    return d->display.empty() ? "screen" : d->display;
  }
  if (const auto* a = std::get_if<vq::msg::req::Audio>(&request)) {
    // The system sound carries everything the host plays, far more than its microphone.
    if (a->op == "listen" && a->source == "system") return "audio:listen:system";
    return "audio:" + a->op;
  }
  if (const auto* p = std::get_if<vq::msg::req::Present>(&request)) return "present:" + p->what;
  return "";
}

std::string click_grant(std::string_view svc, std::string_view what) {
  std::string out(svc);
  if (prompt_label(svc, what) != service_label(svc)) {
    out += ':';
    out += what;
  }
  return out;
}

asio::awaitable<AdmissionOutcome> admit_peer(std::shared_ptr<AuthState> state,
                                             std::shared_ptr<vq::net::PeerConn> conn,
                                             const vq::msg::Req& request,
                                             vq::net::UnadmittedConns* unadmitted) {
  const std::string feature(service_key(request));
  if (feature == "auth") co_return Admitted{};
  if (!state) co_return AdmitNotReady{};
  const std::string what = request_what(request);
  const AuthPolicy policy = auth_policy(*state);
  const bool web = is_registered_conn(*state->claimed_names, *conn);
  bool same_account = false;
  if (!web) {
    if (conn_key_authorized(*state, *conn)) co_return Admitted{};
    same_account = co_await is_same_account_device(state, conn->peer().id);
  }
  const std::uint8_t bits = conn_admit_bits_for(*state, conn->main(), click_grant(feature, what));
  const int code = decide_admission(policy, feature, bits, false, same_account, web);
  // The host's name is read from the system only for a refusal: an admitted request costs no
  // file reads on the connection's thread.
  if (code == 0) co_return Admitted{};
  const std::string name = host_display_name(policy);
  const std::string label = service_label(feature);
  switch (code) {
    case 0:
      co_return Admitted{};
    case 1:
      // The interfaces offer to turn approval on; with none following, nothing is published.
      emit_event(state.get(), {{"ev", "refused"},
                               {"peer", conn->peer().id},
                               {"name", conn->peer().name},
                               {"svc", feature},
                               {"label", prompt_label(feature, what)}});
      co_return refuse(
          fmt_name("{} 只让拿着它的密钥的设备连（固定密码、临时密码、连接时允许都没开）", name));
    case 2:
      co_return refuse(fmt_name("{} 要密码（同一账号的设备输一次就记住，什么都能用）", name),
                       "password");
    case 3:
      co_return refuse(name + " 没给点允许、临时密码进来的开「" + label + "」，输固定密码能用",
                       "password");
    case 4:
      co_return refuse(name + " 没开「" + label + "」功能");
    default:
      break;
  }
  if (policy.password || policy.accept_otp) {
    if (policy.accept_click) {
      start_background_prompt(state, conn, feature, what);
      co_return refuse(fmt_name("{} 要密码，或者等那边点「允许」", name), "password_or_ask");
    }
    co_return refuse(fmt_name("{} 要密码", name), "password");
  }
  switch (co_await ask_local_user(state, conn, feature, what, unadmitted)) {
    case AskResult::approved:
      co_return Admitted{};
    case AskResult::recently_refused:
      co_return refuse(fmt_name("{} 刚拒绝过，稍后再试", name), "denied");
    case AskResult::no_listener:
      co_return refuse(fmt_name("{} 设成了每次问我，但没开界面，没人能答应", name), "denied");
    case AskResult::not_approved:
      break;
  }
  co_return refuse(fmt_name("{} 没答应", name), "denied");
}

// ---- policy changes -----------------------------------------------------------------------------

PolicyWithdrawal policy_withdrawal(const AuthPolicy& old_policy, const AuthPolicy& new_policy) {
  PolicyWithdrawal out;
  if (old_policy.password) {
    const PwHash& a = *old_policy.password;
    if (!new_policy.password || new_policy.password->iters != a.iters ||
        new_policy.password->salt != a.salt || new_policy.password->key != a.key) {
      out.bits |= kAdmitPassword;
    }
  }
  if (old_policy.accept_otp && !new_policy.accept_otp) out.bits |= kAdmitOtp;
  if (old_policy.accept_click && !new_policy.accept_click) out.bits |= kAdmitClick;
  for (const FeatureInfo& f : kFeatures) {
    if (feature_enabled(old_policy, f.name) && !feature_enabled(new_policy, f.name)) {
      out.feature_off = true;
      break;
    }
  }
  return out;
}

void apply_policy_change(const std::shared_ptr<AuthState>& state, AuthPolicy new_policy) {
  PolicyWithdrawal change;
  {
    std::unique_lock lock(state->policy_mutex);
    const AuthPolicy old_policy = state->policy;
    AuthPolicy& p = state->policy;
    p.accept_password = new_policy.accept_password;
    p.accept_otp = new_policy.accept_otp;
    p.accept_click = new_policy.accept_click;
    p.features = new_policy.features;
    p.password = new_policy.password;
    p.name = new_policy.name;
    change = policy_withdrawal(old_policy, p);
  }
  if (change.bits != 0) {
    std::vector<Closing> emptied;
    {
      std::lock_guard lock(state->admissions_mutex);
      for (auto it = state->admissions.begin(); it != state->admissions.end();) {
        it->second.bits &= static_cast<std::uint8_t>(~change.bits);
        if ((change.bits & kAdmitClick) != 0) it->second.clicked.clear();
        if (it->second.bits == 0) {
          emptied.push_back(Closing{it->second.conn, it->second.peer_id});
          it = state->admissions.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const Closing& c : emptied) {
      auth_admit_log()->info("[{}] 谁能连我改了：凭原来的办法进来的，断开，要重新连", c.peer_id);
      c.conn.close(0, kReasonWaysChanged);
    }
  }
  if (change.feature_off) {
    std::vector<Closing> losing;
    {
      std::lock_guard lock(state->admissions_mutex);
      for (const auto& [key, entry] : state->admissions) {
        const bool web = claimed_name(*state->claimed_names, entry.conn).has_value();
        if (web || !has_full_access(entry.bits))
          losing.push_back(Closing{entry.conn, entry.peer_id});
      }
    }
    if (!losing.empty()) {
      auto ex = losing.front().conn.get_executor();
      asio::co_spawn(ex, disconnect_after_feature_off(std::move(losing), state),
                     vq::aio::LogFailure("关了功能以后断开", auth_admit_log()));
    }
  }
}

// ---- remote file-system gate --------------------------------------------------------------------

bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

vq::Result<fs::path> canonical_directory(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return io_error(ec, path);
  const fs::file_status st = fs::symlink_status(canon, ec);
  if (ec) return io_error(ec, canon);
  if (!fs::is_directory(st)) return not_a_directory(canon);
  return canon;
}

vq::Result<std::shared_ptr<const vq::fs::DirFd>> open_root_dir(const fs::path& canon) {
  auto opened = vq::fs::open_dir_nofollow(canon.native());
  if (const int* e = std::get_if<int>(&opened)) {
    // Swapped for a link or a file since it was looked at.
    if (*e == ELOOP || *e == ENOTDIR) return not_a_directory(canon);
    return io_error(std::error_code(*e, std::system_category()), canon);
  }
  return std::get<0>(std::move(opened));
}

vq::Result<FsRoot> open_fs_root(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return io_error(ec, path);
  vq::Result<fs::path> canon = canonical_directory(path);
  if (!canon) return canon.error();
  vq::Result<std::shared_ptr<const vq::fs::DirFd>> dir = open_root_dir(*canon);
  if (!dir) return dir.error();
  return FsRoot{std::move(*canon), false, std::move(*dir)};
}

vq::Result<FsRoot> find_export(const std::vector<ExportCfg>& exports, const fs::path& path) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(path, ec);
  if (ec) return io_error(ec, path);
  std::optional<std::pair<fs::path, bool>> best;
  bool readonly_inside = false;
  for (const ExportCfg& e : exports) {
    const fs::path canon = fs::canonical(e.path, ec);
    if (ec) continue;
    if (path_within(wanted, canon)) {
      if (!best || canon.native().size() > best->first.native().size())
        best.emplace(canon, e.readonly);
    } else if (path_within(canon, wanted) && e.readonly) {
      readonly_inside = true;
    }
  }
  if (!best) {
    return vq::Error::io(vq::IoKind::permission_denied, wanted.string() + " 不在允许导出的目录里");
  }
  const fs::file_status st = fs::symlink_status(wanted, ec);
  if (ec) return io_error(ec, wanted);
  if (!fs::is_directory(st)) return not_a_directory(wanted);
  // The path that was checked, opened without following a link: one renamed into it since the
  // check is refused, not followed.
  vq::Result<std::shared_ptr<const vq::fs::DirFd>> dir = open_root_dir(wanted);
  if (!dir) return dir.error();
  return FsRoot{wanted, best->second || readonly_inside, std::move(*dir)};
}

std::vector<ExportCfg> export_list(const std::vector<ExportCfg>& configured) {
  std::vector<ExportCfg> out;
  for (const ExportCfg& e : configured)
    out.push_back(ExportCfg{expand_home(e.path).string(), e.readonly});
  if (out.empty()) out.push_back(ExportCfg{expand_home("~").string(), false});
  return out;
}

asio::awaitable<FsGate> fs_gate(std::shared_ptr<AuthState> state, std::shared_ptr<ConnLog> log,
                                std::shared_ptr<vq::net::PeerConn> conn, std::string path,
                                std::shared_ptr<const LiveExports> exports, SharedConfig config,
                                asio::any_io_executor pool) {
  const std::string& peer = conn->peer().id;
  if (state) {
    const bool web = is_registered_conn(*state->claimed_names, *conn);
    const bool key = !web && conn_key_authorized(*state, *conn);
    // A click that allowed files covers a mount of them; a click for anything else does not.
    const std::uint8_t bits = conn_admit_bits_for(*state, conn->main(), click_grant("file", ""));
    bool same_account = false;
    if (!key && !web && (bits & (kAdmitOtp | kAdmitPassword)) != 0) {
      same_account = co_await is_same_account_device(state, peer);
    }
    if (decide_admission(auth_policy(*state), "file", bits, key, same_account, web) == 0) {
      if (log)
        append_conn_event(*log, conn, ConnDir::incoming, "mount", true,
                          admitted_by(state.get(), *conn));
      // Off the daemon's strand: the path may lie in one of this daemon's own mounts, whose
      // callbacks need the strand.
      auto open_root = [p = expand_home(path)] { return open_fs_root(p); };
      vq::Result<FsRoot> root = co_await run_blocking(pool, std::move(open_root));
      if (!root) {
        admit_daemon_log()->warn("{} 要挂 {}：{}", peer, path, full_text(root.error()));
        co_return FsGate{std::nullopt, root.error()};
      }
      co_return FsGate{std::move(*root), std::nullopt};
    }
  }
  const vq::msg::Req request{vq::msg::req::Fs{path}};
  const AdmissionOutcome outcome = co_await admit_peer(state, conn, request);
  if (std::holds_alternative<Admitted>(outcome)) {
    if (log)
      append_conn_event(*log, conn, ConnDir::incoming, "mount", true,
                        admitted_by(state.get(), *conn));
    auto find_root = [list = export_list(exports->current(*config)), p = expand_home(path)] {
      return find_export(list, p);
    };
    vq::Result<FsRoot> root = co_await run_blocking(pool, std::move(find_root));
    if (!root) {
      admit_daemon_log()->warn("{} 要挂 {}：{}", peer, path, full_text(root.error()));
      co_return FsGate{std::nullopt, root.error()};
    }
    co_return FsGate{std::move(*root), std::nullopt};
  }
  const std::string own_name = state ? host_display_name(auth_policy(*state)) : "";
  admit_daemon_log()->warn("{} 没允许 {}（{}）挂目录", own_name, peer, conn->peer().name);
  if (log) append_conn_event(*log, conn, ConnDir::incoming, "mount", false);
  co_return FsGate{};
}

}  // namespace tolva
