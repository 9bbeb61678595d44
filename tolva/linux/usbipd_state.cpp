// The share tool on Linux: tolva-usbipd beside the running program (or the test's stand-in),
// usable only while the kernel's USB/IP programs are on the path.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "tolva/core/usb.hpp"
#include "vq-net/run_command.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;
using vq::Error;
using vq::Result;

namespace {

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> tool_candidate() {
  if (const char* test = std::getenv("TOLVA_TEST_USBIPD"); test != nullptr && *test != '\0') {
    return fs::path(test);
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self.parent_path() / "tolva-usbipd";
}

}  // namespace

std::optional<std::string> find_usbipd() {
  std::optional<fs::path> tool = tool_candidate();
  if (!tool) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*tool, ec))) return std::nullopt;
  if (!on_path("usbip") || !on_path("usbipd")) return std::nullopt;
  return tool->string();
}

std::optional<std::string> usbipd_missing_hint() {
  if (find_usbipd()) return std::nullopt;
  return std::string(kUsbipdMissingHint);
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
