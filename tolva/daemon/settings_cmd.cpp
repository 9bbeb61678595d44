// The settings command.
#include "tolva/daemon/settings_cmd.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_otp.hpp"
#include "tolva/auth/auth_policy.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/daemon/cfg_rewrite.hpp"
#include "tolva/daemon/daemon.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "tolva/daemon/exports.hpp"
#include "tolva/daemon/settings_set.hpp"
#include "vq-net/json_member.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/sock_tables.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

namespace {

using vq::member;

// `port` of tolva.json when it is a non-negative integer, else 0.
std::uint16_t stored_port(const nlohmann::json& config) {
  const nlohmann::json* port = member(config, "port");
  if (port == nullptr) return 0;
  if (port->is_number_unsigned()) return static_cast<std::uint16_t>(port->get<std::uint64_t>());
  if (port->is_number_integer() && port->get<std::int64_t>() >= 0) {
    return static_cast<std::uint16_t>(port->get<std::int64_t>());
  }
  return 0;
}

std::optional<nlohmann::json> stored_name(const nlohmann::json& config) {
  const nlohmann::json* name = member(config, "name");
  if (name == nullptr) return std::nullopt;
  return *name;
}

const char* auth_mode(const AuthPolicy& policy) {
  if (policy.password || policy.accept_otp) return policy.accept_click ? "both" : "password";
  return policy.accept_click ? "ask" : "allow";
}

nlohmann::json assistant_summary(const nlohmann::json& config) {
  nlohmann::json via = nullptr;
  nlohmann::json port = nullptr;
  bool has_token = false;
  if (const nlohmann::json* a = member(config, "assistant"); a != nullptr && a->is_object()) {
    if (const nlohmann::json* v = member(*a, "via")) via = *v;
    if (const nlohmann::json* p = member(*a, "port")) port = *p;
    const nlohmann::json* token = member(*a, "token");
    has_token =
        token != nullptr && token->is_string() && !token->get_ref<const std::string&>().empty();
  }
  return {{"via", std::move(via)}, {"port", std::move(port)}, {"has_token", has_token}};
}

struct NodeView {
  std::string running_name;
  std::string device_id;
  std::uint16_t local_port = 0;
};

NodeView view_node(const vq::net::Node* node) {
  NodeView out;
  if (node == nullptr) return out;
  const vq::net::NodeStatus status = node->status_snapshot();
  out.running_name = status.name;
  out.device_id = node->my_id().value_or("");
  out.local_port = local_port_of(status.local);
  return out;
}

nlohmann::json settings_reply(const AuthState& state, double term_keep_minutes,
                              const NodeView& node, bool export_asked, bool restart) {
  const std::filesystem::path& dir = state.dir;
  const nlohmann::json config = read_config_json(dir);
  const AuthPolicy policy = auth_policy(state);
  const std::optional<KeyPair> key = load_private_key(dir);

  nlohmann::json reply = nlohmann::json::object();
  reply["ok"] = true;
  reply["dir"] = dir.string();
  const nlohmann::json* name = member(config, "name");
  const bool has_name = name != nullptr && name->is_string();
  reply["name"] = has_name ? *name : nlohmann::json(nullptr);
  reply["running_name"] = node.running_name;
  reply["host"] = device_name();
  reply["auth"] = auth_mode(policy);
  reply["accept_password"] = policy.accept_otp;
  reply["accept_click"] = policy.accept_click;
  reply["accept_otp"] = policy.accept_otp;
  reply["password_set"] = policy.password.has_value();
  reply["key_set"] = key.has_value();
  reply["secret"] = key ? "key" : policy.password ? "password" : "none";
  reply["key_public"] = key ? nlohmann::json(key_pair_line(*key, node.running_name, node.device_id))
                            : nlohmann::json(nullptr);
  reply["key_private"] = nullptr;
  if (export_asked) {
    // Only in this reply: the private key is never logged or kept elsewhere.
    if (std::optional<std::string> text = export_device_key(dir)) reply["key_private"] = *text;
  }
  reply["otp"] = current_otp(state);
  reply["features"] = default_features(policy);
  reply["allow_ignored"] = parse_auth_settings(config).allow.size();
  const nlohmann::json* ui = member(config, "ui");
  reply["ui"] = ui != nullptr ? *ui : nlohmann::json::object();
  reply["assistant"] = assistant_summary(config);
  const nlohmann::json* server = member(config, "server");
  reply["server"] = server != nullptr ? *server : nlohmann::json(nullptr);
  reply["term_keep"] = term_keep_minutes;
  const nlohmann::json* exports = member(config, "exports");
  reply["exports"] = exports != nullptr ? *exports : nlohmann::json::array();
  reply["home"] = home_dir().string();
  reply["port"] = stored_port(config);
  reply["local_port"] = node.local_port;
  reply["restart"] =
      restart || (has_name && name->get_ref<const std::string&>() != node.running_name);
  return reply;
}

}  // namespace

