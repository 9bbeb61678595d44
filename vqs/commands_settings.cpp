// Commands that change this machine's settings through the daemon: the one-time and fixed
// passwords and the configuration command.
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <system_error>

#include "tolva/core/config.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/text.hpp"
#include "vqs/commands.hpp"

namespace vqs {

namespace {

constexpr std::string_view kRestartHint =
    "系统服务：sudo systemctl restart tolva；用户服务：systemctl --user restart tolva";

constexpr std::array<std::string_view, 12> kFeatures{"desktop", "call",   "file", "clip",
                                                     "shell",   "vpn",    "exit", "fwd",
                                                     "mount",   "serial", "usb",  "joy"};

std::string feature_names() {
  std::string out;
  for (std::size_t i = 0; i < kFeatures.size(); ++i) {
    if (i > 0) out += " ";
    out += kFeatures[i];
  }
  return out;
}

std::optional<std::string> word_at(const std::vector<std::string>& w, std::size_t i) {
  if (i < w.size()) return w[i];
  return std::nullopt;
}

}  // namespace

// ---- one-time and fixed passwords
// ----------------------------------------------------------------------

Task<CmdResult> cmd_otp(fs::path dir, Args args) {
  if (!args.empty()) {
    if (args[0] != "new") {
      co_return Error::msg("不认识「" + args[0] +
                           "」：vqs otp [new]（开关：vqs config otp on|off）");
    }
    nlohmann::json patch;
    patch["otp"] = "refresh";
    Result<nlohmann::json> refreshed = co_await settings_exchange(dir, std::move(patch));
    if (!refreshed) co_return refreshed.error();
  }
  Result<nlohmann::json> status = co_await status_exchange(dir);
  if (!status) co_return status.error();
  if (!json_true(*status, "accept_otp")) {
    co_return Error::msg(
        "一次性密码关着：vqs config otp on 打开；也可以设固定密码（vqs passwd）或者用密钥对（vqs "
        "key）");
  }
  std::string otp = json_str_or(*status, "otp", "");
  if (otp.empty()) co_return Error::msg("后台没给一次性密码（后台版本太老？）");
  std::cout << otp << "\n";
  co_return 0;
}

Result<void> check_password_length(std::string_view password) {
  if (!password.empty() && char_count(password) < 8) {
    return Error::msg("密码至少 8 位（别人知道设备 ID 就能来试）");
  }
  return {};
}

std::string format_passwd_done(bool cleared, const nlohmann::json& reply) {
  if (cleared) {
    bool key = json_true(reply, "key_set") || json_str(reply, "secret") == "key";
    return std::string("固定密码关了（") + (key ? "本机放着密钥" : "没放密钥") + "；临时密码" +
           (json_true(reply, "accept_otp") ? "开" : "关") + "）\n";
  }
  std::vector<std::string> on;
  if (const nlohmann::json* features = member(reply, "features");
      features && features->is_object()) {
    for (const auto& [name, value] : features->items()) {
      if (value.is_boolean() && value.get<bool>()) on.push_back(name);
    }
  }
  return "固定密码设好了：知道它的设备都能连、什么都能用，对方输一次就记住（功能开关只管点允许、"
         "临时密码进来的：现在开着 " +
         join(on, " ") + "）\n";
}

Task<CmdResult> cmd_passwd(fs::path dir, Args args) {
  std::string password;
  if (has(args, "--clear")) {
    password.clear();
  } else if (has(args, "--stdin")) {
    Result<std::string> line = read_stdin_line();
    if (!line) co_return line.error();
    password = strip_line_end(std::move(*line));
  } else {
    for (const auto& a : args) {
      if (a.size() <= 1 || !a.starts_with("--")) {
        co_return Error::msg(
            "别把密码写在命令行上（会留在 shell 历史、进程列表里）：交互输，或者 --stdin "
            "从标准输入给");
      }
    }
    if (isatty(STDIN_FILENO) != 1) {
      co_return Error::msg("不在终端里：用 vqs passwd --stdin，从标准输入给一行密码");
    }
    Result<std::string> first = read_console_password("新密码：");
    if (!first) co_return first.error();
    Result<std::string> second = read_console_password("再输一遍：");
    if (!second) co_return second.error();
    if (*first != *second) co_return Error::msg("两次输的不一样，没改");
    password = std::move(*first);
  }
  Result<void> long_enough = check_password_length(password);
  if (!long_enough) co_return long_enough.error();
  const bool cleared = password.empty();
  nlohmann::json patch;
  patch["password"] = std::move(password);
  Result<nlohmann::json> reply = co_await settings_exchange(dir, std::move(patch));
  if (!reply) co_return reply.error();
  std::cout << format_passwd_done(cleared, *reply);
  co_return 0;
}

// ---- configuration
// ------------------------------------------------------------------------------------

Result<bool> parse_on_off(const std::optional<std::string>& word) {
  if (word) {
    for (std::string_view on : {"on", "yes", "开", "true", "1"}) {
      if (*word == on) return true;
    }
    for (std::string_view off : {"off", "no", "关", "false", "0"}) {
      if (*word == off) return false;
    }
  }
  return Error::msg("要写 on 或 off");
}

Result<ConfigPlan> plan_config(const Args& args) {
  ConfigPlan plan;
  for (const auto& a : args) {
    if (a == "--json") {
      plan.json = true;
    } else {
      plan.words.push_back(a);
    }
  }
  const auto& w = plan.words;
  if (w.empty()) return plan;
  const std::string& sub = w[0];
  if (sub == "name") {
    std::string name = join(std::vector<std::string>(w.begin() + 1, w.end()), " ");
    if (Result<void> fit = tolva::check_device_name(name); !fit) return fit.error();
    plan.patch = nlohmann::json{{"name", std::move(name)}};
  } else if (sub == "ask" || sub == "otp") {
    Result<bool> on = parse_on_off(word_at(w, 1));
    if (!on) return on.error();
    plan.patch = nlohmann::json{{sub == "ask" ? "accept_click" : "accept_otp", *on}};
  } else if (sub == "port") {
    std::optional<std::uint64_t> port;
    if (auto text = word_at(w, 1)) port = parse_unsigned_opt(*text, 65535);
    if (!port) return Error::msg("口要是 0～65535 的数（0 = 随便挑）");
    plan.patch = nlohmann::json{{"port", *port}};
  } else if (sub == "term-keep") {
    std::optional<double> minutes;
    if (auto text = word_at(w, 1)) minutes = parse_float(*text);
    if (!minutes) return Error::msg("要写分钟数（0 = 一断就挂）");
    nlohmann::json value = std::isfinite(*minutes) ? nlohmann::json(*minutes) : nlohmann::json();
    plan.patch = nlohmann::json{{"term_keep", value}};
  } else if (sub == "feature") {
    auto name = word_at(w, 1);
    if (!name) return Error::msg("哪个功能？" + feature_names());
    bool known = false;
    for (auto f : kFeatures) known = known || *name == f;
    if (!known) return Error::msg("不认识功能「" + *name + "」：" + feature_names());
    Result<bool> on = parse_on_off(word_at(w, 2));
    if (!on) return on.error();
    plan.patch = nlohmann::json{{"features", nlohmann::json{{*name, *on}}}};
  } else if (sub == "export") {
    auto action = word_at(w, 1);
    if (!action || *action == "list") return plan;
    if (*action != "add" && *action != "rm") {
      return Error::msg("不认识「" + *action +
                        "」：vqs config export [add <目录> [ro] | rm <目录>]");
    }
    auto target = word_at(w, 2);
    if (!target) return Error::msg("要写目录：vqs config export " + *action + " <目录>");
    if (*target == "~" || target->starts_with("~/") || fs::path(*target).is_absolute()) {
      plan.export_dir = *target;
    } else {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) return vq::Error::os(ec, ec.message());
      plan.export_dir = lossy_utf8((cwd / *target).string());
    }
    plan.export_change = true;
  } else {
    return Error::msg(
        "不认识「" + sub +
        "」：vqs config [name <名字> | ask on|off | otp on|off | feature <功能> on|off | "
        "port <口> | term-keep <分钟> | export [add <目录> [ro] | rm <目录>]]（固定密码 "
        "vqs passwd、密钥对 vqs key）");
  }
  return plan;
}

