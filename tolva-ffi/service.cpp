// The system service as the application sees it, and the small informational exports.
#include "tolva-ffi/service.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva/core/entry.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-net/text.hpp"

namespace tolva::ffi {

namespace fs = std::filesystem;
using vq::Error;
using vq::Result;

Result<void> service_ctl(std::int32_t op) {
  switch (op) {
    case 1:
      return start_service();
    case 2:
      return stop_service();
    default:
      return Error::msg(fmt::format("不认识的操作 {}（1 起、2 停）", op));
  }
}

std::string wait_timeout_text(std::chrono::seconds limit, int last, int wanted) {
  return fmt::format("等了 {} 秒，服务还是状态 {}（要 {}）", limit.count(), last, wanted);
}

std::string default_dir() {
  const char* env = std::getenv("TOLVA_DIR");
  if (env != nullptr && env[0] != '\0' && valid_utf8(env)) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(env), ec);
    return lossy_utf8(ec ? std::string(env) : absolute.string());
  }
  if (service_state() != 0) return lossy_utf8(service_data_dir().string());
  // The user's configuration directory stands where other systems keep APPDATA.
  if (Result<fs::path> user = resolve_data_dir(std::nullopt, std::nullopt)) {
    return lossy_utf8(user->string());
  }
  std::error_code ec;
  return lossy_utf8((fs::current_path(ec) / "tolva").string());
}

Result<void> run_cli(const std::vector<std::string>& args) {
  const std::string first =
      args.size() > 1 ? fmt::format("Some({})", vq::debug_quoted(args[1])) : std::string("None");
  return Error::msg(fmt::format("不认识的参数 {}（这里只管 macOS 的 service / agent）", first));
}

}  // namespace tolva::ffi
