// GUI operations carried out on this machine's displays.
#include "tolva/desktop/desk_gui.hpp"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <png.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/desktop/app_gui.hpp"
#include "tolva/desktop/desk_ctl.hpp"
#include "tolva/desktop/desk_text.hpp"
#include "tolva/desktop/desktop_displays.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-desktop/displays.hpp"
#include "vq-desktop/screen_capture.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace ie = vq::msg::input_event;
namespace gui_op = vq::msg::gui_op;
using vq::Error;
using vq::Result;
using vq::msg::InputEvent;

namespace {

std::shared_ptr<spdlog::logger> desk_gui_log() { return target_logger("tolva::gui"); }

Result<vq::desktop::InjectorPtr> open_target(GuiInput& slot, std::string_view display) {
  if (slot.opener) return slot.opener(display);
  return vq::desktop::open_injector(display);
}

// Keeps the run's idle connection open, again after the server restarted. Without an X server
// there is nothing to hold, and the operation reports that itself.
void keep_display(GuiInput& slot) {
  std::lock_guard lock(slot.hold_mutex);
  if (slot.hold && slot.hold->alive()) return;
  slot.hold.reset();
  if (Result<vq::desktop::DisplayHoldPtr> held = vq::desktop::hold_display()) {
    slot.hold = std::move(*held);
  }
}

// With the slot locked: makes it serve `display`, dropping a connection to another one.
Result<void> serve_display(GuiInput& slot, std::string_view display) {
  if (slot.target && slot.display == display) return {};
  slot.target.reset();
  Result<vq::desktop::InjectorPtr> opened = open_target(slot, display);
  if (!opened) return opened.error();
  slot.target = std::move(*opened);
  slot.display = std::string(display);
  return {};
}

Result<void> inject_all(vq::desktop::Injector& target, const std::vector<InputEvent>& events) {
  for (const InputEvent& event : events) {
    if (Result<void> done = target.inject(event); !done) return done;
  }
  return {};
}

InputEvent key_event(std::string code, std::string key, bool down) {
  return ie::Key{std::move(code), std::move(key), down, std::nullopt};
}

// Length of the UTF-8 sequence that starts with `lead`; stray bytes count as one.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::vector<InputEvent> typing_events(std::string_view text) {
  std::vector<InputEvent> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n =
        std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string ch(text.substr(i, n));
    i += n;
    std::string code;
    std::string key = ch;
    if (ch == "\t") {
      code = key = "Tab";
    } else if (ch == "\n") {
      code = key = "Enter";
    } else if (ch == " ") {
      code = "Space";
    }
    out.push_back(key_event(code, key, true));
    out.push_back(key_event(std::move(code), std::move(key), false));
  }
  return out;
}

std::vector<InputEvent> chord_events(std::string_view combo) {
  const vq::msg::Chord chord = vq::msg::parse_chord(combo);
  std::vector<InputEvent> out;
  // Modifiers go by their code alone, so the key value never picks another layout's key.
  for (const auto& m : chord.modifiers) out.push_back(key_event(m.code, "", true));
  if (chord.key) {
    out.push_back(key_event(chord.key->code, chord.key->key, true));
    out.push_back(key_event(chord.key->code, chord.key->key, false));
  }
  for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it) {
    out.push_back(key_event(it->code, "", false));
  }
  return out;
}

// The centre of the pixel, as a fraction of the display; not clamped.
ie::Move pixel_move(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  return ie::Move{(static_cast<float>(x) + 0.5f) / static_cast<float>(width),
                  (static_cast<float>(y) + 0.5f) / static_cast<float>(height)};
}

// Whether the text holds a character at or above U+00A0, one that paste typing takes over.
bool has_char_from_a0(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xC3) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
      return true;
    }
  }
  return false;
}

