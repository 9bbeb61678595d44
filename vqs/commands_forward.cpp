// Port forward commands: start one forward in the daemon, list the running ones.
#include <iostream>

#include "vqs/commands.hpp"

namespace vqs {

Result<tolva::ipc::Forward> parse_forward_spec(std::string_view peer, std::string_view spec,
                                               bool keep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = spec.find(':', start);
    pieces.emplace_back(spec.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::string local;
  std::string host = "127.0.0.1";
  std::string port_text;
  if (pieces.size() == 3) {
    local = pieces[0];
    host = pieces[1];
    port_text = pieces[2];
  } else if (pieces.size() == 2) {
    local = pieces[0];
    port_text = pieces[1];
  } else {
    return Error::msg("forward 要 <本地口>:[主机:]<口>，实际是 " + std::string(spec));
  }
  Result<std::uint64_t> port = parse_unsigned(port_text, 65535);
  if (!port) return port.error();
  tolva::ipc::Forward forward;
  forward.peer = std::string(peer);
  forward.listen = "127.0.0.1:" + local;
  forward.host = host;
  forward.port = static_cast<std::uint16_t>(*port);
  forward.keep = keep;
  return forward;
}

std::string format_forward_started(const tolva::ipc::Forward& f) {
  std::string head =
      "转发 " + f.listen + " → " + f.peer + " 的 " + f.host + ":" + std::to_string(f.port);
  if (!f.keep) return head + "（在后台，tolva 停了才停；要重启后还在加 --keep）\n";
  std::string local = f.listen.substr(f.listen.rfind(':') + 1);
  return head + "（在后台，记进了 tolva.json：tolva 重启后自动建好；vqs " + f.peer + " unforward " +
         local + " 才停）\n";
}

std::string format_forwards(const nlohmann::json& reply) {
  if (!reply.is_array() || reply.empty()) return "没有在跑的转发\n";
  std::string out;
  for (const auto& e : reply) {
    out += json_shown(e, "listen", "") + " → " + json_shown(e, "peer", "") + " 的 " +
           json_shown(e, "host", "") + ":" + json_compact(e, "port") + "\n";
    // The daemon's log is not where the user looks when connections to the port are reset.
    if (std::optional<std::string> why = json_str(e, "error")) {
      const auto at = static_cast<std::int64_t>(json_u64(e, "error_at").value_or(0));
      out += "  上次连进来的没转过去（" + format_month_time(at) + "）：" + escape_controls(*why) +
             "\n";
    }
  }
  return out;
}

Task<CmdResult> cmd_forward(fs::path dir, std::string peer, std::string spec, bool keep) {
  Result<tolva::ipc::Forward> forward = parse_forward_spec(peer, spec, keep);
  if (!forward) co_return forward.error();
  tolva::ipc::Forward asked = *forward;
  tolva::IpcReq request = std::move(*forward);
  Result<nlohmann::json> reply = co_await control_value(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!json_true(*reply, "ok")) co_return Error::msg(json_str_or(*reply, "why", ""));
  // The daemon names the port it bound, which differs from the one asked for port 0.
  if (std::string bound = json_str_or(*reply, "listen", ""); !bound.empty()) asked.listen = bound;
  std::cout << format_forward_started(asked);
  co_return 0;
}

Task<CmdResult> cmd_forwards(fs::path dir) {
  tolva::IpcReq request = tolva::ipc::Forwards{};
  Result<nlohmann::json> reply = co_await control_value(dir, std::move(request));
  if (!reply) co_return reply.error();
  std::cout << format_forwards(*reply);
  co_return 0;
}

}  // namespace vqs
