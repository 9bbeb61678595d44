// Peer commands of one request each: GUI automation, ping, VPN, mount, unforward, desktop and the
// remote actions wake, power and spawn.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_gui_reply.hpp"
#include "vq-net/text.hpp"
#include "vqs/commands.hpp"

namespace vqs {

namespace {

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

Result<std::array<std::uint32_t, 4>> parse_region(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    parts.push_back(std::string(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) return Error::msg("-R 要 x,y,w,h");
  std::array<std::uint32_t, 4> region{};
  for (std::size_t i = 0; i < 4; ++i) {
    Result<std::uint64_t> n = parse_unsigned(trim_blanks(parts[i]), UINT32_MAX);
    if (!n) return n.error();
    region[i] = static_cast<std::uint32_t>(*n);
  }
  return region;
}

std::optional<float> parse_f32(std::string_view text) {
  std::optional<double> v = parse_float(text);
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

}  // namespace

// ---- GUI automation
// -------------------------------------------------------------------------------

Result<GuiOptions> scan_gui_options(const Args& args) {
  GuiOptions options;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-o") {
      options.out = at(args, i + 1);
      i += 2;
    } else if (a == "-d") {
      if (i + 1 < args.size()) {
        const std::string& v = args[i + 1];
        options.display = (v.starts_with(":") || v.starts_with("@")) ? v : "@" + v;
      }
      i += 2;
    } else if (a == "-R") {
      if (i + 1 >= args.size()) return Error::msg("-R 要 x,y,w,h");
      Result<std::array<std::uint32_t, 4>> region = parse_region(args[i + 1]);
      if (!region) return region.error();
      options.region = *region;
      i += 2;
    } else {
      ++i;
    }
  }
  return options;
}

Result<std::uint32_t> arg_u32(const Args& args, std::size_t index, std::string_view word,
                              std::string_view name) {
  std::optional<std::string> a = at(args, index);
  if (!a) return Error::msg(std::string(word) + " 要 " + std::string(name));
  auto n = parse_unsigned_opt(*a, UINT32_MAX);
  if (!n) return Error::msg(std::string(name) + " 要是整数");
  return static_cast<std::uint32_t>(*n);
}

Result<vq::msg::GuiOp> build_gui_op(std::string_view word, const Args& args,
                                    const GuiOptions& options) {
  namespace op = vq::msg::gui_op;
  if (word == "info") return vq::msg::GuiOp(op::Info{});
  if (word == "screenshot") return vq::msg::GuiOp(op::Screenshot{options.region});
  if (word == "click" || word == "move") {
    Result<std::uint32_t> x = arg_u32(args, 0, word, "X");
    if (!x) return x.error();
    Result<std::uint32_t> y = arg_u32(args, 1, word, "Y");
    if (!y) return y.error();
    if (word == "move") return vq::msg::GuiOp(op::Move{*x, *y});
    op::Click click;
    click.x = *x;
    click.y = *y;
    click.button = has(args, "--right") ? 2 : 0;
    click.double_click = has(args, "--double");
    return vq::msg::GuiOp(click);
  }
  if (word == "type") {
    if (args.empty()) return Error::msg("type 要文字");
    return vq::msg::GuiOp(op::Type{args[0]});
  }
  if (word == "key") {
    if (args.empty()) return Error::msg("key 要键，比如 Return、ctrl+c");
    return vq::msg::GuiOp(op::Key{args[0]});
  }
  // scroll
  if (args.size() < 2) return Error::msg("scroll 要 DX DY");
  std::optional<float> dx = parse_f32(args[0]);
  std::optional<float> dy = parse_f32(args[1]);
  if (!dx || !dy) return Error::msg("DX DY 要是数");
  return vq::msg::GuiOp(op::Scroll{*dx, *dy});
}

std::string format_gui_info(const nlohmann::json& reply) {
  std::string out;
  if (const nlohmann::json* displays = member(reply, "displays");
      displays && displays->is_array()) {
    for (const auto& d : *displays) {
      std::vector<std::string> flags;
      if (json_true(d, "all")) flags.emplace_back("全部显示器");
      if (json_true(d, "primary")) flags.emplace_back("主");
      if (json_true(d, "current")) flags.emplace_back("默认");
      std::string position;
      if (json_number(d, "x")) position = "+" + json_compact(d, "x") + "+" + json_compact(d, "y");
      std::string flag_text = flags.empty() ? "" : "（" + join(flags, "、") + "）";
      out += json_compact(d, "index") + ": " + json_compact(d, "width") + "×" +
             json_compact(d, "height") + position + " " + json_shown(d, "name", "") + flag_text +
             "\n";
    }
  }
  if (const nlohmann::json* notes = member(reply, "notes"); notes && notes->is_array()) {
    for (const auto& n : *notes) {
      out += "  " + escape_controls(n.is_string() ? n.get<std::string>() : "") + "\n";
    }
  }
  return out;
}

std::string_view image_extension(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return "jpg";
  return "png";
}

Task<CmdResult> cmd_gui(fs::path dir, std::string peer, std::string word, Args args) {
  Result<GuiOptions> options = scan_gui_options(args);
  if (!options) co_return options.error();
  Result<vq::msg::GuiOp> op = build_gui_op(word, args, *options);
  if (!op) co_return op.error();
  vq::msg::req::Gui gui;
  gui.display = options->display;
  gui.op = std::move(*op);
  vq::msg::Req request = std::move(gui);
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
  if (!opened) co_return opened.error();
  nlohmann::json reply = parse_or_null(opened->note);
  if (word == "info") {
    std::cout << format_gui_info(reply);
  } else if (word == "screenshot") {
    Result<std::vector<std::uint8_t>> png = co_await vq::msg::read_screenshot_png(opened->stream);
    if (!png) co_return png.error();
    std::vector<std::uint8_t> image = std::move(*png);
    const std::size_t n = image.size();
    std::string ext(image_extension(image));
    std::string file;
    if (options->out) {
      file = *options->out;
    } else {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      file = "vqs-shot-" + std::to_string(secs < 0 ? 0 : secs) + "." + ext;
    }
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (f) f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(n));
    if (f) f.close();
    if (!f) {
      const int err = errno;
      co_return vq::Error::os(err, std::strerror(err)).context("写 " + file);
    }
    std::cout << file << "（" << json_compact(reply, "width") << "×"
              << json_compact(reply, "height") << "，" << (n / 1024) << " KB）\n";
  }
  co_return 0;
}