Result<nlohmann::json> plan_export_change(const ConfigPlan& plan, const nlohmann::json& current) {
  nlohmann::json list = nlohmann::json::array();
  if (const nlohmann::json* exports = member(current, "exports"); exports && exports->is_array()) {
    for (const auto& e : *exports) {
      list.push_back(nlohmann::json{{"path", json_str_or(e, "path", "")},
                                    {"readonly", json_true(e, "readonly")}});
    }
  }
  const std::string& target = plan.export_dir;
  const bool add = plan.words.at(1) == "add";
  if (add && list.empty() && target != "~") {
    list.push_back(nlohmann::json{{"path", "~"}, {"readonly", false}});
  }
  nlohmann::json kept = nlohmann::json::array();
  for (auto& e : list) {
    if (e["path"] != target) kept.push_back(std::move(e));
  }
  if (add) {
    bool ro = plan.words.size() > 3 && plan.words[3] == "ro";
    kept.push_back(nlohmann::json{{"path", target}, {"readonly", ro}});
  } else if (kept.size() == list.size()) {
    return Error::msg("允许挂的目录里没有 " + target);
  }
  return nlohmann::json{{"exports", std::move(kept)}};
}

std::string format_config_change(const ConfigPlan& plan, const nlohmann::json& reply) {
  if (!plan.patch && !plan.export_change) return "";
  const bool restart = json_true(reply, "restart");
  const std::string& sub = plan.words.at(0);
  if ((sub == "name" || sub == "port") && restart) {
    return "改好了，设备名 / 固定口要重启后台才生效（" + std::string(kRestartHint) + "）\n";
  }
  std::string out = "改好了，马上生效\n";
  if (restart) {
    out += "（之前改的设备名 / 固定口还没生效，要重启后台：" + std::string(kRestartHint) + "）\n";
  }
  return out;
}

