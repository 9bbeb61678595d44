// Serial port and USB device commands: links to a peer's devices, the lists, detaching.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <system_error>

#include "tolva/core/usb.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/text.hpp"
#include "vqs/commands.hpp"

namespace vqs {

namespace {

// A JSON array of objects whose named members are all texts; the shape error otherwise.
Result<std::vector<std::vector<std::string>>> text_records(std::string_view text,
                                                           const std::vector<std::string>& keys) {
  nlohmann::json v = vq::parse_json_or_discarded(text);
  if (v.is_discarded()) return Error::msg("不是 JSON：" + std::string(text.substr(0, 80)));
  if (!v.is_array()) return Error::msg("invalid type: expected a sequence");
  std::vector<std::vector<std::string>> out;
  for (const auto& e : v) {
    if (!e.is_object()) return Error::msg("invalid type: expected a map");
    std::vector<std::string> row;
    for (const auto& k : keys) {
      auto it = e.find(k);
      if (it == e.end()) return Error::msg("missing field `" + k + "`");
      if (!it->is_string()) return Error::msg("invalid type for `" + k + "`: expected a string");
      row.push_back(it->get<std::string>());
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string read_trimmed(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return std::string(vq::trim_white(s));
}

}  // namespace

Result<std::vector<PortInfo>> parse_port_list(std::string_view text) {
  auto rows = text_records(text, {"path", "by_id", "name"});
  if (!rows) return Error::msg("对方回的不对：" + rows.error().message());
  std::vector<PortInfo> out;
  for (auto& r : *rows) out.push_back(PortInfo{r[0], r[1], r[2]});
  return out;
}

std::string format_ports(const std::vector<PortInfo>& ports, bool json) {
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : ports) {
      nlohmann::ordered_json o;
      o["path"] = p.path;
      o["by_id"] = p.by_id;
      o["name"] = p.name;
      list.push_back(std::move(o));
    }
    return pretty(list) + "\n";
  }
  if (ports.empty()) return "没有串口\n";
  std::string out;
  for (const auto& p : ports) {
    // A peer's ports: their names are its words.
    out += pad_right(escape_controls(p.path), 16) + " " + escape_controls(p.name) +
           (p.by_id.empty() ? "" : "  " + escape_controls(p.by_id)) + "\n";
  }
  return out;
}

std::vector<PortInfo> local_serial_ports() {
  // Ports backed by a real device: USB adapters, ACM modems and platform UARTs with a driver
  // other than the legacy 8250 placeholders.
  std::vector<PortInfo> ports;
  std::error_code ec;
  std::vector<std::pair<fs::path, fs::path>> by_id;
  for (const auto& e : fs::directory_iterator("/dev/serial/by-id", ec)) {
    std::error_code ec2;
    fs::path target = fs::canonical(e.path(), ec2);
    if (!ec2) by_id.emplace_back(target, e.path());
  }
  for (const auto& e : fs::directory_iterator("/sys/class/tty", ec)) {
    fs::path dev = e.path() / "device";
    std::error_code ec2;
    if (!fs::exists(dev, ec2)) continue;
    std::string name = e.path().filename().string();
    fs::path driver = fs::read_symlink(dev / "driver", ec2);
    std::string driver_name = ec2 ? "" : driver.filename().string();
    if (driver_name == "serial8250" || driver_name == "port") continue;
    PortInfo p;
    p.path = "/dev/" + name;
    for (const auto& [target, link] : by_id) {
      if (target == fs::path(p.path)) p.by_id = link.string();
    }
    std::string product = read_trimmed(dev / ".." / "product");
    p.name = !product.empty() ? product : driver_name;
    ports.push_back(std::move(p));
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return a.path < b.path; });
  return ports;
}

Result<tolva::ipc::Serial> parse_serial_args(std::string_view peer, const Args& args) {
  tolva::ipc::Serial serial;
  serial.peer = std::string(peer);
  serial.port = args.at(0);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--local") {
      if (i + 1 >= args.size()) return Error::msg("--local 后面要本机路径");
      Result<std::string> local = absolute_local_path(args[++i]);
      if (!local) return local.error();
      serial.local = *local;
      continue;
    }
    auto baud = parse_unsigned_opt(a, UINT32_MAX);
    if (!baud) {
      return Error::msg("不认识的参数 " + a +
                        "（vqs <ID> serial <对方串口> [波特率] [--local 本机路径]）");
    }
    serial.baud = static_cast<std::uint32_t>(*baud);
  }
  return serial;
}

