// The MCP tool catalogue: pure data, written once here for the server's tools/list.
#include "tolva/mcp/mcp_catalogue.hpp"

#include <string>
#include <utility>

namespace tolva {

namespace {

using nlohmann::json;

json typed(const char* type) { return json{{"type", type}}; }

json described(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}

json peer_arg() {
  return described("string",
                   "The peer's 9-digit tolva ID (from `devices` / `status`), or IP:port to dial "
                   "directly");
}

json display_arg() {
  return described("string", "Display index or name from `info` (default: the main display)");
}

struct Tool {
  const char* name;
  const char* title;
  const char* description;
  std::vector<std::pair<const char*, json>> args;
  std::vector<const char*> required;
  bool read_only;
};

json descriptor(const Tool& t) {
  json properties = json::object();
  for (const auto& [name, schema] : t.args) properties[name] = schema;
  json required = json::array();
  for (const char* name : t.required) required.push_back(name);
  return json{
      {"name", t.name},
      {"title", t.title},
      {"description", t.description},
      {"inputSchema", {{"type", "object"}, {"properties", properties}, {"required", required}}},
      {"annotations",
       {{"title", t.title}, {"readOnlyHint", t.read_only}, {"openWorldHint", true}}}};
}

}  // namespace

std::vector<json> mcp_tool_catalogue() {
  json button = typed("string");
  button["enum"] = json::array({"left", "right"});
  const std::vector<Tool> tools{
      {"status",
       "This machine",
       "This machine's name, tolva ID and server state, LAN peers, and every live connection with "
       "its path (direct / LAN / relay) and RTT.",
       {},
       {},
       true},
      {"devices",
       "My devices",
       "Machines logged in to the same tolva account as this one: name, ID, platform, online or "
       "not. Use it to find a machine's ID by name.",
       {},
       {},
       true},
      {"ping",
       "Ping",
       "Connect to a peer if needed and measure the round trip; says whether the path is direct, "
       "LAN or relayed.",
       {{"peer", peer_arg()}},
       {"peer"},
       true},
      {"shell",
       "Run command",
       "Run one shell command on the peer and return its output and exit code. Windows peers: "
       "PowerShell. macOS / Linux / Android: the login shell. Chain steps in one command (&&, "
       "pipes) instead of many calls. Output over ~60 KB is cut in the middle.",
       {{"peer", peer_arg()},
        {"command", typed("string")},
        {"timeout_sec", described("number",
                                  "Give up after this many seconds (default 300, max 3600). Use "
                                  "spawn for longer jobs.")}},
       {"peer", "command"},
       false},
      {"spawn",
       "Start background process",
       "Start a detached process on the peer that outlives the call (servers, long builds). "
       "Returns its pid and log file path; read the log later with shell.",
       {{"peer", peer_arg()}, {"command", typed("string")}},
       {"peer", "command"},
       false},
      {"ls",
       "List directory",
       "List a directory on the peer (default: home) as JSON entries: name, kind (file / dir), "
       "size, mtime.",
       {{"peer", peer_arg()}, {"path", typed("string")}},
       {"peer"},
       true},
      {"copy",
       "Copy files",
       "Copy a file or folder between this machine and the peer. Exactly one side is the peer's "
       "and starts with ':' \u2014 upload: from \"./a.zip\" to \":/home/u/a.zip\"; download: from "
       "\":C:\\\\logs\\\\x.log\" to \"./x.log\". Folders are copied recursively; big interrupted "
       "copies resume.",
       {{"peer", peer_arg()}, {"from", typed("string")}, {"to", typed("string")}},
       {"peer", "from", "to"},
       false},
      {"info",
       "Displays",
       "The peer's displays: index, size, position, which is the main one. On Android it also "
       "says whether remote touch (accessibility) is enabled.",
       {{"peer", peer_arg()}},
       {"peer"},
       true},
      {"screenshot",
       "Screenshot",
       "Take a screenshot of the peer's display and return the image (scaled so the long edge is "
       "at most 1280 px). Coordinates you read off this image can be passed straight to click / "
       "move.",
       {{"peer", peer_arg()},
        {"display", display_arg()},
        {"region", described("string",
                             "Optional x,y,w,h in screen pixels to capture just a part (sharper "
                             "for small text)")}},
       {"peer"},
       true},
      {"click",
       "Click",
       "Click at x,y on the peer's display. By default x,y are pixels of the latest screenshot of "
       "that display (mapped to the real screen); set screen_pixels to pass real screen pixels.",
       {{"peer", peer_arg()},
        {"x", typed("number")},
        {"y", typed("number")},
        {"button", button},
        {"double", typed("boolean")},
        {"display", display_arg()},
        {"screen_pixels", typed("boolean")}},
       {"peer", "x", "y"},
       false},
      {"move",
       "Move pointer",
       "Move the pointer to x,y (same coordinates as click), e.g. to hover a menu.",
       {{"peer", peer_arg()},
        {"x", typed("number")},
        {"y", typed("number")},
        {"display", display_arg()},
        {"screen_pixels", typed("boolean")}},
       {"peer", "x", "y"},
       false},
      {"scroll",
       "Scroll",
       "Scroll the wheel at the pointer: dy > 0 scrolls down, dx > 0 right, in notches.",
       {{"peer", peer_arg()}, {"dx", typed("number")}, {"dy", typed("number")}},
       {"peer", "dy"},
       false},
      {"type_text",
       "Type text",
       "Type text into the focused field on the peer (click the field first). Any Unicode, "
       "including Chinese.",
       {{"peer", peer_arg()}, {"text", typed("string")}},
       {"peer", "text"},
       false},
      {"key",
       "Press keys",
       "Press a key or chord on the peer: Return, Escape, Tab, Backspace, Up, F5, ctrl+c, cmd+s "
       "(macOS), alt+F4, win+r ... Android also takes back / home / recents.",
       {{"peer", peer_arg()}, {"keys", typed("string")}},
       {"peer", "keys"},
       false},
      {"clipboard_get",
       "Read clipboard",
       "Read the peer's clipboard: text, or an image (returned as an image).",
       {{"peer", peer_arg()}},
       {"peer"},
       true},
      {"clipboard_set",
       "Write clipboard",
       "Put text on the peer's clipboard.",
       {{"peer", peer_arg()}, {"text", typed("string")}},
       {"peer", "text"},
       false},
      {"forward",
       "Port forward",
       "Forward a local TCP port to a host:port reachable from the peer (like ssh -L), e.g. "
       "\"15432:db.internal:5432\" or \"8080:80\" (the peer itself). The forward keeps running in "
       "the tolva daemon until unforward. Without spec: list running forwards.",
       {{"peer", peer_arg()}, {"spec", described("string", "<local port>:[<host>:]<port>")}},
       {"peer"},
       false},
      {"unforward",
       "Stop port forward",
       "Stop a forward started with forward.",
       {{"peer", peer_arg()}, {"local_port", typed("number")}},
       {"peer", "local_port"},
       false},
  };
  std::vector<json> out;
  out.reserve(tools.size());
  for (const Tool& t : tools) out.push_back(descriptor(t));
  return out;
}

}  // namespace tolva
