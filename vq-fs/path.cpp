// The checks of request paths and of names being created, and which requests change something.
#include <optional>

#include "vq-fs/log.hpp"
#include "vq-fs/server.hpp"
#include "vq-net/text.hpp"

namespace vq::fs {

FsData empty_data() {
  static const FsData kEmpty = std::make_shared<const std::vector<std::uint8_t>>();
  return kEmpty;
}

std::variant<std::vector<std::string>, std::int32_t> check_fs_path(std::string_view path) {
  std::vector<std::string> names;
  if (path.empty()) return names;
  if (path.size() > kFsPathMax) return 36;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == "..") {
      fs_log("vq_fs")->warn("目录映射：拒绝越界或不规范的路径 {}", debug_quoted(path));
      return 13;
    }
    if (name.find('\0') != std::string_view::npos) return 22;
    if (name.size() > kFsNameMax) return 36;
    names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

std::optional<std::int32_t> check_name(std::string_view name, bool creating) {
  // What this system can hold is what a name may be: ":", "\\", "?", a trailing dot or space and
  // device names of other systems are ordinary characters and names here.
  static_cast<void>(creating);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return 13;
  }
  if (name.find('\0') != std::string_view::npos) return 22;
  if (name.size() > kFsNameMax) return 36;
  return std::nullopt;
}

bool changes_something(const FsReq& request) {
  if (const auto* open = std::get_if<req::Open>(&request)) return open->write || open->truncate;
  if (const auto* access = std::get_if<req::Access>(&request)) return (access->mask & 2) != 0;
  return std::holds_alternative<req::Write>(request) ||
         std::holds_alternative<req::Create>(request) ||
         std::holds_alternative<req::Mkdir>(request) ||
         std::holds_alternative<req::Unlink>(request) ||
         std::holds_alternative<req::Rmdir>(request) ||
         std::holds_alternative<req::Rename>(request) ||
         std::holds_alternative<req::Setattr>(request) ||
         std::holds_alternative<req::Symlink>(request) ||
         std::holds_alternative<req::WriteFile>(request);
}

}  // namespace vq::fs
