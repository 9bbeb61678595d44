// The MCP server: JSON-RPC lines in, one task per tool call, each tool a child vqs command, and
// one writer putting the responses out in the order they were queued.
#include "vqs/mcp.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/authkeys.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/child_process.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_clip.hpp"
#include "vqs/shell.hpp"

namespace vqs {

namespace {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using nlohmann::json;

// The longest edge, in pixels, that a screenshot keeps before run_screenshot_tool scales it down;
// shrink_size leaves an edge of exactly 1280 alone.
constexpr std::uint32_t kShotEdge = 1280;

// True just for a JSON true: a missing name, the text "true", the number 1 and arguments that are
// not an object all read as false.
bool is_true(const json& args, std::string_view name) {
  if (!args.is_object()) return false;
  auto it = args.find(name);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// An empty text counts as not given, so a client that fills in "" for an optional argument gets
// the default and no empty word lands on the child's command line.
std::optional<std::string> optional_text(const json& args, std::string_view name) {
  std::optional<std::string> t = tolva::text_arg(args, name);
  if (t && t->empty()) return std::nullopt;
  return t;
}

Result<double> required_number(const json& args, std::string_view name) {
  std::optional<double> v = tolva::num_arg(args, name);
  if (!v) return Error::msg(fmt::format("missing argument: {}", name));
  return *v;
}

std::uint32_t shell_limit(std::optional<double> timeout) {
  const double t = timeout.value_or(300);
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here and never reaches the cast below.
  if (!(t >= 1)) return 1;
  if (t > 3600) return 3600;
  return static_cast<std::uint32_t>(t);
}

// The port as decimal digits with the fraction cut off: 8080.9 gives "8080", while negative
// numbers, zero and NaN give "0". No port range is checked here.
std::string port_text(double v) {
  if (!(v > 0)) return "0";
  // The literal rounds to 2^64 as a double, one more than the largest 64-bit value, so whatever
  // passes this line fits the cast below; converting a larger double would be undefined.
  if (v >= 18446744073709551615.0) return std::to_string(UINT64_MAX);
  return std::to_string(static_cast<std::uint64_t>(v));
}

std::vector<std::string> with_display(std::vector<std::string> args,
                                      const std::optional<std::string>& display) {
  if (display) {
    args.emplace_back("-d");
    args.push_back(*display);
  }
  return args;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// Checks that the region is four comma-separated numbers and returns the first two, the corner
// that clicks are later offset by. "10, 20, 300, 200" gives (10, 20); "10,20,300" fails on the
// count.
Result<std::pair<double, double>> region_origin(std::string_view region) {
  std::vector<double> parts;
  std::size_t start = 0;
  // The comparison includes the end of the text, so what follows the last comma is examined even
  // when it is empty. "1,2,3,4," is therefore refused rather than read as four numbers.
  while (start <= region.size()) {
    std::size_t end = region.find(',', start);
    if (end == std::string_view::npos) end = region.size();
    std::optional<double> v = parse_float(vq::trim_white(region.substr(start, end - start)));
    if (!v) return Error::msg("region should be x,y,w,h");
    parts.push_back(*v);
    start = end + 1;
  }
  if (parts.size() != 4) return Error::msg("region should be x,y,w,h");
  return std::pair{parts[0], parts[1]};
}

// Hands over a child's temporary file and deletes it whether or not the read worked. An absent or
// unreadable file gives nullopt, but an empty one gives an empty vector, which callers treat as
// present.
std::optional<std::vector<std::uint8_t>> read_and_remove(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (f) {
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
    if (!f.bad()) bytes = std::move(data);
  }
  // The non-throwing overload is used because the file is often not there, for example when the
  // clipboard held no picture.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return bytes;
}

json text_item(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

json image_item(std::span<const std::uint8_t> bytes, std::string_view mime) {
  return json{{"type", "image"}, {"data", tolva::base64_encode(bytes)}, {"mimeType", mime}};
}

std::string trimmed(std::string_view text) { return std::string(vq::trim_white(text)); }

// The runner for tools without special output. An error of run_child goes up as an error, whereas
// a child that ran and failed becomes a normal result carrying the error flag and its own output.
Task<Result<json>> run_text_tool(const ToolContext& ctx, const ToolPlan& plan) {
  Result<ChildOutput> out = co_await run_child(ctx, plan.args, plan.env, plan.limit);
  if (!out) co_return out.error();
  std::string text = tolva::join_output(out->out, out->err);
  // Many commands print nothing on success, so blank output is replaced by a word: exit code 0
  // gives "ok", 3 gives "failed (exit code 3)".
  if (vq::trim_white(text).empty()) {
    text = out->exit_code != 0 ? fmt::format("failed (exit code {})", out->exit_code) : "ok";
  }
  co_return tolva::tool_result(std::move(text), out->exit_code != 0);
}

// A command that fails on the peer is not a tool error here: its output comes back with "[exit
// code N]" appended and the flag off, so the model can judge it. The flag is set just when the
// client itself failed.
Task<Result<json>> run_shell_tool(const ToolContext& ctx, const ToolPlan& plan) {
  Result<ChildOutput> out = co_await run_child(ctx, plan.args, plan.env, plan.limit);
  if (!out) co_return out.error();
  bool client_failed = false;
  // 255 alone is ambiguous, since the remote command may exit with it too. The client's own
  // failure is told apart by a line of the error output that begins with the client's prefix, so
  // each line start is tested.
  if (out->exit_code == 255) {
    std::size_t start = 0;
    while (start <= out->err.size()) {
      if (std::string_view(out->err).substr(start).starts_with("vqs：")) client_failed = true;
      const std::size_t nl = out->err.find('\n', start);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  std::string joined = tolva::join_output(out->out, out->err);
  if (client_failed) co_return tolva::tool_result(std::move(joined), true);
  co_return tolva::tool_result(
      fmt::format("{}\n[exit code {}]", tolva::join_output(joined, ""), out->exit_code), false);
}

// The child writes a picture to plan.temp, which plan_tool names through VQS_CLIP_OUT, and prints
// text to its output. The file's presence is what tells the two apart, so it is looked for first
// and wins over the exit code.
Task<Result<json>> run_clipboard_tool(const ToolContext& ctx, const ToolPlan& plan) {
  Result<ChildOutput> out = co_await run_child(ctx, plan.args, plan.env, plan.limit);
  if (!out) co_return out.error();
  if (std::optional<std::vector<std::uint8_t>> png = read_and_remove(*plan.temp)) {
    co_return json{{"content", json::array({image_item(*png, "image/png"),
                                            text_item("The peer's clipboard holds an image.")})}};
  }
  // No picture was written: either there is text to return, or the child failed and its messages
  // are the answer. Success with no output at all falls through to the empty clipboard below.
  if (out->exit_code != 0 || !out->out.empty()) {
    co_return tolva::tool_result(tolva::join_output(out->out, out->err), out->exit_code != 0);
  }
  co_return tolva::tool_result(tolva::join_output("(clipboard is empty)", out->err), false);
}

// Besides returning the picture, this records in the shared state how its pixels map to the
// screen, which plan_pointer uses for later clicks on the same peer and display. The scale stored
// must therefore belong to the very picture the client receives.
Task<Result<json>> run_screenshot_tool(ToolContext& ctx, const ToolPlan& plan) {
  Result<ChildOutput> out = co_await run_child(ctx, plan.args, plan.env, plan.limit);
  if (!out) co_return out.error();
  // Read before the exit code is looked at, so that a partial file left by a failed child is
  // removed as well.
  std::optional<std::vector<std::uint8_t>> bytes = read_and_remove(*plan.temp);
  if (out->exit_code != 0) {
    co_return tolva::tool_result(tolva::join_output(out->out, out->err), true);
  }
  if (!bytes) {
    const int err = errno;
    co_return Error::os(err, std::system_category().message(err)).context("read screenshot");
  }
  // The same peer and display must be given to a later click for it to find this mapping; a
  // screenshot of another display is kept under its own key.
  const std::string key = tolva::transform_key(plan.peer, plan.display);
  // FF D8 FF opens a JPEG. Such a picture is passed on as it came, neither decoded nor shrunk, so
  // its scale is 1 and the region's origin is the only offset. The caption is what the child
  // printed.
  if (bytes->size() >= 3 && (*bytes)[0] == 0xFF && (*bytes)[1] == 0xD8 && (*bytes)[2] == 0xFF) {
    ctx.state->set_transform(key, {plan.origin_x, plan.origin_y, 1, 1});
    co_return json{
        {"content", json::array({image_item(*bytes, "image/jpeg"), text_item(trimmed(out->out))})}};
  }
  Result<tolva::RgbImage> image = tolva::decode_screenshot_rgb(*bytes);
  if (!image) co_return Error::msg(image.error().message());
  const std::uint32_t w = image->width;
  const std::uint32_t h = image->height;
  const auto [nw, nh] = shrink_size(w, h);
  std::vector<std::uint8_t> picture;
  const bool shrunk = nw != w || nh != h;
  if (shrunk) {
    std::vector<std::uint8_t> rgb = tolva::resize_rgb(image->rgb, w, h, nw, nh);
    // The resizer works with three bytes a pixel and the encoder wants four. Filling with 255
    // first makes every pixel opaque, so the loop copies just the colours: pixel 2 goes from bytes
    // 6-8 to bytes 8-10, and byte 11 stays 255.
    std::vector<std::uint8_t> rgba(std::size_t{nw} * nh * 4, 255);
    for (std::size_t p = 0; p < std::size_t{nw} * nh; ++p) {
      rgba[p * 4] = rgb[p * 3];
      rgba[p * 4 + 1] = rgb[p * 3 + 1];
      rgba[p * 4 + 2] = rgb[p * 3 + 2];
    }
    Result<std::vector<std::uint8_t>> png = vq::msg::encode_png_rgba(nw, nh, rgba);
    if (!png) co_return png.error();
    picture = std::move(*png);
  } else {
    // A picture that needs no scaling goes out byte for byte; the decoding above then served to
    // learn its size.
    picture = std::move(*bytes);
  }
  // Each axis gets its own factor from the rounded sizes, since rounding makes them differ
  // slightly: 1366x768 becomes 1280x720, with factors 1.0672 and 1.0667. Stored only after the
  // encoding has succeeded, so a failure above leaves the earlier mapping in place.
  ctx.state->set_transform(key, {plan.origin_x, plan.origin_y, static_cast<double>(w) / nw,
                                 static_cast<double>(h) / nh});
  const std::string what =
      plan.region ? fmt::format("region {} of the screen", *plan.region) : "screen";
  // The caption tells the model which coordinates to pass. It has to agree with the mapping just
  // stored: scaled, merely offset by a region, or the same as the screen.
  std::string note;
  if (shrunk) {
    note = fmt::format(
        "Screenshot of the {}: {}x{}, scaled to {}x{}. Pass coordinates of this image to click / "
        "move; they are mapped back automatically.",
        what, w, h, nw, nh);
  } else if (plan.region) {
    note = fmt::format(
        "Screenshot of the {}: {}x{}. Pass coordinates of this image to click / move; they are "
        "offset to the screen automatically.",
        what, w, h);
  } else {
    note = fmt::format("Screenshot of the {}: {}x{}; image pixels are screen pixels.", what, w, h);
  }
  co_return json{{"content", json::array({image_item(picture, "image/png"), text_item(note)})}};
}

// Leads with the screen position computed while planning, so the model sees where its image
// coordinates ended up. That line is left out when the child failed, as nothing can then be
// claimed to have happened there.
Task<Result<json>> run_pointer_tool(const ToolContext& ctx, const ToolPlan& plan) {
  Result<ChildOutput> out = co_await run_child(ctx, plan.args, plan.env, plan.limit);
  if (!out) co_return out.error();
  std::string first;
  if (out->exit_code == 0) {
    first = fmt::format("{} at screen ({}, {}){}", plan.tool, plan.x, plan.y, plan.note);
  }
  std::string text = tolva::join_output(tolva::join_output(first, out->out), out->err);
  co_return tolva::tool_result(std::move(text), out->exit_code != 0);
}

// Turns the client's coordinates into screen pixels before the child is built, using the mapping
// held at this moment. A screenshot finishing later does not move a click already planned.
Result<ToolPlan> plan_pointer(const std::string& name, const json& args, ToolContext& ctx) {
  ToolPlan plan;
  plan.kind = ToolKind::pointer;
  plan.tool = name;
  plan.limit = 60;
  Result<std::string> peer = tolva::parse_peer_arg(args);
  if (!peer) return peer.error();
  plan.peer = *peer;
  plan.display = optional_text(args, "display");
  Result<double> x = required_number(args, "x");
  if (!x) return x.error();
  Result<double> y = required_number(args, "y");
  if (!y) return y.error();
  // Lets the client say that its coordinates are already those of the screen; the mapping call
  // gets this flag along with the key parts.
  const bool screen_pixels = is_true(args, "screen_pixels");
  const std::optional<std::string_view> display =
      plan.display ? std::optional<std::string_view>(*plan.display) : std::nullopt;
  tolva::ScreenPoint point =
      tolva::map_click_point(*ctx.state, plan.peer, display, *x, *y, screen_pixels);
  // Kept in the plan as well as put in the arguments, because run_pointer_tool reports them after
  // the child has ended.
  plan.x = point.x;
  plan.y = point.y;
  plan.note = std::move(point.note);
  plan.args = {plan.peer, name, std::to_string(plan.x), std::to_string(plan.y)};
  // The button and double options belong to click alone; for move they are ignored, not refused. A
  // button other than "right" adds no option either.
  if (name == "click") {
    if (tolva::text_arg(args, "button") == "right") plan.args.emplace_back("--right");
    if (is_true(args, "double")) plan.args.emplace_back("--double");
  }
  plan.args = with_display(std::move(plan.args), plan.display);
  return plan;
}

}  // namespace

Task<Result<ChildOutput>> run_child(const ToolContext& ctx, std::vector<std::string> args,
                                    EnvPairs env, std::uint32_t limit_secs) {
  // The order is the program, the server's base arguments, then the tool's own. The words go as
  // separate arguments, so a text with spaces or quotes needs no escaping at this point.
  std::vector<std::string> full{ctx.program};
  full.insert(full.end(), ctx.base_args.begin(), ctx.base_args.end());
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  vq::net::ChildOptions options;
  options.env_set = std::move(env);
  // A picture named by the server's own environment is never sent by a child.
  options.env_unset = {"VQS_CLIP_IMAGE"};
  // This is what turns a plain return into a kill: leaving the function by the limit or by
  // cancellation destroys the child handle while the process still runs.
  options.kill_when_abandoned = true;
  auto ex = co_await asio::this_coro::executor;
  Result<vq::net::RunningChild> child = vq::net::start_child(ex, std::move(full), options);
  if (!child) co_return child.error().context("start " + ctx.program);
  asio::steady_timer timer(ex, std::chrono::seconds(limit_secs));
  // Whichever finishes first decides: index 0 is the child's end, the other is the timer. The
  // clock starts after the child has been started.
  auto outcome = co_await (child->wait() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) {
    co_return Error::msg(
        fmt::format("gave up after {} s (for shell: raise timeout_sec, or use spawn for long jobs)",
                    limit_secs));
  }
  vq::net::ChildEnd end = std::get<0>(std::move(outcome));
  // Output is repaired to valid UTF-8 because it is going into JSON texts. A child without an exit
  // code is reported as -1, which the runners treat as a failure.
  co_return ChildOutput{lossy_utf8(end.out), lossy_utf8(end.err), end.code.value_or(-1)};
}

// One factor serves both sides, so the shape is kept up to rounding: 2560x1440 is divided by 2
// into 1280x720.
std::pair<std::uint32_t, std::uint32_t> shrink_size(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t edge = std::max(w, h);
  if (edge <= kShotEdge) return {w, h};
  const double s = static_cast<double>(edge) / kShotEdge;
  const auto side = [s](std::uint32_t v) {
    // A very thin picture would round to a side of 0, which cannot be encoded and would later be
    // divided by. 5000x1 has a factor of about 3.9, so its height rounds to 0 and is raised to 1.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(v / s)));
  };
  return {side(w), side(h)};
}

// Translates a tool name and its JSON arguments into a child command line, a time limit and the
// kind that picks the runner. No process is started here, so a bad argument costs nothing. A kind
// left unset is text, the plain runner.
Result<ToolPlan> plan_tool(const std::string& name, const json& args, ToolContext& ctx) {
  ToolPlan plan;
  // Puts the peer in front, as the client's command line expects: {"ping"} becomes the peer's ID
  // followed by "ping".
  const auto peer_then =
      [&args](std::vector<std::string> rest) -> Result<std::vector<std::string>> {
    Result<std::string> peer = tolva::parse_peer_arg(args);
    if (!peer) return peer.error();
    rest.insert(rest.begin(), *peer);
    return rest;
  };
  // Finishes the shared plan rather than a fresh one, so a kind, environment or temporary path set
  // before the call is kept; clipboard_get relies on that. The peer is checked here, hence after
  // the caller's own arguments.
  const auto simple = [&](std::vector<std::string> rest, std::uint32_t limit) -> Result<ToolPlan> {
    Result<std::vector<std::string>> full = peer_then(std::move(rest));
    if (!full) return full.error();
    plan.args = std::move(*full);
    plan.limit = limit;
    return plan;
  };
  // These two concern this machine and the account, so they are the tools that take no peer.
  if (name == "status" || name == "devices") {
    plan.args = {name};
    plan.limit = 30;
    return plan;
  }
  if (name == "ping") return simple({"ping"}, 90);
  if (name == "info") return simple({"info"}, 60);
  if (name == "shell") {
    const std::uint32_t limit = shell_limit(tolva::num_arg(args, "timeout_sec"));
    Result<std::string> peer = tolva::parse_peer_arg(args);
    if (!peer) return peer.error();
    Result<std::string> command = tolva::required_text_arg(args, "command");
    if (!command) return command.error();
    plan.kind = ToolKind::shell;
    plan.args = {*peer, "shell", "-c", *command};
    plan.limit = limit;
    return plan;
  }
  if (name == "spawn") {
    Result<std::string> peer = tolva::parse_peer_arg(args);
    if (!peer) return peer.error();
    Result<std::string> command = tolva::required_text_arg(args, "command");
    if (!command) return command.error();
    plan.args = {*peer, "spawn", *command};
    plan.limit = 90;
    return plan;
  }
  if (name == "ls") {
    Result<std::string> peer = tolva::parse_peer_arg(args);
    if (!peer) return peer.error();
    plan.args = {*peer, "ls"};
    if (std::optional<std::string> path = optional_text(args, "path")) plan.args.push_back(*path);
    plan.args.emplace_back("--json");
    plan.limit = 90;
    return plan;
  }
  if (name == "copy") {
    Result<std::string> from = tolva::required_text_arg(args, "from");
    if (!from) return from.error();
    Result<std::string> to = tolva::required_text_arg(args, "to");
    if (!to) return to.error();
    // Compares the two answers, not the paths: ":/tmp/a" and "b" differ and pass, while two local
    // paths or two peer paths are equal and are refused. A copy always has one end on this
    // machine.
    if (from->starts_with(':') == to->starts_with(':')) {
      return Error::msg("exactly one of from / to must be the peer's path, starting with ':'");
    }
    return simple({"cp", *from, *to}, 3600);
  }
  // The child is told the file through its environment. Kind and temp go together:
  // run_clipboard_tool dereferences temp without a check.
  if (name == "clipboard_get") {
    plan.temp = tolva::mcp_temp_path(*ctx.state, "clip.png");
    plan.kind = ToolKind::clipboard;
    plan.env = {{"VQS_CLIP_OUT", lossy_utf8(plan.temp->string())}};
    return simple({"clip"}, 60);
  }
  if (name == "clipboard_set") {
    Result<std::string> peer = tolva::parse_peer_arg(args);
    if (!peer) return peer.error();
    Result<std::string> text = tolva::required_text_arg(args, "text");
    if (!text) return text.error();
    plan.args = {*peer, "clip", "set", *text};
    plan.limit = 60;
    return plan;
  }
  if (name == "forward") {
    Result<std::string> peer = tolva::parse_peer_arg(args);
    if (!peer) return peer.error();
    plan.args = {*peer, "forward"};
    if (std::optional<std::string> spec = optional_text(args, "spec")) plan.args.push_back(*spec);
    plan.limit = 90;
    return plan;
  }
  if (name == "unforward") {
    Result<double> port = required_number(args, "local_port");
    if (!port) return port.error();
    return simple({"unforward", port_text(*port)}, 30);
  }
  if (name == "screenshot") {
    Result<std::string> peer = tolva::parse_peer_arg(args);
    if (!peer) return peer.error();
    plan.kind = ToolKind::screenshot;
    plan.peer = *peer;
    plan.display = optional_text(args, "display");
    // A region of blanks is treated as none, giving the whole screen, instead of failing in
    // region_origin.
    if (std::optional<std::string> region = tolva::text_arg(args, "region");
        region && !vq::trim_white(*region).empty()) {
      plan.region = *region;
    }
    plan.temp = tolva::mcp_temp_path(*ctx.state, "shot");
    // The picture goes through a file and not through standard output, which run_child would alter
    // while repairing it as text.
    plan.args = with_display({plan.peer, "screenshot", "-o", lossy_utf8(plan.temp->string())},
                             plan.display);
    // The region is parsed here for its origin, so a malformed one is refused before the child
    // starts. The argument loses its spaces, while plan.region keeps the client's wording for the
    // caption.
    if (plan.region) {
      Result<std::pair<double, double>> origin = region_origin(*plan.region);
      if (!origin) return origin.error();
      plan.origin_x = origin->first;
      plan.origin_y = origin->second;
      plan.args.emplace_back("-R");
      plan.args.push_back(without_spaces(*plan.region));
    }
    plan.limit = 120;
    return plan;
  }
  if (name == "click" || name == "move") return plan_pointer(name, args, ctx);
  if (name == "scroll") {
    // The sideways amount may be left out and is then 0; the vertical one must be given, even for
    // a purely sideways scroll.
    const double dx = tolva::num_arg(args, "dx").value_or(0);
    Result<double> dy = required_number(args, "dy");
    if (!dy) return dy.error();
    return simple({"scroll", shortest_float(dx), shortest_float(*dy)}, 60);
  }
  if (name == "type_text") {
    Result<std::string> peer = tolva::parse_peer_arg(args);
    if (!peer) return peer.error();
    Result<std::string> text = tolva::required_text_arg(args, "text");
    if (!text) return text.error();
    plan.args = {*peer, "type", *text};
    plan.limit = 120;
    return plan;
  }
  if (name == "key") {
    Result<std::string> peer = tolva::parse_peer_arg(args);
    if (!peer) return peer.error();
    Result<std::string> keys = tolva::required_text_arg(args, "keys");
    if (!keys) return keys.error();
    plan.args = {*peer, "key", *keys};
    plan.limit = 60;
    return plan;
  }
  // Calls from the server loop have already been checked against the catalogue, so a tool listed
  // there needs a branch above or its calls end here.
  return Error::msg("unknown tool: " + name);
}

// Name, arguments and context are taken by value because the coroutine outlives the line it came
// from. The runners take references to the context and to the plan, which this frame keeps alive
// while it awaits them.
Task<Result<json>> mcp_call_tool(std::string name, json args, std::shared_ptr<ToolContext> ctx) {
  Result<ToolPlan> plan = plan_tool(name, args, *ctx);
  if (!plan) co_return plan.error();
  // The plan is a local here, and its kind must match what plan_tool filled in: the clipboard and
  // screenshot runners need temp, the pointer runner needs x, y and tool.
  switch (plan->kind) {
    case ToolKind::shell:
      co_return co_await run_shell_tool(*ctx, *plan);
    case ToolKind::clipboard:
      co_return co_await run_clipboard_tool(*ctx, *plan);
    case ToolKind::screenshot:
      co_return co_await run_screenshot_tool(*ctx, *plan);
    case ToolKind::pointer:
      co_return co_await run_pointer_tool(*ctx, *plan);
    case ToolKind::text:
      break;
  }
  co_return co_await run_text_tool(*ctx, *plan);
}

namespace {

// What waits for standard output, in bytes; past it a response is dropped (one always fits).
constexpr std::size_t kQueuedReplyBytes = 64 * 1024 * 1024;

// Blocks until every byte is written, since one write may take just part of a long line. False
// means that the output is of no more use; part of the bytes may already have gone out.
bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // An output left non-blocking by whoever started us: wait for room as a blocking one would.
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, -1);
      // The result of the wait is not examined: if the output has failed, the next write says so.
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A sending handle of the reply queue; the queue closes when every copy is gone. Never waits:
// a client that stops reading costs only its own responses, dropped once the bound is reached,
// as every response is once standard output has failed.
class ReplySink {
 public:
  ReplySink(vq::aio::Sender<std::string> lines, std::shared_ptr<std::atomic<std::size_t>> queued)
      : lines_(std::move(lines)), queued_(std::move(queued)) {}

  // The size is reserved before the test, as the writer thread lowers the same counter meanwhile,
  // and given back if the line is not placed. With 60 MiB waiting, a 5 MiB response is dropped;
  // with nothing waiting, even a 70 MiB one is taken.
  void send(const json& value) const {
    std::string line = mcp_line_text(value);
    // Taken now, because the line is moved into the queue and its length could not be asked for
    // afterwards.
    const std::size_t size = line.size();
    const std::size_t before = queued_->fetch_add(size);
    if ((before != 0 && before + size > kQueuedReplyBytes) ||
        lines_.try_send(std::move(line)) != vq::aio::Sent::placed) {
      queued_->fetch_sub(size);
    }
  }
  // Gives up this handle's share of the queue; other copies still send.
  void reset() { lines_.reset(); }

 private:
  vq::aio::Sender<std::string> lines_;
  // Bytes accepted and not yet fully written, shared by all copies and the writer. The line being
  // written still counts.
  std::shared_ptr<std::atomic<std::size_t>> queued_;
};

struct ReplyWriter {
  ReplySink sink;
  vq::aio::Receiver<bool> ended;  // closes once the writer has ended
};

// The writer: a thread of its own ("vqs-mcp-out") that blocks on standard output, so that the
// runtime's thread never does. It writes the lines in the order they were queued and ends when
// the queue has closed and is empty, or at the first failed write.
Result<ReplyWriter> start_reply_writer(int fd) {
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  auto [lines, queue] = vq::aio::make_channel<std::string>(vq::aio::unbounded);
  // Nothing is ever sent on this channel. The thread owns the sending end, so its closing is the
  // sign that the thread has left its loop, which a detached thread could not otherwise give.
  auto [alive, ended] = vq::aio::make_channel<bool>(1);
  try {
    // The lambda is mutable and owns the queue: when it ends after a failed write, the receiving
    // end goes with it and later sends are refused instead of piling up.
    std::thread([fd, queued, queue = std::move(queue), alive = std::move(alive)]() mutable {
      pthread_setname_np(pthread_self(), "vqs-mcp-out");
      while (std::optional<std::string> line = queue.blocking_receive()) {
        if (!write_all_fd(fd, *line)) break;
        // Lowered after the write, not on taking the line out, so a line stuck in a blocked write
        // still holds its share of the bound.
        queued->fetch_sub(line->size());
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error::os(e.code(), "写回复的线程起不来");
  }
  return ReplyWriter{ReplySink(std::move(lines), std::move(queued)), std::move(ended)};
}

// One call from start to response. The task holds its own copy of the reply handle, which keeps
// the queue open until the call is done, even after input has ended.
asio::awaitable<void> mcp_call_task(std::shared_ptr<ToolContext> ctx, ReplySink replies,
                                    json params, json id) {
  std::string name;
  json args = json::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    if (auto it = params.find("arguments"); it != params.end()) args = *it;
  }
  Result<json> result = co_await mcp_call_tool(std::move(name), std::move(args), ctx);
  // A failed tool is answered as a successful JSON-RPC response whose result is marked as an
  // error, so the model gets to read the reason. Protocol errors are answered earlier, in
  // mcp_read_line.
  json value = result ? std::move(*result) : tolva::tool_error(error_chain(result.error()));
  replies.send(tolva::rpc_result(id, std::move(value)));
}

}  // namespace

Task<CmdResult> mcp_serve_stdio(std::string program, std::vector<std::string> base_args) {
  // A client gone from our standard output is a failed write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto ex = co_await asio::this_coro::executor;
  Result<std::unique_ptr<tolva::McpServerState>> state = tolva::McpServerState::make();
  if (!state) co_return state.error();
  // Shared with each call's task, so the mapping left by one screenshot is there for the click
  // that follows.
  auto ctx = std::make_shared<ToolContext>(
      ToolContext{std::move(program), std::move(base_args), std::move(*state)});
  Result<ReplyWriter> writer = start_reply_writer(STDOUT_FILENO);
  if (!writer) co_return writer.error();
  ReplySink replies = std::move(writer->sink);
  std::map<std::string, vq::aio::Task<>> pending_calls;
  // Calls whose id was taken again: they run on, answerable, but no longer cancellable.
  std::vector<vq::aio::Task<>> displaced;
  std::shared_ptr<InputChannel> input = spawn_stdin_reader(ex, STDIN_FILENO, 8192);
  // Input not yet handled: chunks end anywhere, so the start of a line waits here for the rest.
  std::string buffered;
  bool ended = false;
  while (!ended) {
    auto [ec, chunk] = co_await input->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return vq::msg::io_error(ec).context("读标准输入");
    // An empty chunk means end of input. The loop body still runs once more for what is buffered.
    if (chunk.empty()) {
      ended = true;
    } else {
      buffered += chunk;
    }
    std::size_t from = 0;
    for (;;) {
      // A last line without a line feed is taken once input has ended. Before that an unfinished
      // line stays in the buffer: "a\nb" yields "a" at once and "b" when its line feed or the end
      // arrives.
      std::size_t nl = buffered.find('\n', from);
      if (nl == std::string::npos && !(ended && from < buffered.size())) break;
      if (nl == std::string::npos) nl = buffered.size();
      std::string_view line(buffered.data() + from, nl - from);
      // For an unterminated last line nl is the buffer's size, and one past it would be out of
      // range for the erase below.
      from = std::min(nl + 1, buffered.size());
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Checked by whole lines, not chunks, as a character of several bytes may be split between
      // two reads. An invalid line ends the server with an error.
      if (!vq::valid_utf8(line)) co_return Error::msg("stream did not contain valid UTF-8");
      McpLine read = mcp_read_line(line);
      switch (read.kind) {
        case McpLine::Kind::nothing:
          break;
        case McpLine::Kind::reply:
          replies.send(read.reply);
          break;
        case McpLine::Kind::call: {
          // Finished calls are cleared out when the next one arrives, which keeps both lists from
          // growing with the number of calls served. Doing it before the lookup also means that an
          // id reused after its call ended displaces nothing.
          std::erase_if(pending_calls, [](const auto& entry) { return entry.second.finished(); });
          std::erase_if(displaced, [](const vq::aio::Task<>& t) { return t.finished(); });
          vq::aio::Task<> task = vq::aio::Task<>::spawn(
              ex, mcp_call_task(ctx, replies, std::move(read.params), std::move(read.id)));
          // Only params and id were moved from the line above, so the key is still whole. It is
          // the id as JSON text, quotes included, which keeps the id 7 apart from the id "7".
          auto it = pending_calls.find(read.key);
          if (it != pending_calls.end()) {
            displaced.push_back(std::move(it->second));
            it->second = std::move(task);
          } else {
            pending_calls.emplace(std::move(read.key), std::move(task));
          }
          break;
        }
        case McpLine::Kind::cancel:
          // A cancellation often crosses with the response, so one for an unknown id is passed
          // over in silence.
          if (auto it = pending_calls.find(read.key); it != pending_calls.end()) {
            it->second.cancel();
            pending_calls.erase(it);
          }
          break;
      }
    }
    // Done once per chunk and after the inner loop, because each line is a view into this buffer
    // and erasing earlier would shift the text under it.
    buffered.erase(0, from);
  }
  // The queue closes once every running call has answered; the writer then ends.
  replies.reset();
  // Waits for the writer to have put out what is queued, as returning sooner could lose the last
  // responses. The lists of calls stay in scope meanwhile, so the running ones can finish.
  static_cast<void>(co_await writer->ended.receive());
  co_return 0;
}

}  // namespace vqs