std::pair<std::string, std::string> format_serial_started(std::string_view peer,
                                                          const nlohmann::json& why) {
  std::string local = json_shown(why, "local", "");
  std::string label = json_true(why, "already") ? "已经在转了" : "本机虚拟串口";
  std::string err = label + "（→ " + json_shown(why, "pty", "") + "）接到 " + std::string(peer) +
                    " 的 " + json_shown(why, "remote", "") + "，" + json_compact(why, "baud") +
                    " 8N1；在后台，程序直接开这个路径，改了波特率会传过去；vqs unserial " + local +
                    " 停\n";
  return {local + "\n", err};
}

std::string format_serials(const nlohmann::json& reply) {
  if (!reply.is_array() || reply.empty()) return "没有在转的串口\n";
  std::string out;
  for (const auto& e : reply) {
    std::string state = json_shown(e, "state", "");
    if (state.empty()) state = "连着";
    out += json_shown(e, "local", "") + "（" + json_shown(e, "pty", "") + "）→ " +
           json_shown(e, "peer", "") + " 的 " + json_shown(e, "remote", "") + "  " +
           json_compact(e, "baud") + "  " + state + "\n";
  }
  return out;
}

Task<CmdResult> cmd_serials(fs::path dir) {
  tolva::IpcReq request = tolva::ipc::Serials{};
  Result<nlohmann::json> reply = co_await control_value(dir, std::move(request));
  if (!reply) co_return reply.error();
  std::cout << format_serials(*reply);
  co_return 0;
}

Task<CmdResult> cmd_serial(fs::path dir, std::string peer, Args args) {
  if (args.empty()) co_return co_await cmd_serials(dir);
  if (args[0] == "list") {
    vq::msg::req::Serial list;
    list.op = "list";
    vq::msg::Req request = std::move(list);
    Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
    if (!opened) co_return opened.error();
    std::string note = std::move(opened->note);
    opened->stream = CtlStream();
    Result<std::vector<PortInfo>> ports = parse_port_list(note);
    if (!ports) co_return ports.error();
    std::cout << format_ports(*ports, json_flag(args));
    co_return 0;
  }
  Result<tolva::ipc::Serial> serial = parse_serial_args(peer, args);
  if (!serial) co_return serial.error();
  tolva::IpcReq request = std::move(*serial);
  Result<vq::msg::Resp> reply = co_await control_resp(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!reply->ok) co_return Error::msg(reply->why.value_or(""));
  auto [out, err] = format_serial_started(peer, parse_or_null(reply->why.value_or("")));
  std::cout << out;
  std::cout.flush();
  std::cerr << err;
  co_return 0;
}

Task<CmdResult> cmd_unserial(fs::path dir, std::optional<std::string> path) {
  if (!path) co_return Error::msg("用法：vqs unserial <本机路径>（vqs serial 列出来的）");
  std::string local = *path;
  if (!local.starts_with("/dev/")) {
    Result<std::string> abs = absolute_local_path(local);
    if (!abs) co_return abs.error();
    local = *abs;
  }
  tolva::IpcReq request = tolva::ipc::Unserial{local};
  Result<vq::msg::Resp> reply = co_await control_resp(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!reply->ok) co_return Error::msg(reply->why.value_or(""));
  co_return 0;
}

// ---- USB
// ----------------------------------------------------------------------------------------------

Result<std::vector<UsbDev>> parse_usb_list(std::string_view text) {
  auto rows = text_records(text, {"busid", "vid_pid", "name", "speed", "driver"});
  if (!rows) return Error::msg("对方回的不对：" + rows.error().message());
  std::vector<UsbDev> out;
  for (auto& r : *rows) out.push_back(UsbDev{r[0], r[1], r[2], r[3], r[4]});
  return out;
}

std::string format_usb_devs(const std::vector<UsbDev>& devs, bool json) {
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : devs) {
      nlohmann::ordered_json o;
      o["busid"] = d.busid;
      o["vid_pid"] = d.vid_pid;
      o["name"] = d.name;
      o["speed"] = d.speed;
      o["driver"] = d.driver;
      list.push_back(std::move(o));
    }
    return pretty(list) + "\n";
  }
  if (devs.empty()) return "没有能转的 USB 设备\n";
  std::string out;
  for (const auto& d : devs) {
    out += pad_right(escape_controls(d.busid), 10) + " " + escape_controls(d.vid_pid) + "  " +
           escape_controls(d.name);
    if (!d.speed.empty()) out += "  " + escape_controls(d.speed) + " Mbit/s";
    if (d.driver == "usbip-host") out += "  （已经导出了）";
    out += "\n";
  }
  return out;
}