namespace {

std::string keep_minutes(const nlohmann::json& reply) {
  std::optional<double> v = json_number(reply, "term_keep");
  if (!v || std::isnan(*v)) return "";
  if (std::isfinite(*v) && std::trunc(*v) != *v) return shortest_float(*v);
  if (*v <= 0) return "0";
  if (*v >= 18446744073709551615.0)
    return std::to_string(std::numeric_limits<std::uint64_t>::max());
  return std::to_string(static_cast<std::uint64_t>(*v));
}

}  // namespace

std::string format_config_view(const nlohmann::json& r, std::string_view id) {
  std::string name = json_str_or(r, "name", json_str_or(r, "running_name", ""));
  std::string out = "本机 " + escape_controls(name) + "  ID " + std::string(id) + "  配置目录 " +
                    escape_controls(json_str_or(r, "dir", "")) + "\n";
  out += "谁能连我（四种，可以一起开）：\n";
  out += std::string("  连接时允许（这边点允许）：") +
         (json_true(r, "accept_click") ? "开" : "关") + "（没有图形界面、没人点的机器上别开）\n";
  out += std::string("  临时密码（用一次换一个）：") + (json_true(r, "accept_otp") ? "开" : "关") +
         (json_true(r, "accept_otp") ? "，现在是 " + json_str_or(r, "otp", "-") : "") + "\n";
  out += std::string("  固定密码：") +
         (json_true(r, "password_set")
              ? "开（知道它的都能连、什么都能用，对方输一次就记住；改：vqs passwd，关：vqs passwd "
                "--clear）"
              : "关（vqs passwd 设一个）") +
         "\n";
  bool key = json_true(r, "key_set") || json_str(r, "secret") == "key";
  out += std::string("  密钥对：") +
         (key ? "开（拿着同一把的设备互相连不用密码；vqs key 看公钥、vqs key export "
                "导出给自己别的设备，删：vqs key clear）"
              : "关（vqs key gen 生成，或者 vqs key import 导入自己别的设备的）") +
         "\n";
  if (std::uint64_t ignored = json_u64(r, "allow_ignored").value_or(0); ignored > 0) {
    out += "  tolva.json 里以前的授权名单 " + std::to_string(ignored) + " 项不再算了\n";
  }
  std::vector<std::string> on;
  std::vector<std::string> off;
  if (const nlohmann::json* features = member(r, "features"); features && features->is_object()) {
    for (const auto& [k, v] : features->items()) {
      if (v.is_boolean() && v.get<bool>()) {
        on.push_back(k);
      } else {
        off.push_back(k);
      }
    }
  }
  out += "  点允许、临时密码进来的能用：" + join(on, " ") + "；关着的：" + join(off, " ") +
         "（vqs config feature <功能> on|off 改）\n";
  out +=
      "  这些权限只对点允许和临时密码进来的有效；固定密码和密钥默认全部权限。"
      "（同一账号输过密码的设备也什么都能用）\n";
  if (auto home = json_str(r, "home")) {
    std::vector<std::string> labels;
    if (const nlohmann::json* exports = member(r, "exports"); exports && exports->is_array()) {
      for (const auto& e : *exports) {
        std::string path = json_str_or(e, "path", "");
        std::string label = path == "~" ? "家目录（" + *home + "）" : path;
        if (json_true(e, "readonly")) label += "（只读）";
        labels.push_back(label);
      }
    }
    std::string list = labels.empty() ? "家目录（" + *home + "）" : join(labels, "、");
    out +=
        "允许挂的目录：" + list +
        "（只开了 mount 的设备只能挂这些；能用 file 的设备能挂任何能列出来的目录。改：vqs config "
        "export add|rm <目录>）\n";
  }
  std::uint64_t port = json_u64(r, "port").value_or(0);
  out += "UDP 口：" + (port > 0 ? "固定 " + std::to_string(port) : std::string("随便挑")) +
         "（现在 " + std::to_string(json_u64(r, "local_port").value_or(0)) + "）  终端断开后留：" +
         keep_minutes(r) + " 分钟  服务器：" + json_str_or(r, "server", "-") + "\n";
  return out;
}

