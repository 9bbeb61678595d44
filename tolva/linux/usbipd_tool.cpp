// tolva-usbipd: the share tool of this platform. "state" reads the USB devices from sysfs in the
// form the daemon reads; "bind" and "unbind" drive the kernel's usbip-host through the usbip
// programs (found on PATH or where Debian puts them), whose exit codes and output pass through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nettle/sha1.h>
#include <nlohmann/json.hpp>

#include "tolva/core/usb.hpp"
#include "vq-net/run_command.hpp"
#include "vq-net/text.hpp"

namespace {

namespace fs = std::filesystem;

// Names the GUIDs of this tool's shares (a random namespace of our own).
constexpr std::array<std::uint8_t, 16> kGuidNamespace{
    0x5f, 0x1c, 0x2a, 0x0e, 0x7b, 0x4d, 0x4c, 0x39, 0x9a, 0x8e, 0x3d, 0x6f, 0x0b, 0x2c, 0x41, 0xa7};
// The kernel's SDEV_ST_USED in usbip_status: a client has the device.
constexpr std::string_view kStatusUsed = "2";
constexpr std::uint16_t kUsbipPort = 3240;

struct SysDevice {
  std::string busid;
  std::string vendor;   // four hexadecimal digits as sysfs has them
  std::string product;  // idProduct
  std::optional<std::string> serial;
  std::optional<std::string> description;
  std::string driver;
  std::optional<std::string> status;
};

std::optional<std::string> read_attr(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::string(vq::trim_white(vq::lossy_utf8(text.str())));
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return s;
}

// Every USB device of the tree but hubs and interfaces, by bus ID.
std::vector<SysDevice> scan(const fs::path& sysfs) {
  std::vector<SysDevice> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(sysfs / "bus/usb/devices", ec)) {
    const std::string name = e.path().filename().string();
    if (!tolva::is_busid(name)) continue;
    const fs::path dir = e.path();
    if (read_attr(dir / "bDeviceClass").value_or("") == "09") continue;
    SysDevice d;
    d.busid = name;
    d.vendor = read_attr(dir / "idVendor").value_or("");
    d.product = read_attr(dir / "idProduct").value_or("");
    d.serial = read_attr(dir / "serial");
    d.description = read_attr(dir / "product");
    std::error_code lec;
    const fs::path driver = fs::read_symlink(dir / "driver", lec);
    if (!lec) d.driver = driver.filename().string();
    d.status = read_attr(dir / "usbip_status");
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](const SysDevice& a, const SysDevice& b) {
    return tolva::busid_less(a.busid, b.busid);
  });
  return out;
}

// A name-based GUID (version 5) of what names the device where it is plugged in.
std::string share_guid(const SysDevice& d) {
  const std::string name = fmt::format("{}\n{}\n{}\n{}", d.busid, lower(d.vendor), lower(d.product),
                                       d.serial.value_or(""));
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, kGuidNamespace.size(), kGuidNamespace.data());
  sha1_update(&ctx, name.size(), reinterpret_cast<const std::uint8_t*>(name.data()));
  std::array<std::uint8_t, SHA1_DIGEST_SIZE> digest{};
  sha1_digest(&ctx, digest.size(), digest.data());
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

bool shared(const SysDevice& d) { return d.driver == "usbip-host"; }

nlohmann::json state_json(const std::vector<SysDevice>& devices) {
  nlohmann::json list = nlohmann::json::array();
  for (const SysDevice& d : devices) {
    nlohmann::json o;
    o["BusId"] = d.busid;
    o["InstanceId"] = fmt::format("USB\\VID_{}&PID_{}\\{}", upper(d.vendor), upper(d.product),
                                  d.serial.value_or(""));
    o["Description"] = d.description ? nlohmann::json(*d.description) : nlohmann::json(nullptr);
    // The kernel tells that a client has the device, not who: the text only says "in use".
    o["ClientIPAddress"] =
        shared(d) && d.status == kStatusUsed ? nlohmann::json("") : nlohmann::json(nullptr);
    o["PersistedGuid"] = shared(d) ? nlohmann::json(share_guid(d)) : nlohmann::json(nullptr);
    list.push_back(std::move(o));
  }
  return nlohmann::json{{"Devices", std::move(list)}};
}

bool is_guid(std::string_view g) {
  if (g.size() != 36) return false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const char c = g[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The Debian package that holds one of the programs this tool runs.
std::string_view package_of(std::string_view program) {
  return program == "modprobe" ? "kmod" : "usbip";
}

// Runs one of the system's programs, found where Debian puts it, and passes its output through;
// `ran` gets the output and the exit code (1 when it could not run or a signal ended it).
int run_system_tool(std::vector<std::string> argv, vq::CommandOutput* ran_out = nullptr) {
  std::optional<std::string> program = tolva::find_system_tool(argv[0]);
  if (!program) {
    std::cerr << "找不到 " << argv[0] << "（PATH、/usr/local/sbin、/usr/sbin、/sbin 里都没有）：装 "
              << "Debian 的 " << package_of(argv[0]) << " 包\n";
    return 1;
  }
  const std::string name = argv[0];
  argv[0] = *program;
  vq::Result<vq::CommandOutput> ran = vq::run_command(argv);
  if (!ran) {
    std::cerr << "跑 " << name << "：" << ran.error().text() << "\n";
    return 1;
  }
  std::cout << ran->out << std::flush;
  std::cerr << ran->err << std::flush;
  if (ran_out != nullptr) *ran_out = *ran;
  return ran->signal != 0 || ran->status < 0 ? 1 : ran->status;
}

int pass_through(const std::vector<std::string>& argv) { return run_system_tool(argv); }

bool usbip_listening() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kUsbipPort);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return up;
}

