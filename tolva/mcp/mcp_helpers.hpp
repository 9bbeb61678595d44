// What every MCP tool handler shares: JSON-RPC envelopes, text results with long output cut,
// argument readers, the screenshot-to-screen mapping of the server, temporary file names and
// the screenshot's decoding and scaling.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"

namespace tolva {

// A screen point is offset + scale × image point, per axis.
struct ScreenshotTransform {
  double offset_x = 0;
  double offset_y = 0;
  double scale_x = 1;
  double scale_y = 1;
  bool operator==(const ScreenshotTransform&) const = default;
};

// One per MCP server; its tool calls share it from any thread.
class McpServerState {
 public:
  // Makes the server's private temporary directory (0700).
  static vq::Result<std::unique_ptr<McpServerState>> make();
  // Removes the directory with whatever was written into it.
  ~McpServerState();
  McpServerState(const McpServerState&) = delete;
  McpServerState& operator=(const McpServerState&) = delete;

  // Key: peer, '|', display (empty when none).
  void set_transform(const std::string& key, ScreenshotTransform t);
  std::optional<ScreenshotTransform> transform(const std::string& key) const;
  const std::filesystem::path& temp_dir() const { return temp_dir_; }
  std::uint64_t next_temp() { return temp_counter_.fetch_add(1); }

 private:
  explicit McpServerState(std::filesystem::path dir) : temp_dir_(std::move(dir)) {}
  mutable std::mutex mu_;
  std::map<std::string, ScreenshotTransform> transforms_;
  std::atomic<std::uint64_t> temp_counter_{0};
  std::filesystem::path temp_dir_;
};

std::string transform_key(std::string_view peer, std::optional<std::string_view> display);

nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result);
nlohmann::json rpc_error(const nlohmann::json& id, std::int64_t code, std::string message);
// Text above 60,000 bytes keeps its first and last 30,000 (at character boundaries) and says
// how much was left out.
nlohmann::json tool_result(std::string text, bool is_error);
nlohmann::json tool_error(std::string text);
std::string join_output(std::string_view first, std::string_view second);

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view name);
vq::Result<std::string> required_text_arg(const nlohmann::json& args, std::string_view name);
std::optional<double> num_arg(const nlohmann::json& args, std::string_view name);
vq::Result<std::string> parse_peer_arg(const nlohmann::json& args);

struct ScreenPoint {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string note;  // appended to the tool's reply
};
ScreenPoint map_click_point(const McpServerState& state, std::string_view peer,
                            std::optional<std::string_view> display, double x, double y,
                            bool screen_pixels);

// "vqs-mcp-{pid}-{n}-{suffix}" in the server's private directory; no file is made (the writer
// creates it with O_EXCL | O_NOFOLLOW).
std::filesystem::path mcp_temp_path(McpServerState& state, std::string_view suffix);

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, no padding
};
// 8-bit RGB of a PNG; alpha is dropped, never blended. Images above 64 MiB decoded are refused
// from their header.
vq::Result<RgbImage> decode_screenshot_rgb(std::span<const std::uint8_t> png);
// Area-average scaling; sizes of at least 1.
std::vector<std::uint8_t> resize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t src_w,
                                     std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h);

}  // namespace tolva
