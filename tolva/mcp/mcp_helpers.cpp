// The MCP tool helpers: plain functions over JSON values, texts and byte buffers.
#include "tolva/mcp/mcp_helpers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <png.h>

#include "vq-net/text.hpp"

namespace tolva {

namespace {

using nlohmann::json;
using vq::Error;

constexpr std::size_t kResultLimit = 60000;
constexpr std::size_t kResultKeep = 30000;
constexpr std::uint64_t kDecodeLimit = 67108864;

bool boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::string_view trim_end_white(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && !boundary(s, start)) --start;
    char32_t cp = 0;
    std::size_t len = 0;
    if (!vq::decode_utf8(s, start, cp, len) || !vq::is_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::uint32_t round_clamped(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(r);
}

struct PngGuard {
  png_image* image;
  ~PngGuard() { png_image_free(image); }
};

std::string png_text(const png_image& image) {
  std::string text(image.message);
  return text.empty() ? "unknown libpng error" : text;
}

struct Weight {
  std::uint32_t index;
  float weight;
};

std::vector<std::vector<Weight>> weights(std::uint32_t src, std::uint32_t dst) {
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  std::vector<std::vector<Weight>> out(dst);
  for (std::uint32_t j = 0; j < dst; ++j) {
    const double lo = j * scale;
    const double hi = (j + 1) * scale;
    const auto first = static_cast<std::uint64_t>(std::max(0.0, std::floor(lo)));
    const auto last =
        std::min<std::uint64_t>(src, static_cast<std::uint64_t>(std::max(0.0, std::ceil(hi))));
    for (std::uint64_t i = first; i < last; ++i) {
      const double overlap =
          std::min(hi, static_cast<double>(i + 1)) - std::max(lo, static_cast<double>(i));
      if (overlap > 0) {
        out[j].push_back({static_cast<std::uint32_t>(i), static_cast<float>(overlap / scale)});
      }
    }
  }
  return out;
}

}  // namespace

vq::Result<std::unique_ptr<McpServerState>> McpServerState::make() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "vqs-mcp-XXXXXX").string();
  // mkdtemp makes it 0700: a name in the shared directory that nobody else can plant into.
  if (::mkdtemp(templ.data()) == nullptr) {
    return Error::os(errno, fmt::format("建临时目录 {}", templ));
  }
  return std::unique_ptr<McpServerState>(new McpServerState(templ));
}

McpServerState::~McpServerState() {
  std::error_code ec;
  std::filesystem::remove_all(temp_dir_, ec);
}

void McpServerState::set_transform(const std::string& key, ScreenshotTransform t) {
  std::lock_guard lock(mu_);
  transforms_[key] = t;
}

std::optional<ScreenshotTransform> McpServerState::transform(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = transforms_.find(key);
  if (it == transforms_.end()) return std::nullopt;
  return it->second;
}

std::string transform_key(std::string_view peer, std::optional<std::string_view> display) {
  return fmt::format("{}|{}", peer, display.value_or(""));
}

