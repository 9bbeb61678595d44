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
#include "tolva/core/service.hpp"
#include "vq-net/text.hpp"

namespace tolva::ffi {

namespace fs = std::filesystem;
using vq::Error;
using vq::Result;

Result<void> service_ctl(std::int32_t op) {
  switch (op) {
    case 1:
      return tolva::start_service();
    case 2:
      return tolva::stop_service();
    default:
      return Error::msg(fmt::format("不认识的操作 {}（1 起、2 停）", op));
  }
}

// The call must be qualified: without it the name would resolve to this function and recurse.
int service_state() { return static_cast<int>(tolva::service_state()); }

std::string default_dir() {
  std::optional<std::string> env = env_value("TOLVA_DIR");
  // An empty or non-UTF-8 value counts as unset, so the next default applies instead of a path
  // with no usable name.
  if (env && (env->empty() || !valid_utf8(*env))) env.reset();
  return lossy_utf8(resolve_data_dir(std::nullopt, env).string());
}

Result<void> run_cli(const std::vector<std::string>& args) {
  // The first argument is skipped, so a list of one reports None and {"x", "agent"} reports agent.
  // The result is an error in both cases.
  const std::string first =
      args.size() > 1 ? fmt::format("Some({})", vq::debug_quoted(args[1])) : std::string("None");
  return Error::msg(fmt::format("不认识的参数 {}（这里只管 macOS 的 service / agent）", first));
}

}  // namespace tolva::ffi