// ---- ping, VPN, mount, unforward, desktop
// -----------------------------------------------------------

std::string format_ping_ok(std::string_view peer, const nlohmann::json& reply) {
  const nlohmann::json* selected = nullptr;
  if (const nlohmann::json* paths = member(reply, "paths"); paths && paths->is_array()) {
    for (const auto& p : *paths) {
      if (json_true(p, "selected")) {
        selected = &p;
        break;
      }
    }
  }
  std::string name;
  if (const nlohmann::json* p = member(reply, "peer")) name = json_shown(*p, "name", "");
  double dial = json_number(reply, "dial_ms").value_or(0);
  double rtt = json_number(reply, "rtt_ms").value_or(0);
  std::string route = "?";
  if (selected != nullptr) {
    route = json_shown(*selected, "kind", "") + " " + json_shown(*selected, "addr", "");
  }
  char dial_text[64];
  std::snprintf(dial_text, sizeof dial_text, "%.0f", dial);
  return std::string(peer) + "（" + name + "）：建连 " + dial_text + " ms，往返 " + fixed1(rtt) +
         " ms，走 " + route + "\n";
}

std::string format_ping_failed(std::string_view peer, const nlohmann::json& reply) {
  return std::string(peer) + "：" + json_shown(reply, "why", "失败") + "\n";
}

