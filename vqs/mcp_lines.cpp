// The MCP server's reading of one input line and its answers that need no tool: pure functions
// over JSON texts.
#include <string>
#include <vector>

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

// The text of a number as the line wrote it, for ids of more digits than a double keeps: the
// id at the top, and the request id of a cancellation. A second pass over a line the one parse
// already took, without building anything.
class RawNumbers : public nlohmann::json_sax<json> {
 public:
  std::string id, request_id;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t& text) override {
    if (path_ == std::vector<std::string>{"id"}) id = text;
    if (path_ == std::vector<std::string>{"params", "requestId"}) request_id = text;
    return scalar();
  }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    open_.push_back(true);
    return true;
  }
  bool key(string_t& k) override {
    if (open_.size() <= 2) path_.resize(open_.size() - 1), path_.push_back(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open_.push_back(false);
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar() { return true; }
  bool close() {
    open_.pop_back();
    if (path_.size() > open_.size()) path_.resize(open_.size());
    return true;
  }
  std::vector<bool> open_;
  std::vector<std::string> path_;
};

bool integer_text(std::string_view t) {
  if (t.starts_with('-')) t.remove_prefix(1);
  return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
}

// An id as the client wrote it: an integer of more digits than a double keeps goes back digit
// for digit (see mcp_line_text); false for an id of no kind that MCP allows.
bool exact_id(json& id, const std::string& raw) {
  if (id.is_string() || id.is_number_integer()) return true;
  if (!id.is_number_float() || !integer_text(raw)) return false;
  id = json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()));
  return true;
}

json invalid_request(const json& id, const std::string& why) {
  return tolva::rpc_error(id, -32600, "invalid request: " + why);
}

json invalid_params(const json& id, const std::string& why) {
  return tolva::rpc_error(id, -32602, "invalid params: " + why);
}

// What tools/call's params must be before a tool runs: an object naming a tool of the catalogue,
// with arguments in an object whose texts are texts. Empty when they are.
std::string call_params_fault(const json& params) {
  if (!params.is_object()) return "params must be an object";
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return "name must be a text";
  const json* tool = nullptr;
  static const std::vector<json> catalogue = tolva::mcp_tool_catalogue();
  for (const json& t : catalogue) {
    if (t["name"] == *name) tool = &t;
  }
  if (tool == nullptr) return "unknown tool: " + name->get<std::string>();
  auto args = params.find("arguments");
  if (args == params.end() || args->is_null()) return "";
  if (!args->is_object()) return "arguments must be an object";
  const json& properties = (*tool)["inputSchema"]["properties"];
  for (const auto& [key, value] : args->items()) {
    auto schema = properties.find(key);
    if (schema == properties.end() || value.is_null()) continue;
    if ((*schema)["type"] == "string" && !value.is_string()) {
      return "argument " + key + " must be a text";
    }
  }
  return "";
}

}  // namespace

std::string mcp_line_text(const json& value) {
  auto dump = [](const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  };
  if (!value.is_object()) return dump(value);
  auto id = value.find("id");
  if (id == value.end() || !id->is_binary()) return dump(value);
  json copy = value;
  copy["id"] = nullptr;
  std::string text = dump(copy);
  // Keys come sorted and only "error", whose texts are escaped, stands before "id".
  const std::size_t at = text.find("\"id\":null");
  if (at == std::string::npos) return text;
  const auto& digits = id->get_binary();
  text.replace(at + 5, 4, std::string(digits.begin(), digits.end()));
  return text;
}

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
  json& message = *parsed;
  out.kind = McpLine::Kind::reply;
  if (message.is_array()) {
    out.reply =
        invalid_request(nullptr, message.empty() ? "an empty batch" : "batches are not supported");
    return out;
  }
  if (!message.is_object()) {
    out.reply = invalid_request(nullptr, "a message is an object");
    return out;
  }
  RawNumbers raw;
  if (line.find('.') != std::string_view::npos || line.find_first_of("eE") != line.npos) {
    json::sax_parse(line, &raw);
  }
  auto id = message.find("id");
  auto method = message.find("method");
  const json params = message.contains("params") ? message["params"] : json(nullptr);
  if (id == message.end()) {
    // A notification is never answered, also when it is not one that is understood.
    out.kind = McpLine::Kind::nothing;
    if (method != message.end() && *method == "notifications/cancelled" && params.is_object()) {
      if (auto r = params.find("requestId"); r != params.end()) {
        json request = *r;
        if (exact_id(request, raw.request_id)) {
          out.kind = McpLine::Kind::cancel;
          out.key = request.is_binary() ? raw.request_id : request.dump();
        }
      }
    }
    return out;
  }
  // A response of the client to a request of ours: there are none, and nothing is answered.
  if (method == message.end() && (message.contains("result") || message.contains("error"))) {
    out.kind = McpLine::Kind::nothing;
    return out;
  }
  json echo = *id;
  if (!exact_id(echo, raw.id)) {
    out.reply = invalid_request(nullptr, "id must be a text or an integer");
    return out;
  }
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    out.reply = invalid_request(echo, "jsonrpc must be \"2.0\"");
    return out;
  }
  if (method == message.end() || !method->is_string()) {
    out.reply = invalid_request(echo, "method must be a text");
    return out;
  }
  if (!params.is_null() && !params.is_object() && !params.is_array()) {
    out.reply = invalid_request(echo, "params must be an object");
    return out;
  }
  const std::string name = method->get<std::string>();
  if (name == "ping") {
    out.reply = tolva::rpc_result(echo, json::object());
  } else if (name == "initialize") {
    out.reply = tolva::rpc_result(echo, mcp_initialize_result(params));
  } else if (name == "tools/list") {
    out.reply = tolva::rpc_result(echo, json{{"tools", tolva::mcp_tool_catalogue()}});
  } else if (name == "tools/call") {
    if (std::string fault = call_params_fault(params); !fault.empty()) {
      out.reply = invalid_params(echo, fault);
      return out;
    }
    out.kind = McpLine::Kind::call;
    out.key = echo.is_binary() ? raw.id : echo.dump();
    out.id = std::move(echo);
    out.params = params;
  } else {
    out.reply = tolva::rpc_error(echo, -32601, "method not found: " + name);
  }
  return out;
}

}  // namespace vqs
