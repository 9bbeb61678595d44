// Fuzzes what an MCP client writes to `vqs mcp`: any line read as a JSON-RPC message, and every
// answer it gets written out again as one line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "vq-net/text.hpp"
#include "vqs/mcp.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The server ends on a line that is not UTF-8 before it reads it.
  if (!vq::valid_utf8(line)) return 0;
  vqs::McpLine read = vqs::mcp_read_line(line);
  switch (read.kind) {
    case vqs::McpLine::Kind::reply: {
      const std::string text = vqs::mcp_line_text(read.reply);
      check(!text.empty() && text.back() == '\n');
      check(text.find('\n') == text.size() - 1);
      break;
    }
    case vqs::McpLine::Kind::call:
    case vqs::McpLine::Kind::cancel:
      check(!read.key.empty());
      break;
    case vqs::McpLine::Kind::nothing:
      break;
  }
  return 0;
}