json rpc_result(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json rpc_error(const json& id, std::int64_t code, std::string message) {
  return json{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json tool_result(std::string text, bool is_error) {
  if (text.size() > kResultLimit) {
    std::size_t head = kResultKeep;
    while (!boundary(text, head)) --head;
    std::size_t tail = text.size() - kResultKeep;
    while (!boundary(text, tail)) ++tail;
    text = text.substr(0, head) + "\n... [" + std::to_string(tail - head) +
           " bytes omitted; redirect to a file on the peer and read it in parts if you need all "
           "of it] ...\n" +
           text.substr(tail);
  }
  return json{{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})},
              {"isError", is_error}};
}

json tool_error(std::string text) { return tool_result(std::move(text), true); }

std::string join_output(std::string_view first, std::string_view second) {
  first = trim_end_white(first);
  second = trim_end_white(second);
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  return fmt::format("{}\n{}", first, second);
}

std::optional<std::string> text_arg(const json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return std::nullopt;
}

vq::Result<std::string> required_text_arg(const json& args, std::string_view name) {
  std::optional<std::string> text = text_arg(args, name);
  if (!text || text->empty()) return Error::msg(fmt::format("missing argument: {}", name));
  return *text;
}

std::optional<double> num_arg(const json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const std::string text(vq::trim_white(it->get_ref<const std::string&>()));
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

vq::Result<std::string> parse_peer_arg(const json& args) {
  std::optional<std::string> text = text_arg(args, "peer");
  if (!text || text->empty()) return Error::msg("missing argument: peer");
  const std::string peer(vq::trim_white(*text));
  bool white = false;
  for (std::size_t i = 0; i < peer.size();) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (vq::decode_utf8(peer, i, cp, len) && vq::is_white_space(cp)) white = true;
    i += std::max<std::size_t>(len, 1);
  }
  if (peer.starts_with('-') || white) {
    return Error::msg(fmt::format("peer should be a tolva ID like 123456789 (or IP:port), got {}",
                                  vq::debug_quoted(peer)));
  }
  return peer;
}

ScreenPoint map_click_point(const McpServerState& state, std::string_view peer,
                            std::optional<std::string_view> display, double x, double y,
                            bool screen_pixels) {
  if (screen_pixels) return {round_clamped(x), round_clamped(y), ""};
  std::optional<ScreenshotTransform> t = state.transform(transform_key(peer, display));
  if (!t) {
    return {round_clamped(x), round_clamped(y),
            " (no screenshot of this display yet: taken as screen pixels)"};
  }
  if (*t == ScreenshotTransform{}) return {round_clamped(x), round_clamped(y), ""};
  return {round_clamped(x * t->scale_x + t->offset_x), round_clamped(y * t->scale_y + t->offset_y),
          fmt::format(" (screenshot pixel {}, {})", x, y)};
}

std::filesystem::path mcp_temp_path(McpServerState& state, std::string_view suffix) {
  return state.temp_dir() / fmt::format("vqs-mcp-{}-{}-{}", ::getpid(), state.next_temp(), suffix);
}

vq::Result<RgbImage> decode_screenshot_rgb(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  PngGuard guard{&image};
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return Error::msg(png_text(image)).context("screenshot is not a PNG");
  }
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  // 16-bit samples count as linear light to this reader: asked for 8 bits it would re-encode
  // them, so opaque ones are read as they are and their high byte kept. Everything else is read
  // as RGBA, not RGB: asked for RGB, libpng would blend the alpha onto black.
  const bool deep_opaque =
      (image.format & PNG_FORMAT_FLAG_LINEAR) != 0 && (image.format & PNG_FORMAT_FLAG_ALPHA) == 0;
  image.format = deep_opaque ? PNG_FORMAT_LINEAR_RGB : PNG_FORMAT_RGBA;
  const std::uint64_t size = pixels * (deep_opaque ? 6 : 4);
  if (size > kDecodeLimit) {
    return Error::msg(fmt::format("screenshot too large to decode: {}×{} ({} bytes, over {})",
                                  image.width, image.height, size, kDecodeLimit));
  }
  RgbImage out{image.width, image.height, {}};
  out.rgb.resize(pixels * 3);
  if (deep_opaque) {
    std::vector<png_uint_16> rgb16(pixels * 3);
    if (!png_image_finish_read(&image, nullptr, rgb16.data(), 0, nullptr)) {
      return Error::msg(png_text(image));
    }
    for (std::size_t i = 0; i < rgb16.size(); ++i) {
      out.rgb[i] = static_cast<std::uint8_t>(rgb16[i] >> 8);
    }
    return out;
  }
  std::vector<std::uint8_t> rgba(size);
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    return Error::msg(png_text(image));
  }
  for (std::size_t p = 0; p < pixels; ++p) {
    out.rgb[p * 3] = rgba[p * 4];
    out.rgb[p * 3 + 1] = rgba[p * 4 + 1];
    out.rgb[p * 3 + 2] = rgba[p * 4 + 2];
  }
  return out;
}

std::vector<std::uint8_t> resize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t src_w,
                                     std::uint32_t src_h, std::uint32_t dst_w,
                                     std::uint32_t dst_h) {
  const auto wx = weights(src_w, dst_w);
  const auto wy = weights(src_h, dst_h);
  std::vector<float> mid(std::size_t{dst_w} * src_h * 3, 0.0f);
  for (std::uint32_t y = 0; y < src_h; ++y) {
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      for (const Weight& w : wx[x]) {
        const std::size_t from = (std::size_t{y} * src_w + w.index) * 3;
        const std::size_t to = (std::size_t{y} * dst_w + x) * 3;
        for (int c = 0; c < 3; ++c) mid[to + c] += w.weight * static_cast<float>(rgb[from + c]);
      }
    }
  }
  std::vector<std::uint8_t> out(std::size_t{dst_w} * dst_h * 3);
  for (std::uint32_t y = 0; y < dst_h; ++y) {
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      float sum[3] = {0, 0, 0};
      for (const Weight& w : wy[y]) {
        const std::size_t from = (std::size_t{w.index} * dst_w + x) * 3;
        for (int c = 0; c < 3; ++c) sum[c] += w.weight * mid[from + c];
      }
      for (int c = 0; c < 3; ++c) {
        const float r = std::round(sum[c]);
        out[(std::size_t{y} * dst_w + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

}  // namespace tolva
