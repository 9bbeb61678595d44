// The share tool on Linux: tolva-usbipd, installed beside tolva and vqs (or the test's stand-in),
// usable only while the kernel's USB/IP programs are there too, and where those programs are.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "tolva/core/config.hpp"
#include "tolva/core/usb.hpp"
#include "vq-net/run_command.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;
using vq::Error;
using vq::Result;

namespace {

constexpr std::string_view kHelper = "tolva-usbipd";
// Where Debian puts usbip, usbipd and modprobe; a user's PATH holds none of them.
constexpr std::string_view kSystemDirs = "/usr/local/sbin:/usr/sbin:/sbin";

std::optional<fs::path> executable_in(std::string_view dir, std::string_view program) {
  if (dir.empty()) return std::nullopt;
  fs::path candidate = fs::path(dir) / program;
  if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return std::nullopt;
}

// The first directory of a colon-separated list that holds `program`.
std::optional<fs::path> lookup_in(std::string_view dirs, std::string_view program) {
  std::string_view rest = dirs;
  for (;;) {
    const std::size_t colon = rest.find(':');
    if (auto found = executable_in(rest.substr(0, colon), program)) return found;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> path_lookup(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return lookup_in(path, program);
}

// Beside the running program (tolva and vqs are installed together with it), else on PATH.
std::optional<fs::path> helper_path() {
  if (const char* test = std::getenv("TOLVA_TEST_USBIPD"); test != nullptr && *test != '\0') {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(test, ec))) return std::nullopt;
    return fs::path(test);
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto beside = executable_in(self.parent_path().string(), kHelper)) return beside;
  }
  return path_lookup(kHelper);
}

bool tools_present() { return find_system_tool("usbip") && find_system_tool("usbipd"); }

}  // namespace

std::optional<std::string> find_system_tool(std::string_view program) {
  if (std::optional<fs::path> found = path_lookup(program)) return found->string();
  // Tests name their own directories, so that this machine's programs do not count.
  const char* test = std::getenv("TOLVA_TEST_SYSTEM_DIRS");
  std::optional<fs::path> found = lookup_in(test != nullptr ? test : kSystemDirs, program);
  if (!found) return std::nullopt;
  return found->string();
}

std::optional<std::string> find_usbipd() {
  std::optional<fs::path> tool = helper_path();
  if (!tool || !tools_present()) return std::nullopt;
  return tool->string();
}

std::optional<std::string> find_usbip() { return find_system_tool("usbip"); }

std::optional<std::string> usbipd_missing_hint() {
  if (!helper_path()) return std::string(kUsbipdHelperMissingHint);
  if (!tools_present()) return std::string(kUsbipdMissingHint);
  return std::nullopt;
}

std::string usbipd_missing_message() {
  if (!helper_path()) return usbipd_helper_missing_message(device_name());
  return usbipd_missing_message(device_name());
}

Result<std::vector<UsbDev>> usbipd_state() {
  std::optional<std::string> tool = find_usbipd();
  if (!tool) return Error::msg(usbipd_missing_message());
  Result<vq::CommandOutput> ran = vq::run_command({*tool, "state"});
  if (!ran) return ran.error().context("跑 usbipd state");
  if (ran->status != 0) {
    return Error::msg("usbipd state：" + std::string(vq::trim_white(vq::lossy_utf8(ran->err))));
  }
  return parse_usbipd_devices(ran->out);
}

std::vector<UsbDev> usbipd_state_or_empty() {
  Result<std::vector<UsbDev>> devs = usbipd_state();
  if (!devs) return {};
  return std::move(*devs);
}

}  // namespace tolva