Task<CmdResult> cmd_ping(fs::path dir, std::string peer) {
  tolva::IpcReq request = tolva::ipc::Ping{peer};
  Result<nlohmann::json> reply = co_await control_value(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (json_true(*reply, "ok")) {
    std::cout << format_ping_ok(peer, *reply);
    co_return 0;
  }
  std::cerr << format_ping_failed(peer, *reply);
  co_return 1;
}

Result<tolva::ipc::Vpn> parse_vpn_args(std::string_view peer, const Args& args) {
  constexpr std::string_view kUsage =
      "用法：vqs <ID> vpn up [--exit [--bypass 网段]...] [--route 网段]... 或 vqs <ID> vpn down";
  if (args.empty() || (args[0] != "up" && args[0] != "down")) {
    return Error::msg(std::string(kUsage));
  }
  tolva::ipc::Vpn vpn;
  vpn.peer = std::string(peer);
  vpn.up = args[0] == "up";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--exit") {
      vpn.exit = true;
    } else if (a == "--route") {
      if (i + 1 >= args.size()) return Error::msg("--route 后面要网段");
      vpn.routes.push_back(args[++i]);
    } else if (a == "--bypass") {
      if (i + 1 >= args.size()) return Error::msg("--bypass 后面要网段");
      vpn.bypass.push_back(args[++i]);
    } else {
      return Error::msg("不认识 " + a +
                        "（vqs <ID> vpn up [--exit [--bypass 网段]...] [--route 网段]...）");
    }
  }
  if (!vpn.bypass.empty() && !vpn.exit) return Error::msg("--bypass 只在经对方上网（--exit）时用");
  return vpn;
}

Task<CmdResult> cmd_vpn(fs::path dir, std::string peer, Args args) {
  Result<tolva::ipc::Vpn> vpn = parse_vpn_args(peer, args);
  if (!vpn) co_return vpn.error();
  tolva::IpcReq request = std::move(*vpn);
  Result<vq::msg::Resp> reply = co_await control_resp(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!reply->ok) co_return Error::msg(reply->why.value_or(""));
  std::cout << escape_controls(reply->why.value_or("VPN 拆了")) << "\n";
  co_return 0;
}

Result<std::string> absolute_local_path(std::string_view path) {
  if (path.empty()) return Error::msg("cannot make an empty path absolute");
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return vq::Error::os(ec, ec.message());
  std::string text = abs.lexically_normal().string();
  if (!vq::valid_utf8(text)) text = lossy_utf8(text);
  return text;
}

Result<tolva::ipc::Mount> parse_mount_args(std::string_view peer, const Args& args) {
  if (args.size() < 2) return Error::msg("用法：vqs <ID> mount :<对方目录> <本机目录>");
  if (!args[0].starts_with(":")) {
    return Error::msg("对方目录前面要加冒号：vqs <ID> mount :/data ./data");
  }
  tolva::ipc::Mount mount;
  mount.peer = std::string(peer);
  mount.path = args[0].substr(1);
  std::string local = args[1];
  std::string trimmed = local;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  char c = trimmed.empty() ? '\0' : trimmed[0];
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*';
  if (trimmed.size() == 2 && trimmed[1] == ':' && letter) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    mount.local = std::string(1, c) + ":";
  } else {
    Result<std::string> abs = absolute_local_path(local);
    if (!abs) return abs.error();
    mount.local = *abs;
  }
  return mount;
}

Task<CmdResult> cmd_mount(fs::path dir, std::string peer, Args args) {
  Result<tolva::ipc::Mount> mount = parse_mount_args(peer, args);
  if (!mount) co_return mount.error();
  tolva::IpcReq request = std::move(*mount);
  Result<vq::msg::Resp> reply = co_await control_resp(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!reply->ok) co_return Error::msg(reply->why.value_or(""));
  std::cout << escape_controls(reply->why.value_or("")) << "\n";
  co_return 0;
}

