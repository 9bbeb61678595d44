// The status report and the connection log: one control request each, printed as text or JSON.
#include <iostream>

#include "vqs/commands.hpp"

namespace vqs {

namespace {

const nlohmann::json& object_or_null(const nlohmann::json& v, std::string_view key) {
  static const nlohmann::json null_value;
  const nlohmann::json* m = member(v, key);
  return (m != nullptr && m->is_object()) ? *m : null_value;
}

const nlohmann::json* array_member(const nlohmann::json& v, std::string_view key) {
  const nlohmann::json* m = member(v, key);
  return (m != nullptr && m->is_array()) ? m : nullptr;
}

std::string path_line(const nlohmann::json& p) {
  std::string label = json_shown(p, "kind", "");
  if (auto overlay = json_str(p, "overlay")) label += "（" + *overlay + "）";
  if (json_true(p, "silent")) label += "·静";
  std::string rtt;
  if (auto ms = json_number(p, "rtt_ms")) rtt = shortest_float(*ms) + " ms";
  std::string stats;
  const nlohmann::json& s = object_or_null(p, "stats");
  if (auto sent = json_u64(s, "sent_packets")) {
    stats = "  丢 " + std::to_string(json_u64(s, "lost_packets").value_or(0)) + "/" +
            std::to_string(*sent) + " 包，拥塞 " +
            std::to_string(json_u64(s, "congestion_events").value_or(0)) + " 次，窗口 " +
            std::to_string(json_u64(s, "cwnd").value_or(0) / 1024) + " KB";
    if (auto bw = json_u64(s, "bw_kbps")) {
      stats += "，估 " + fixed1(static_cast<double>(*bw) / 1000.0) + " Mbit/s";
    }
  }
  return std::string("      ") + (json_true(p, "selected") ? "*" : " ") + " #" +
         json_shown(p, "id", "") + " " + pad_right(label, 6) + " " +
         pad_right(json_shown(p, "addr", ""), 28) + " " + rtt + stats + "\n";
}

std::string punch_line(const nlohmann::json& punch) {
  std::string last;
  if (auto s = json_u64(punch, "last_round_s")) last = "（上一轮 " + std::to_string(*s) + " 秒前）";
  std::vector<std::string> remotes;
  if (const nlohmann::json* list = array_member(punch, "remotes")) {
    for (const auto& r : *list) {
      remotes.push_back(json_shown(r, "addr", "") + " 发 " +
                        std::to_string(json_u64(r, "tx").value_or(0)) + " 收 " +
                        std::to_string(json_u64(r, "rx").value_or(0)));
    }
  }
  return "      打洞 " + std::to_string(json_u64(punch, "rounds").value_or(0)) + " 轮" + last +
         "：" + (remotes.empty() ? std::string("对方还没给地址") : join(remotes, "，")) + "\n";
}

}  // namespace

std::string format_status_report(const nlohmann::json& r) {
  const nlohmann::json& server = object_or_null(r, "server");
  std::string state;
  if (json_true(server, "connected")) {
    state = "已连";
  } else {
    std::string error = json_shown(server, "error", "");
    state = "没连上（" + (error.empty() ? std::string("连接中") : error) + "）";
  }
  std::string out = "本机 " + json_shown(r, "name", "") + "（" + json_shown(r, "local", "") +
                    "）  ID " + json_shown(server, "id", "-") + "  服务器 " + state + "  公网 " +
                    json_shown(server, "seen", "-") + "  版本 " +
                    json_shown(r, "app_version", "-") + "\n";
  if (const nlohmann::json* update = member(r, "update"); update && update->is_object()) {
    out += "  有新版本 " + json_shown(*update, "version", "") + "（本机 " +
           json_shown(r, "app_version", "") + "）：" + json_shown(*update, "url", "") + "\n";
  }
  if (const nlohmann::json* observed = array_member(r, "observed");
      observed && !observed->empty()) {
    std::vector<std::string> labels;
    for (const auto& o : *observed) {
      labels.push_back(json_shown(o, "observer", "") + " 看到 " + json_shown(o, "mapped", ""));
    }
    out += "  公网映射：" + join(labels, "、") +
           (json_true(r, "mapping_varies") ? "（不一样：这个口的映射随目的地变）" : "") + "\n";
  }
  if (auto bypass = json_str(r, "bypass")) {
    std::uint64_t fallbacks = json_u64(r, "bypass_fallbacks").value_or(0);
    out += "  去公网的包绕开代理软件的 TUN，从 " + *bypass + " 发" +
           (fallbacks > 0 ? "（带源地址发失败、退回进 TUN " + std::to_string(fallbacks) + " 次）"
                          : std::string()) +
           "\n";
  }
  if (const nlohmann::json* lan = array_member(r, "lan"); lan && !lan->empty()) {
    std::vector<std::string> labels;
    for (const auto& l : *lan) {
      labels.push_back(json_shown(l, "id", "") + "（" + json_shown(l, "name", "") + "）" +
                       json_shown(l, "addr", ""));
    }
    out += "  局域网里：" + join(labels, "、") + "\n";
  }
  if (const nlohmann::json* peers = array_member(r, "peers")) {
    for (const auto& p : *peers) {
      out += std::string("  ") + (json_true(p, "outgoing") ? "→" : "←") + " " +
             json_shown(p, "id", "") + "（" + json_shown(p, "name", "") + "）" +
             json_compact(p, "secs") + " 秒" +
             (json_true(p, "idle")
                  ? "，空闲（45 秒没有数据：备用的直连停了心跳，主路、中继 4 秒一次保活）"
                  : "") +
             "\n";
      if (const nlohmann::json* paths = array_member(p, "paths")) {
        for (const auto& path : *paths) out += path_line(path);
      }
      if (const nlohmann::json* punch = member(p, "punch"); punch && punch->is_object()) {
        out += punch_line(*punch);
      }
    }
  }
  return out;
}

Task<CmdResult> cmd_status(fs::path dir, bool json) {
  Result<nlohmann::json> reply = co_await status_exchange(dir);
  if (!reply) co_return reply.error();
  std::cout << (json ? pretty(*reply) + "\n" : format_status_report(*reply));
  co_return 0;
}

// ---- connection log
// -----------------------------------------------------------------------------------

std::uint64_t log_count(const Args& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto n = parse_unsigned_opt(args[i], UINT64_MAX)) return *n;
  }
  return 50;
}