// The server this tool started, by the file its pid is in; stopped once nothing is shared.
fs::path started_pid_file(const fs::path& run) { return run / "tolva-usbipd.pid"; }

// Stops the server this tool started once no device is bound to usbip-host any more: it
// listens on every address, and must not outlive the shares it was started for.
void stop_idle_server(const fs::path& sysfs, const fs::path& run) {
  const fs::path file = started_pid_file(run);
  const std::optional<std::string> text = read_attr(file);
  if (!text) return;
  const std::vector<SysDevice> devices = scan(sysfs);
  if (std::any_of(devices.begin(), devices.end(), shared)) return;
  std::error_code ec;
  fs::remove(file, ec);
  int pid = 0;
  const auto [end, perr] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (perr != std::errc() || end != text->data() + text->size() || pid <= 1) return;
  // Only the server itself: the pid may have gone to another program since.
  if (read_attr(fs::path("/proc") / std::to_string(pid) / "comm").value_or("") != "usbipd") return;
  if (::kill(pid, SIGTERM) == 0) std::cout << "停了 tolva 起的 usbipd（进程 " << pid << "）\n";
}

int bind_device(const fs::path& sysfs, const fs::path& run, const std::string& busid) {
  if (!fs::exists(sysfs / "module/usbip_host")) {
    if (int loaded = pass_through({"modprobe", "usbip-host"}); loaded != 0) {
      std::cerr << "内核模块 usbip-host 没加载上，分享不了 " << busid << "\n";
      return loaded;
    }
  }
  vq::CommandOutput ran;
  const int code = run_system_tool({"usbip", "bind", "-b", busid}, &ran);
  const bool already = lower(ran.out + ran.err).find("already") != std::string::npos;
  // The server listens on every address: the one started here is stopped again by the unbind
  // that leaves nothing shared.
  if ((code == 0 || already) && !usbip_listening()) {
    const std::string pid_option = "--pid=" + started_pid_file(run).string();
    if (int started = pass_through({"usbipd", "-D", pid_option}); started != 0 && code == 0) {
      return started;
    }
  }
  return code;
}

int unbind_busid(const fs::path& sysfs, const fs::path& run, const std::string& busid) {
  const int code = pass_through({"usbip", "unbind", "-b", busid});
  stop_idle_server(sysfs, run);
  return code;
}

int unbind_guid(const fs::path& sysfs, const fs::path& run, const std::string& guid) {
  const std::string want = lower(guid);
  for (const SysDevice& d : scan(sysfs)) {
    if (shared(d) && share_guid(d) == want) return unbind_busid(sysfs, run, d.busid);
  }
  std::cout << "没有按 GUID " << want << " 共享的设备\n";
  return 0;
}

int usage() {
  std::cerr
      << "用法：tolva-usbipd [--sysfs <目录>] [--run <目录>] state | bind --busid <busid> | unbind "
         "--guid <GUID> | unbind --busid <busid>\n";
  return 2;
}

int bad_busid(std::string_view busid) {
  std::cerr << busid << " 不是 USB 设备的 busid（像 1-2、3-1.4）\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path sysfs = "/sys";
  fs::path run = "/run";
  for (bool more = true; more;) {
    more = false;
    if (args.size() >= 2 && (args[0] == "--sysfs" || args[0] == "--run")) {
      (args[0] == "--sysfs" ? sysfs : run) = args[1];
      args.erase(args.begin(), args.begin() + 2);
      more = true;
    }
  }
  if (args.size() == 1 && args[0] == "state") {
    std::cout
        << state_json(scan(sysfs)).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "bind" && args[1] == "--busid") {
    if (!tolva::is_busid(args[2])) return bad_busid(args[2]);
    return bind_device(sysfs, run, args[2]);
  }
  if (args.size() == 3 && args[0] == "unbind" && args[1] == "--busid") {
    if (!tolva::is_busid(args[2])) return bad_busid(args[2]);
    return unbind_busid(sysfs, run, args[2]);
  }
  if (args.size() == 3 && args[0] == "unbind" && args[1] == "--guid") {
    if (!is_guid(args[2])) {
      std::cerr << args[2] << " 不是 GUID\n";
      return 2;
    }
    return unbind_guid(sysfs, run, args[2]);
  }
  return usage();
}
