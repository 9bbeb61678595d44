// The MCP server's reading of one input line and its answers that need no tool: pure functions
// over JSON texts.
#include <string>

#include "tolva/mcp/mcp_catalogue.hpp"
#include "tolva/mcp/mcp_helpers.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/text.hpp"
#include "vqs/mcp.hpp"

namespace vqs {

namespace {

using nlohmann::json;

constexpr std::string_view kInstructions =
    "tolva connects you to the user's other machines (Windows, macOS, Linux, Android, ESP32 "
    "boards) by their 9-digit tolva ID, peer to peer and end-to-end encrypted. Find IDs with "
    "`devices` (machines on the user's account) or `status` (this machine and its live "
    "connections); ask the user if the machine you need is not there.\n"
    "- Prefer `shell` for anything a command can do: it returns output and exit code like ssh. "
    "Windows peers run PowerShell; macOS / Linux peers run the user's login shell. Use `spawn` "
    "for servers and long jobs, `copy` / `ls` for files.\n"
    "- GUI work: `screenshot` -> read the image -> `click` / `type_text` / `key` / `scroll` with "
    "pixel coordinates taken from that screenshot (they are mapped back to the real screen "
    "automatically) -> `screenshot` again to verify. Never click blind.\n"
    "- Permissions come from the peer. If a call is refused or the peer wants a password, tell "
    "the user what to allow on that machine, or ask them to run `vqs <ID> auth` in a terminal "
    "once. Never guess passwords and never type the user's secrets into remote fields.\n"
    "- Ask the user before destructive or irreversible actions on a remote machine (deleting, "
    "overwriting, restarting services, sending messages).";

}  // namespace

json mcp_initialize_result(const json& params) {
  std::string version = "2025-06-18";
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      const std::string& asked = it->get_ref<const std::string&>();
      if (asked == "2025-06-18" || asked == "2025-03-26" || asked == "2024-11-05") version = asked;
    }
  }
  return json{
      {"protocolVersion", version},
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", "tolva"}, {"title", "tolva remote control"}, {"version", "1.0.28"}}},
      {"instructions", kInstructions}};
}

McpLine mcp_read_line(std::string_view line) {
  McpLine out;
  line = vq::trim_white(line);
  if (line.empty()) return out;
  vq::Result<json> parsed = vq::parse_json(line);
  if (!parsed) {
    // The parser's own description, without the library's tag in front.
    std::string why = parsed.error().text();
    if (why.starts_with('[')) {
      if (const std::size_t close = why.find("] "); close != std::string::npos) {
        why.erase(0, close + 2);
      }
    }
    out.kind = McpLine::Kind::reply;
    out.reply = tolva::rpc_error(nullptr, -32700, "parse error: " + why);
    return out;
  }
  const json& message = *parsed;
  if (!message.is_object()) return out;
  std::string method;
  if (auto it = message.find("method"); it != message.end() && it->is_string()) {
    method = it->get<std::string>();
  }
  json params = nullptr;
  if (auto it = message.find("params"); it != message.end()) params = *it;
  auto id = message.find("id");
  if (id == message.end()) {
    if (method == "notifications/cancelled" && params.is_object()) {
      if (auto r = params.find("requestId"); r != params.end()) {
        out.kind = McpLine::Kind::cancel;
        out.key = r->dump();
      }
    }
    return out;
  }
  if (method.empty()) return out;
  out.kind = McpLine::Kind::reply;
  if (method == "ping") {
    out.reply = tolva::rpc_result(*id, json::object());
  } else if (method == "initialize") {
    out.reply = tolva::rpc_result(*id, mcp_initialize_result(params));
  } else if (method == "tools/list") {
    out.reply = tolva::rpc_result(*id, json{{"tools", tolva::mcp_tool_catalogue()}});
  } else if (method == "tools/call") {
    out.kind = McpLine::Kind::call;
    out.id = *id;
    out.key = id->dump();
    out.params = std::move(params);
  } else {
    out.reply = tolva::rpc_error(*id, -32601, "method not found: " + method);
  }
  return out;
}

std::string mcp_line_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace vqs