std::string format_usb_attached(std::string_view peer, const nlohmann::json& why) {
  std::string id = json_compact(why, "id");
  return "接上了：" + std::string(peer) + " 的 " + json_shown(why, "busid", "") + "（" +
         json_shown(why, "vid_pid", "") + " " + json_shown(why, "name", "") +
         "）→ 本机虚拟 USB 口 " + json_compact(why, "port") + "，编号 " + id +
         "；在后台，vqs usb detach " + id + " 拔掉\n";
}

std::string format_usbs(const nlohmann::json& reply) {
  if (!reply.is_array() || reply.empty()) return "没有接着的 USB 设备\n";
  std::string out;
  for (const auto& e : reply) {
    out += pad_left(json_compact(e, "id"), 3) + "  " + json_shown(e, "peer", "") + " 的 " +
           pad_right(json_shown(e, "busid", ""), 8) + " " + json_shown(e, "vid_pid", "") + " " +
           json_shown(e, "name", "") + "  本机口 " + json_compact(e, "port") + "\n";
  }
  return out;
}

// This machine's devices as the share tool reports them; an empty list when it cannot.
std::vector<UsbDev> local_usb_devices() {
  std::vector<UsbDev> out;
  for (tolva::UsbDev& d : tolva::usbipd_state_or_empty()) {
    out.push_back(UsbDev{std::move(d.busid), std::move(d.vid_pid), std::move(d.name),
                         std::move(d.speed), std::move(d.driver)});
  }
  return out;
}

std::optional<std::string> usbipd_missing_hint() { return tolva::usbipd_missing_hint(); }

Task<CmdResult> cmd_usbs(fs::path dir) {
  tolva::IpcReq request = tolva::ipc::Usbs{};
  Result<nlohmann::json> reply = co_await control_value(dir, std::move(request));
  if (!reply) co_return reply.error();
  std::cout << format_usbs(*reply);
  co_return 0;
}

Task<CmdResult> cmd_usb_detach(fs::path dir, std::optional<std::string> which) {
  if (!which) co_return Error::msg("用法：vqs usb detach <编号或 busid>（vqs usb 列出来的）");
  tolva::IpcReq request = tolva::ipc::UsbDetach{*which};
  Result<nlohmann::json> reply = co_await control_value(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!reply->is_array() || reply->empty()) {
    co_return Error::msg("本机没接着 " + *which + "（vqs usb 看）");
  }
  for (const auto& e : *reply) {
    std::cout << "拔掉了：" << json_shown(e, "peer", "") << " 的 " << json_shown(e, "busid", "")
              << "\n";
  }
  co_return 0;
}

Task<CmdResult> cmd_usb(fs::path dir, std::string peer, Args args) {
  if (args.empty()) co_return co_await cmd_usbs(dir);
  const std::string& word = args[0];
  if (word == "install" || word == "list") {
    if (word == "install") {
      std::cerr << "请 " << peer << " 装 USB 分享驱动（第一次要下载、装，一两分钟）……\n";
    }
    vq::msg::req::Usb usb;
    usb.op = word;
    vq::msg::Req request = std::move(usb);
    Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
    if (!opened) co_return opened.error();
    std::string note = std::move(opened->note);
    opened->stream = CtlStream();
    if (word == "install") {
      std::cout << escape_controls(note) << "\n";
      co_return 0;
    }
    Result<std::vector<UsbDev>> devs = parse_usb_list(note);
    if (!devs) co_return devs.error();
    std::cout << format_usb_devs(*devs, json_flag(args));
    co_return 0;
  }
  if (word == "attach") {
    if (args.size() < 2)
      co_return Error::msg("用法：vqs <ID> usb attach <busid>（vqs <ID> usb list 看）");
    tolva::IpcReq request = tolva::ipc::UsbAttach{peer, args[1]};
    Result<vq::msg::Resp> reply = co_await control_resp(dir, std::move(request));
    if (!reply) co_return reply.error();
    if (!reply->ok) co_return Error::msg(reply->why.value_or(""));
    std::cout << format_usb_attached(peer, parse_or_null(reply->why.value_or("")));
    co_return 0;
  }
  if (word == "detach") {
    std::optional<std::string> which;
    if (args.size() >= 2) which = args[1];
    co_return co_await cmd_usb_detach(dir, which);
  }
  co_return Error::msg("usb 只认 list、attach、detach、install，不认识 " + word);
}

}  // namespace vqs
