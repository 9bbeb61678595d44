// GUI automation on this machine: one GuiOp (info, screenshot, click, move, type, key, scroll)
// carried out on a display, for peers and for the service's agent. All operations share one
// input connection, so successive steps on the same display do not reconnect to X each time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/core/agent_req.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/desktop/desktop_stats.hpp"
#include "vq-desktop/display_hold.hpp"
#include "vq-desktop/image.hpp"
#include "vq-desktop/injector.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_gui.hpp"
#include "vq-net/msg_gui_reply.hpp"
#include "vq-net/msg_input.hpp"
#include "vq-net/msg_req.hpp"

namespace tolva {

struct PeerRequest;
struct PasteState;

// What one operation gives back: the result object and, for a screenshot, the PNG.
struct GuiResult {
  nlohmann::json value;
  std::optional<std::vector<std::uint8_t>> png;
};

// 8-bit RGB, not interlaced; `pixels` holds `height` rows of 3 × `width` bytes.
vq::Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> pixels,
                                                 std::uint32_t width, std::uint32_t height);

// The `info` result for a display id: `current` marks the entry with that id. An empty list
// gives the one entry made from the looked-up display itself.
nlohmann::json gui_info(const std::vector<DisplayInfo>& displays, std::string_view display_id,
                        std::uint32_t width, std::uint32_t height);

// Cuts `region` (none: everything) out of a grabbed picture and encodes it. Fails with
// "截的范围是空的" when nothing is left.
vq::Result<GuiResult> gui_screenshot(const vq::desktop::RgbImage& picture,
                                     const std::optional<std::array<std::uint32_t, 4>>& region,
                                     std::uint32_t screen_width, std::uint32_t screen_height);

// The input events of click, move, key and scroll on a width × height display, and of type
// when it is typed as keys (a down and up per character). Other operations have none.
std::vector<vq::msg::InputEvent> gui_op_events(const vq::msg::GuiOp& op, std::uint32_t width,
                                               std::uint32_t height);

// How the shared input connection is opened; tests put a fake in. Empty: the X11 injector.
using GuiInputOpener =
    std::function<vq::Result<vq::desktop::InjectorPtr>(std::string_view display_id)>;

// The one input connection that the GUI operations of a run share, and the display it serves.
struct GuiInput {
  std::mutex mutex;
  std::string display;
  vq::desktop::InjectorPtr target;
  GuiInputOpener opener;
  // An idle connection kept from the first operation on: each operation opens and closes
  // several, and an X server left without clients resets and drops the next one.
  std::mutex hold_mutex;
  vq::desktop::DisplayHoldPtr hold;
};

// Injects the events as one batch through the shared input connection, reconnecting once and
// sending the whole batch again when an injection fails. Blocking.
vq::Result<void> inject_batch(GuiInput& input, std::string_view display_id,
                              const std::vector<vq::msg::InputEvent>& events);

// Runs one operation on the display that `display` names (empty: the primary one). Blocking:
// capture, encoding and injection wait on the window system. `runtime` is the executor of the
// runtime that paste typing enters; it is only used for pasted text.
// Paste runs take turns with the others sharing `paste`.
vq::Result<GuiResult> run_gui_op(GuiInput& input, std::string_view display,
                                 const vq::msg::GuiOp& op, boost::asio::any_io_executor runtime,
                                 std::shared_ptr<PasteState> paste);

// Replaces the opener and drops the open connection.
void set_gui_input_opener(GuiInput& input, GuiInputOpener opener);

// Writes the reply of one operation: `Resp` {true, result JSON} and for a screenshot the
// length-prefixed PNG, or `Resp` {false, error text}.
template <class Stream>
boost::asio::awaitable<vq::Result<void>> write_gui_outcome(Stream& stream,
                                                           const vq::Result<GuiResult>& outcome) {
  if (!outcome) co_return co_await vq::msg::write_gui_failure(stream, outcome.error());
  std::span<const std::uint8_t> png;
  if (outcome->png) png = *outcome->png;
  co_return co_await vq::msg::write_gui_result(stream, outcome->value, png,
                                               outcome->png.has_value());
}

// Runs a GUI operation on `pool` and answers it on `stream`, as the session agent does for
// the agent request `gui`. The stream stays open.
template <class Stream>
boost::asio::awaitable<vq::Result<void>> answer_agent_gui(
    Stream& stream, const agent_req::Gui& request, boost::asio::any_io_executor pool,
    boost::asio::any_io_executor runtime, GuiInput& input, std::shared_ptr<PasteState> paste) {
  auto job = [&request, runtime, &input, paste] {
    return run_gui_op(input, request.display, request.op, runtime, paste);
  };
  vq::Result<GuiResult> outcome = co_await run_blocking(pool, std::move(job));
  co_return co_await write_gui_outcome(stream, outcome);
}

// The peer service `gui`: runs the operation on the peer blocking pool and answers it.
boost::asio::awaitable<vq::Result<void>> serve_gui(PeerRequest& r, const vq::msg::req::Gui& gui);

}  // namespace tolva