std::string format_log_entry(const nlohmann::json& e) {
  std::vector<std::string> via;
  for (const std::string& v : json_texts(e, "via")) {
    if (v == "password") {
      via.emplace_back("固定密码");
    } else if (v == "click") {
      via.emplace_back("点了允许");
    } else if (v == "key") {
      via.emplace_back("密钥对");
    } else if (v == "otp") {
      via.emplace_back("临时密码");
    } else {
      via.push_back(escape_controls(v));
    }
  }
  std::string claimed = json_shown(e, "claimed", "");
  std::vector<std::string> denied = json_texts(e, "denied");
  std::uint64_t t = json_u64(e, "t").value_or(0);
  return format_month_time(static_cast<std::int64_t>(t)) + " " +
         (json_str(e, "dir") == "in" ? "←" : "→") + " " + json_shown(e, "id", "") + "（" +
         json_shown(e, "name", "") + "）" + (claimed.empty() ? "" : "自称 " + claimed + " ") +
         (via.empty() ? "" : "凭" + join(via, "、") + " ") + "用了 [" +
         escape_controls(join(json_texts(e, "svcs"), ",")) + "]" +
         (denied.empty() ? "" : " 被拒 [" + escape_controls(join(denied, ",")) + "]") + " " +
         std::to_string(json_u64(e, "secs").value_or(0)) + " 秒 " + json_shown(e, "path", "") +
         (json_true(e, "live") ? "（进行中）" : "") + "\n";
}

Task<CmdResult> cmd_log(fs::path dir, Args args) {
  tolva::ipc::ConnLog conn_log;
  conn_log.limit = log_count(args);
  tolva::IpcReq request = conn_log;
  Result<nlohmann::json> reply = co_await control_value(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!json_true(*reply, "ok")) co_return Error::msg(json_str_or(*reply, "why", "拿不到连接日志"));
  const nlohmann::json* entries = member(*reply, "entries");
  if (json_flag(args)) {
    std::cout << pretty(entries ? *entries : nlohmann::json()) << "\n";
    co_return 0;
  }
  if (entries && entries->is_array()) {
    for (const auto& e : *entries) std::cout << format_log_entry(e);
  }
  co_return 0;
}

}  // namespace vqs
