// `vqs mcp`: the Model Context Protocol over standard input and output. Every tool call runs
// this program again as a child with an ordinary command line of the client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/mcp/mcp_helpers.hpp"
#include "vqs/control.hpp"

namespace vqs {

// One per server, shared by its tool calls.
struct ToolContext {
  std::string program;
  std::vector<std::string> base_args;  // before every child's own arguments
  // Screenshot mappings, the temporary-name counter and the private temporary directory.
  std::unique_ptr<tolva::McpServerState> state;
};

struct ChildOutput {
  std::string out;  // invalid UTF-8 replaced
  std::string err;
  std::int32_t exit_code = -1;  // -1 when a signal ended it
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Standard input from the null device, both outputs captured, killed when the wait is given
// up: at the limit, or when the call's task is cancelled.
Task<Result<ChildOutput>> run_child(const ToolContext& ctx, std::vector<std::string> args,
                                    EnvPairs env, std::uint32_t limit_secs);

// What a tool call runs, read from its arguments before any child starts.
enum class ToolKind : std::uint8_t { text, shell, clipboard, screenshot, pointer };
struct ToolPlan {
  ToolKind kind = ToolKind::text;
  std::vector<std::string> args;
  EnvPairs env;
  std::uint32_t limit = 60;
  std::optional<std::filesystem::path> temp;  // clipboard and screenshot
  // screenshot and pointer tools
  std::string peer;
  std::optional<std::string> display;
  std::optional<std::string> region;  // as given
  double origin_x = 0;
  double origin_y = 0;
  std::string tool;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string note;
};
Result<ToolPlan> plan_tool(const std::string& name, const nlohmann::json& args, ToolContext& ctx);

// The long edge brought down to 1280, each side at least 1; unchanged when it is not longer.
std::pair<std::uint32_t, std::uint32_t> shrink_size(std::uint32_t w, std::uint32_t h);

// Runs one tool; failures become a tool error in the caller.
Task<Result<nlohmann::json>> mcp_call_tool(std::string name, nlohmann::json args,
                                           std::shared_ptr<ToolContext> ctx);

nlohmann::json mcp_initialize_result(const nlohmann::json& params);

// What one line of input asks of the server.
struct McpLine {
  enum class Kind : std::uint8_t { nothing, reply, call, cancel } kind = Kind::nothing;
  nlohmann::json reply;   // reply
  nlohmann::json id;      // call
  nlohmann::json params;  // call
  std::string key;        // call, cancel: the id as compact JSON
};
McpLine mcp_read_line(std::string_view line);

// A response line: compact, keys sorted, one line feed. An id held as its digits (an integer of
// more digits than a double keeps) is written digit for digit.
std::string mcp_line_text(const nlohmann::json& value);

Task<CmdResult> mcp_serve_stdio(std::string program, std::vector<std::string> base_args);

}  // namespace vqs
