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
#include "tolva/daemon/settings_change.hpp"
#include "tolva/run/settings_set.hpp"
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

// `config`: tolva.json as this request read or rewrote it.
nlohmann::json settings_reply(const AuthState& state, const nlohmann::json& config,
                              double term_keep_minutes, const NodeView& node, bool export_asked,
                              bool restart) {
  const std::filesystem::path& dir = state.dir;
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
  std::shared_ptr<AuthState> state = ctx.peers.auth;
  if (!state) co_return Error::msg("后台还没起来");
  const std::filesystem::path dir = state->dir;

  if (!set) {
    co_return settings_reply(*state, read_config_json(dir), ctx.term_keep_minutes(),
                             view_node(node.get()), false, false);
  }
  const ParsedSettings parsed = parse_settings_change(*set);
  const SettingsChange& change = parsed.change;
  const bool export_asked = change.key && change.key->action == KeyAction::export_key;

  // What a refusal leaves done: everything taken before the refused member.
  if (change.refresh_otp) refresh_otp(*state);

  PasswordChange password = KeepPassword{};
  if (std::holds_alternative<RemovePassword>(change.password)) password = RemovePassword{};
  if (const NewPassword* typed = std::get_if<NewPassword>(&change.password)) {
    Result<PwHash> hash = Error::msg("");
    try {
      hash = co_await make_password_hash(typed->text, *state->password_pool);
    } catch (const std::exception& e) {
      hash = Error::msg(std::string("密码没算出来：") + e.what());
    }
    if (!hash) co_return hash.error();
    password = std::move(*hash);
  }

  const NodeView running = view_node(node.get());

  if (change.key) {
    switch (change.key->action) {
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
        Result<std::string> imported = import_device_key(dir, change.key->import_text,
                                                         running.running_name, running.device_id);
        if (!imported) co_return imported.error();
        break;
      }
    }
  }

  if (change.port && *change.port != 0 && *change.port != running.local_port) {
    // Only a probe: the socket closes here and the node keeps its own until a restart.
    Result<vq::net::udp::socket> probe =
        vq::net::bind_udp_v6(co_await asio::this_coro::executor, *change.port);
    if (!probe) co_return port_busy(*change.port, probe.error());
  }

  if (parsed.refused) co_return *parsed.refused;

  Result<RewrittenSettings> written = rewrite_settings_file(dir, change, password);
  if (!written) co_return written.error();

  if (change.term_keep) ctx.set_term_keep(*change.term_keep);
  if (change.exports) ctx.storage.exports->replace(*change.exports);
  const bool restart = stored_name(written->after) != stored_name(written->before) ||
                       (change.port && *change.port != stored_port(written->before));
  // After every rewrite, whatever was given: the file is the one source of the policy.
  AuthPolicy policy = parse_auth_settings(written->after);
  if (ctx.policy_change != nullptr) {
    ctx.policy_change(state, std::move(policy));
  } else {
    set_auth_policy(*state, std::move(policy));
  }

  co_return settings_reply(*state, written->after, ctx.term_keep_minutes(), running, export_asked,
                           restart);
}

}  // namespace tolva