std::uint16_t local_port_of(std::string_view local) {
  std::optional<vq::net::udp::endpoint> ep = vq::net::parse_socket_addr(local);
  return ep ? ep->port() : 0;
}

std::uint16_t node_local_port(const vq::net::Node& node) {
  return local_port_of(node.status_snapshot().local);
}

asio::awaitable<Result<nlohmann::json>> apply_settings(DaemonContext& ctx,
                                                       std::optional<nlohmann::json> set,
                                                       std::shared_ptr<vq::net::Node> node) {
  std::shared_ptr<AuthState> state = ctx.auth;
  if (!state) co_return Error::msg("后台还没起来");
  const std::filesystem::path dir = state->dir;

  const nlohmann::json* key_given = set ? member(*set, "key") : nullptr;
  const bool export_asked = key_given != nullptr && *key_given == "export";

  if (!set) {
    co_return settings_reply(*state, ctx.term_keep_minutes(), view_node(node.get()), export_asked,
                             false);
  }
  const nlohmann::json& s = *set;

  if (const nlohmann::json* otp = member(s, "otp"); otp != nullptr && *otp == "refresh") {
    refresh_otp(*state);
  }
  if (const nlohmann::json* auth = member(s, "auth")) {
    Result<std::string> mode = check_auth_setting(*auth);
    if (!mode) co_return mode.error();
  }
  if (member(s, "allow") != nullptr) co_return allow_setting_refused();

  PasswordChange password = KeepPassword{};
  if (const nlohmann::json* pw = member(s, "password")) {
    if (pw->is_string() && !pw->get_ref<const std::string&>().empty()) {
      Result<std::string> text = check_password_text(pw->get_ref<const std::string&>());
      if (!text) co_return text.error();
      Result<PwHash> hash = Error::msg("");
      try {
        hash = co_await make_password_hash(std::move(*text), *state->password_pool);
      } catch (const std::exception& e) {
        hash = Error::msg(std::string("密码没算出来：") + e.what());
      }
      if (!hash) co_return hash.error();
      password = std::move(*hash);
    } else {
      password = RemovePassword{};
    }
  }

  const NodeView running = view_node(node.get());

  if (key_given != nullptr) {
    Result<KeyRequest> request = parse_key_setting(*key_given);
    if (!request) co_return request.error();
    switch (request->action) {
      case KeyAction::gen:
        if (!load_private_key(dir)) {
          Result<std::string> made =
              generate_device_key(dir, running.running_name, running.device_id);
          if (!made) co_return made.error();
        }
        break;
      case KeyAction::clear: {
        Result<bool> removed = remove_device_key(dir);
        if (!removed) co_return removed.error();
        break;
      }
      case KeyAction::export_key:
        break;
      case KeyAction::import_key: {
        Result<std::string> imported =
            import_device_key(dir, request->import_text, running.running_name, running.device_id);
        if (!imported) co_return imported.error();
        break;
      }
    }
  }

  std::optional<std::uint16_t> port;
  if (const nlohmann::json* p = member(s, "port")) {
    Result<std::uint16_t> wanted = parse_port_setting(*p);
    if (!wanted) co_return wanted.error();
    if (*wanted != 0 && *wanted != running.local_port) {
      // Only a probe: the socket closes here and the node keeps its own until a restart.
      Result<vq::net::udp::socket> probe =
          vq::net::bind_udp_v6(co_await asio::this_coro::executor, *wanted);
      if (!probe) co_return port_busy(*wanted, probe.error());
    }
    port = *wanted;
  }

  std::optional<double> term_keep;
  if (const nlohmann::json* t = member(s, "term_keep")) {
    Result<double> minutes = parse_term_keep_setting(*t);
    if (!minutes) co_return minutes.error();
    term_keep = *minutes;
  }

  std::optional<std::vector<ExportCfg>> exports;
  if (const nlohmann::json* e = member(s, "exports")) {
    Result<void> shape = check_exports_shape(*e);
    if (!shape) co_return shape.error();
    Result<std::vector<ExportCfg>> list = parse_exports(*e);
    if (!list) co_return list.error();
    exports = std::move(*list);
  }

  const std::optional<nlohmann::json> old_name = stored_name(read_config_json(dir));
  const std::uint16_t old_port = stored_port(read_config_json(dir));

  Result<nlohmann::json> written =
      rewrite_settings_file(dir, s, password, port, term_keep, exports);
  if (!written) co_return written.error();

  if (term_keep) ctx.set_term_keep(*term_keep);
  if (exports && ctx.shared_exports != nullptr) ctx.shared_exports(*exports);
  const bool restart = stored_name(*written) != old_name || (port && *port != old_port);
  // After every rewrite, whatever was given: the file is the one source of the policy.
  AuthPolicy policy = parse_auth_settings(*written);
  if (ctx.policy_change != nullptr) {
    ctx.policy_change(state, std::move(policy));
  } else {
    set_auth_policy(*state, std::move(policy));
  }

  co_return settings_reply(*state, ctx.term_keep_minutes(), running, export_asked, restart);
}

}  // namespace tolva