Result<GuiResult> run_type(GuiInput& slot, std::string_view display_id, const gui_op::Type& op,
                           asio::any_io_executor runtime, std::shared_ptr<PasteState> paste) {
  {
    std::unique_lock lock(slot.mutex);
    if (Result<void> ready = serve_display(slot, display_id); !ready) return ready.error();
    if (paste_typing_test_mode() && has_char_from_a0(op.text)) {
      // The whole run holds the slot, so no other operation's input lands in the middle.
      if (Result<void> pasted =
              paste_typing_blocking(std::move(paste), runtime, op.text, *slot.target);
          !pasted) {
        return pasted.error();
      }
      return GuiResult{vq::msg::type_result(op.text, true), std::nullopt};
    }
  }
  if (Result<void> typed = inject_batch(slot, display_id, typing_events(op.text)); !typed) {
    return typed.error();
  }
  return GuiResult{vq::msg::type_result(op.text, false), std::nullopt};
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> pixels,
                                             std::uint32_t width, std::uint32_t height) {
  if (pixels.size() < std::size_t{width} * height * 3) {
    return Error::msg(fmt::format("PNG 的像素不够：{}×{} 要 {} 字节，只有 {}", width, height,
                                  std::size_t{width} * height * 3, pixels.size()));
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Error::msg("PNG 编码器建不了");
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return Error::msg("PNG 编码失败");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* buf = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        buf->insert(buf->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screens are mostly flat areas: fast compression already shrinks them well.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < height; ++row) {
    png_write_row(png, const_cast<png_bytep>(pixels.data() + std::size_t{row} * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

nlohmann::json gui_info(const std::vector<DisplayInfo>& displays, std::string_view display_id,
                        std::uint32_t width, std::uint32_t height) {
  if (displays.empty()) return vq::msg::info_result_fallback(display_id, width, height);
  std::vector<vq::msg::DisplayEntry> entries;
  entries.reserve(displays.size());
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DisplayInfo& d = displays[i];
    entries.push_back(vq::msg::DisplayEntry{.all = d.all,
                                            .current = d.id == display_id,
                                            .height = d.height,
                                            .id = d.id,
                                            .index = static_cast<std::uint32_t>(i),
                                            .name = d.name,
                                            .primary = d.primary,
                                            .width = d.width,
                                            .x = d.x,
                                            .y = d.y});
  }
  return vq::msg::info_result(entries);
}

Result<GuiResult> gui_screenshot(const vq::desktop::RgbImage& picture,
                                 const std::optional<std::array<std::uint32_t, 4>>& region,
                                 std::uint32_t screen_width, std::uint32_t screen_height) {
  Result<vq::msg::CaptureRect> rect = vq::msg::clip_region(region, picture.width, picture.height);
  if (!rect) return rect.error();
  std::vector<std::uint8_t> cropped(std::size_t{rect->width} * rect->height * 3);
  const std::size_t stride = std::size_t{picture.width} * 3;
  const std::size_t row_bytes = std::size_t{rect->width} * 3;
  if (picture.data.size() < stride * picture.height) {
    return Error::msg(fmt::format("截图只有 {} 字节，不是 {}×{}", picture.data.size(),
                                  picture.width, picture.height));
  }
  for (std::uint32_t row = 0; row < rect->height; ++row) {
    const std::uint8_t* from =
        picture.data.data() + (std::size_t{rect->y} + row) * stride + std::size_t{rect->x} * 3;
    std::copy(from, from + row_bytes,
              cropped.begin() + static_cast<std::ptrdiff_t>(row * row_bytes));
  }
  Result<std::vector<std::uint8_t>> png = encode_png(cropped, rect->width, rect->height);
  if (!png) return png.error();
  return GuiResult{vq::msg::screenshot_result(*rect, screen_width, screen_height), std::move(*png)};
}

std::vector<InputEvent> gui_op_events(const vq::msg::GuiOp& op, std::uint32_t width,
                                      std::uint32_t height) {
  std::vector<InputEvent> out;
  if (const auto* click = std::get_if<gui_op::Click>(&op)) {
    out.push_back(pixel_move(click->x, click->y, width, height));
    for (int i = 0; i < (click->double_click ? 2 : 1); ++i) {
      out.push_back(ie::Button{click->button, true});
      out.push_back(ie::Button{click->button, false});
    }
  } else if (const auto* move = std::get_if<gui_op::Move>(&op)) {
    out.push_back(pixel_move(move->x, move->y, width, height));
  } else if (const auto* scroll = std::get_if<gui_op::Scroll>(&op)) {
    out.push_back(ie::Wheel{scroll->dx, scroll->dy});
  } else if (const auto* key = std::get_if<gui_op::Key>(&op)) {
    out = chord_events(key->combo);
  } else if (const auto* type = std::get_if<gui_op::Type>(&op)) {
    out = typing_events(type->text);
  }
  return out;
}

void set_gui_input_opener(GuiInput& slot, GuiInputOpener opener) {
  std::lock_guard lock(slot.mutex);
  slot.opener = std::move(opener);
  slot.target.reset();
  slot.display.clear();
}

Result<void> inject_batch(GuiInput& slot, std::string_view display_id,
                          const std::vector<InputEvent>& events) {
  std::lock_guard lock(slot.mutex);
  if (Result<void> ready = serve_display(slot, display_id); !ready) return ready;
  Result<void> first = inject_all(*slot.target, events);
  if (first) return first;
  desk_gui_log()->warn("注入失败，重连 X 再试：{}", first.error().text());
  slot.target.reset();
  if (Result<void> ready = serve_display(slot, display_id); !ready) return ready;
  return inject_all(*slot.target, events);
}

Result<GuiResult> run_gui_op(GuiInput& input, std::string_view display, const vq::msg::GuiOp& op,
                             asio::any_io_executor runtime, std::shared_ptr<PasteState> paste) {
  keep_display(input);
  Result<std::string> id = resolve_display(display);
  if (!id) return id.error();
  Result<vq::desktop::Monitor> monitor = vq::desktop::find_display(*id);
  if (!monitor) return monitor.error();
  const std::uint32_t width = extent(monitor->left, monitor->right);
  const std::uint32_t height = extent(monitor->top, monitor->bottom);

  if (std::holds_alternative<gui_op::Info>(op)) {
    return GuiResult{gui_info(list_displays(), *id, width, height), std::nullopt};
  }
  if (const auto* shot = std::get_if<gui_op::Screenshot>(&op)) {
    Result<vq::desktop::RgbImage> picture = vq::desktop::grab_screenshot(*id);
    if (!picture) return picture.error();
    return gui_screenshot(*picture, shot->region, width, height);
  }
  if (const auto* type = std::get_if<gui_op::Type>(&op)) {
    return run_type(input, *id, *type, std::move(runtime), std::move(paste));
  }
  if (Result<void> done = inject_batch(input, *id, gui_op_events(op, width, height)); !done) {
    return done.error();
  }
  return GuiResult{nlohmann::json::object(), std::nullopt};
}

namespace {

// An app took over the screen: it carries the operation out and learns who asked.
asio::awaitable<Result<GuiResult>> gui_by_app(PeerRequest& r, const vq::msg::req::Gui& gui) {
  const vq::msg::PeerInfo& peer = r.conn->peer();
  const std::string who = fmt::format("{}（{}）", peer.name, vq::net::short_label(peer.id));
  Result<AppAnswer> answer =
      co_await app_gui_op(r.ctx.desk.app_link, peer_blocking_pool(r.ctx), gui.display, gui.op, who);
  if (!answer) co_return answer.error();
  co_return GuiResult{std::move(answer->value), std::move(answer->payload)};
}

asio::awaitable<Result<GuiResult>> gui_on_desktop(PeerRequest& r, const vq::msg::req::Gui& gui) {
  asio::any_io_executor runtime = co_await asio::this_coro::executor;
  auto job = [&gui, runtime, input = r.ctx.desk.gui_input, paste = r.ctx.desk.paste] {
    return run_gui_op(*input, gui.display, gui.op, runtime, paste);
  };
  co_return co_await run_blocking(peer_blocking_pool(r.ctx), std::move(job));
}

asio::awaitable<Result<void>> answer_gui(vq::net::Stream& stream,
                                         const Result<GuiResult>& outcome) {
  Result<void> written = co_await write_gui_outcome(stream, outcome);
  if (!written) co_return written;
  co_await finish_and_wait(stream, std::chrono::seconds(10));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> serve_gui(PeerRequest& r, const vq::msg::req::Gui& gui) {
  if (r.ctx.desk.app_link) {
    const Result<GuiResult> outcome = co_await gui_by_app(r, gui);
    co_return co_await answer_gui(r.stream, outcome);
  }
  const Result<GuiResult> outcome = co_await gui_on_desktop(r, gui);
  co_return co_await answer_gui(r.stream, outcome);
}

}  // namespace tolva
