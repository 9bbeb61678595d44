// The MCP tools offered to AI agents: names, titles, descriptions, argument schemas and hints.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace tolva {

// The 18 tool descriptors in their fixed order, built afresh on every call.
std::vector<nlohmann::json> mcp_tool_catalogue();

}  // namespace tolva