Task<CmdResult> cmd_config(fs::path dir, Args args) {
  Result<ConfigPlan> plan = plan_config(args);
  if (!plan) co_return plan.error();
  std::optional<nlohmann::json> patch = plan->patch;
  if (plan->export_change) {
    Result<nlohmann::json> current = co_await settings_exchange(dir, std::nullopt);
    if (!current) co_return current.error();
    Result<nlohmann::json> exports = plan_export_change(*plan, *current);
    if (!exports) co_return exports.error();
    patch = std::move(*exports);
  }
  Result<nlohmann::json> reply = co_await settings_exchange(dir, std::move(patch));
  if (!reply) co_return reply.error();
  if (plan->json) {
    std::cout << pretty(*reply) << "\n";
    co_return 0;
  }
  std::cerr << format_config_change(*plan, *reply);
  std::string id = "-";
  Result<CtlStream> conn = co_await local_connect(dir);
  if (conn) {
    tolva::IpcReq request = tolva::ipc::Status{};
    Result<std::optional<nlohmann::json>> status = co_await exchange_on(*conn, std::move(request));
    if (!status) co_return status.error();
    if (*status) {
      if (const nlohmann::json* server = member(**status, "server")) {
        id = json_str_or(*server, "id", "-");
      }
    }
  }
  std::cout << format_config_view(*reply, id);
  co_return 0;
}

}  // namespace vqs