Result<std::string> unforward_listen(const Args& args) {
  if (args.empty()) return Error::msg("用法：vqs <ID> unforward <本地口>");
  if (args[0].find(':') != std::string::npos) return args[0];
  return "127.0.0.1:" + args[0];
}

Task<CmdResult> cmd_unforward(fs::path dir, Args args) {
  Result<std::string> listen = unforward_listen(args);
  if (!listen) co_return listen.error();
  tolva::IpcReq request = tolva::ipc::Unforward{*listen};
  Result<vq::msg::Resp> reply = co_await control_resp(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!reply->ok) co_return Error::msg(reply->why.value_or(""));
  co_return 0;
}

Result<DesktopArgs> parse_desktop_args(const Args& args) {
  DesktopArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--view-only") {
      out.view_only = true;
    } else if (a == "--display") {
      if (i + 1 >= args.size()) return Error::msg("--display 后面要显示名");
      out.display = args[++i];
    } else if (a == "--no-open") {
      out.no_open = true;
    } else {
      return Error::msg("不认识的参数 " + a +
                        "（vqs <ID> desktop [--display :0] [--view-only] [--no-open]）");
    }
  }
  return out;
}

Task<CmdResult> cmd_desktop(fs::path dir, std::string peer, Args args) {
  Result<DesktopArgs> parsed = parse_desktop_args(args);
  if (!parsed) co_return parsed.error();
  tolva::ipc::Desktop desktop;
  desktop.peer = peer;
  desktop.display = parsed->display;
  desktop.view_only = parsed->view_only;
  tolva::IpcReq request = std::move(desktop);
  Result<vq::msg::Resp> reply = co_await control_resp(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!reply->ok) co_return Error::msg(reply->why.value_or(""));
  std::string url = reply->why.value_or("");
  std::cout << escape_controls(url) << "\n";
  std::cout.flush();
  if (!parsed->no_open) open_in_browser(url);
  co_return 0;
}

// ---- remote actions
// -----------------------------------------------------------------------------------

namespace {

Task<Result<std::string>> peer_note(fs::path dir, std::string peer, vq::msg::Req request) {
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
  if (!opened) co_return opened.error();
  co_return std::move(opened->note);
}

}  // namespace

Task<CmdResult> cmd_remote_wake(fs::path dir, std::string peer, Args args) {
  if (args.empty()) co_return Error::msg("用法：vqs <ID> wake <MAC 或设备 ID>");
  vq::msg::Req request = vq::msg::req::Wake{args[0]};
  Result<std::string> note = co_await peer_note(dir, peer, std::move(request));
  if (!note) co_return note.error();
  std::cout << escape_controls(*note) << "\n";
  co_return 0;
}

Task<CmdResult> cmd_power(fs::path dir, std::string peer, Args args) {
  std::string action = args.empty() ? "press" : args[0];
  if (action != "press" && action != "hold" && action != "reset") {
    co_return Error::msg(
        "用法：vqs <ID> power [press | hold | reset]（短按 / 长按 5 秒强制关机 / 复位）");
  }
  vq::msg::Req request = vq::msg::req::Power{action};
  Result<std::string> note = co_await peer_note(dir, peer, std::move(request));
  if (!note) co_return note.error();
  std::cout << escape_controls(*note) << "\n";
  co_return 0;
}

std::string format_spawn(const nlohmann::json& note) {
  return "spawned pid " + json_compact(note, "pid") + "  ·  log: " + json_shown(note, "log", "") +
         "\n";
}

Task<CmdResult> cmd_spawn(fs::path dir, std::string peer, Args args) {
  if (args.empty()) co_return Error::msg("用法：vqs <ID> spawn \"命令\"");
  vq::msg::Req request = vq::msg::req::Spawn{args[0]};
  Result<std::string> note = co_await peer_note(dir, peer, std::move(request));
  if (!note) co_return note.error();
  Result<nlohmann::json> value = vq::parse_json(*note);
  if (!value) co_return value.error();
  std::cout << format_spawn(*value);
  co_return 0;
}

}  // namespace vqs
