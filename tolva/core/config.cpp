// The configuration file tolva.json: strict start-up read, default file, rewrites and the
// lenient readers of the keys that other parts read from the generic object.
#include "tolva/core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <spdlog/spdlog.h>

#include "tolva/core/data_dir_trust.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-net/json_member.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record_impl.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/text.hpp"

VQ_RECORD_INSTANTIATE(tolva::Config);
VQ_RECORD_INSTANTIATE(tolva::FwdCfg);
VQ_RECORD_INSTANTIATE(tolva::ExportCfg);
VQ_RECORD_INSTANTIATE(tolva::LinkConfig);
VQ_RECORD_INSTANTIATE(tolva::AssistantCfg);
VQ_RECORD_VALUE_INSTANTIATE(tolva::AssistantCfg);

namespace tolva {

// Process-wide: tolva.json is one file, and every writer in the process takes turns on it.
std::mutex config_file_lock;

namespace {

namespace fs = std::filesystem;
using vq::Error;
using vq::IoKind;
using vq::Result;
using vq::trim_white;
using vq::valid_utf8;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

// The whole file as UTF-8 text; the cause is the OS error, or invalid data for other bytes.
Result<std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vq::msg::os_error(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return vq::msg::os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(out))
    return Error::io(IoKind::invalid_data, "stream did not contain valid UTF-8");
  return out;
}

// The generic read: any JSON value by the same strict text rules as the typed reader.
Result<nlohmann::json> parse_generic(std::string_view text) {
  return vq::rec::from_json<nlohmann::json>(text);
}

Error invalid_file(const fs::path& path, const Error& reader) {
  return Error::io(IoKind::invalid_data, reader.text()).context(path.string() + " 格式不对");
}

// Like `mkdir -p`, every directory it makes with mode 0700.
Result<void> make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  std::error_code ec;
  if (err == EEXIST && fs::is_directory(dir, ec)) return {};
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto r = make_private_dirs(parent); !r) return r;
      if (::mkdir(dir.c_str(), 0700) == 0) return {};
      err = errno;
      if (err == EEXIST && fs::is_directory(dir, ec)) return {};
    }
  }
  return vq::msg::os_error(err);
}

bool bool_or(const nlohmann::json& config, const char* key, bool fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(key);
  return it != config.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

using vq::member;

}  // namespace

std::optional<std::string_view> retired_server_successor(std::string_view server) {
  for (const RetiredServer& r : kRetiredServers) {
    if (r.old_addr == server) return r.new_addr;
  }
  return std::nullopt;
}

std::string device_name() {
  if (const char* env = std::getenv("COMPUTERNAME"); env != nullptr) {
    std::string_view name(env);
    if (!name.empty() && valid_utf8(name)) return std::string(name);
  }
  for (const char* file : {"/etc/hostname", "/proc/sys/kernel/hostname"}) {
    Result<std::string> text = read_text(file);
    if (!text) continue;
    std::string_view name = trim_white(*text);
    if (!name.empty()) return std::string(name);
  }
  return "tolva";
}

std::string effective_name(const Config& config) {
  return config.name ? *config.name : device_name();
}

vq::Result<void> check_device_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!vq::decode_utf8(name, i, cp, len)) {
      ++i;
      continue;
    }
    if (vq::is_unsafe_in_line(cp)) {
      return Error::msg("名字里不能有控制字符（换行、Esc 这类）或改文字方向的字符");
    }
    i += len;
  }
  return {};
}

vq::Result<Config> parse_config(std::string_view text) { return vq::rec::from_json<Config>(text); }

vq::Result<AssistantCfg> parse_assistant_cfg(const nlohmann::json& value) {
  return vq::rec::from_value<AssistantCfg>(value);
}

std::filesystem::path config_path(const std::filesystem::path& dir) {
  return dir / kConfigFileName;
}

nlohmann::json read_config_json(const std::filesystem::path& dir) {
  Result<std::string> text = read_text(config_path(dir));
  if (!text) return nullptr;
  Result<nlohmann::json> value = parse_generic(*text);
  if (!value) return nullptr;
  return std::move(*value);
}

vq::Result<std::string> pretty_json(const nlohmann::json& value) {
  try {
    return value.dump(2, ' ', false) + "\n";
  } catch (const nlohmann::json::exception& e) {
    // Only text that is not UTF-8 gets here; parsed values never hold such text.
    return Error::io(IoKind::invalid_data, e.what());
  }
}

vq::Result<void> create_default_config(const std::filesystem::path& dir) {
  const fs::path path = config_path(dir);
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));  // only whether it can be read
  if (!ec) return {};
  if (auto r = make_private_dirs(dir); !r) return r.error().context("建 " + dir.string());
  // Nothing is written into a directory that someone else may have prepared.
  if (auto r = check_data_dir(dir); !r) return r;

  const std::string name = device_name();
  nlohmann::json value = nlohmann::json::object();
  value["server"] = kDefaultServer;
  value["server_fp"] = kDefaultServerFp;
  value["name"] = name;
  value["auth"] = "password";
  value["accept_click"] = true;
  value["accept_otp"] = true;
  value["allow"] = nlohmann::json::object();
  Result<std::string> text = pretty_json(value);
  if (!text) return text.error().context("写 " + path.string());

  // Through a temporary file like every other write, so a crash never leaves half a file.
  if (Result<void> r = vq::replace_file(path, *text); !r) {
    return r.error().cause()->context("写 " + path.string());
  }
  spdlog::info(
      "{} 没有：建了默认配置（官方服务器、设备名 {}、一次性密码开着——vqs otp 看；固定密码 vqs "
      "passwd、密钥对 vqs key）",
      path.string(), name);
  return {};
}

void make_data_dir_private(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  const mode_t mode = st.st_mode & 07777;
  // The service's keeps the search bits through which users reach its control socket.
  std::error_code ec;
  const bool service = fs::equivalent(dir, service_data_dir(), ec);
  const mode_t want = mode & ~static_cast<mode_t>(service ? 066 : 077);
  if (want == mode) return;
  if (::chmod(dir.c_str(), want) != 0) {
    spdlog::warn("数据目录 {} 别的用户也能看（权限 {:04o}），改不了：{}", dir.string(), mode,
                 std::strerror(errno));
    return;
  }
  spdlog::info("数据目录 {} 别的用户也能看（权限 {:04o}）：改成了 {:04o}", dir.string(), mode,
               want);
}

vq::Result<Config> load_config(const std::filesystem::path& dir) {
  if (auto r = check_data_dir(dir); !r) return r.error();
  make_data_dir_private(dir);
  const fs::path path = config_path(dir);
  Result<std::string> text = read_text(path);
  if (!text) {
    return text.error().context("读 " + path.string() + "（至少要有 server、server_fp）");
  }
  Result<Config> config = parse_config(*text);
  if (!config) return invalid_file(path, config.error());

  if (std::optional<std::string_view> moved = retired_server_successor(config->server)) {
    const std::string new_addr(*moved);
    spdlog::info("服务器 {} 搬到了 {}：tolva.json 改成新地址", config->server, new_addr);
    Result<void> r =
        rewrite_config(dir, [&new_addr](nlohmann::json& v) { v["server"] = new_addr; });
    if (!r) spdlog::warn("tolva.json 写不回去（这次照样连新地址）：{}", r.error().text());
    config->server = new_addr;
  }
  return config;
}

vq::Result<void> rewrite_config(const std::filesystem::path& dir, const ConfigChange& change) {
  const fs::path path = config_path(dir);
  std::lock_guard lock(config_file_lock);
  Result<std::string> text = read_text(path);
  if (!text) return text.error().context("读 " + path.string());
  Result<nlohmann::json> value = parse_generic(*text);
  if (!value) return invalid_file(path, value.error());
  if (!value->is_object()) return Error::msg(path.string() + " 不是一个 JSON 对象");
  if (Result<void> r = change(*value); !r) return r;
  Result<std::string> out = pretty_json(*value);
  if (!out) return out.error().context("写 " + vq::tmp_sibling(path, vq::TmpName::suffix).string());
  return vq::replace_file(path, *out);
}

// ---- relay_via -------------------------------------------------------------------------------

std::optional<RelayPath> parse_relay_path(std::string_view text) {
  text = trim_white(text);
  if (text == "off") return RelayOff{};
  if (text.starts_with("udp:")) {
    if (auto addr = parse_socket_addr(text.substr(4))) return UdpRelay{*addr};
    return std::nullopt;
  }
  if (text.starts_with("tcp:")) {
    if (auto tcp = vq::net::split_tcp_endpoint(text.substr(4))) return *tcp;
    return std::nullopt;
  }
  return std::nullopt;
}

std::map<std::string, RelayPath> read_relay_via(const std::map<std::string, std::string>& via) {
  std::map<std::string, RelayPath> out;
  for (const auto& [name, text] : via) {
    if (std::optional<RelayPath> path = parse_relay_path(text)) {
      out.emplace(name, std::move(*path));
    } else {
      spdlog::warn("tolva.json 的 relay_via.{} 看不懂（{}），不管它", name, text);
    }
  }
  return out;
}

// ---- keys outside Config ---------------------------------------------------------------------

std::string_view auth_mode_text(AuthMode mode) {
  switch (mode) {
    case AuthMode::allow:
      return "allow";
    case AuthMode::ask:
      return "ask";
    case AuthMode::password:
      return "password";
  }
  return "allow";
}

Admission read_admission(const nlohmann::json& config) {
  Admission out;
  if (const nlohmann::json* auth = member(config, "auth"); auth != nullptr && auth->is_string()) {
    const std::string& text = auth->get_ref<const std::string&>();
    if (text == "ask") {
      out.auth = AuthMode::ask;
    } else if (text == "password") {
      out.auth = AuthMode::password;
    } else if (text != "allow") {
      spdlog::warn("tolva.json 的 auth 不认识：{}（只认 allow / ask / password），按授权名单",
                   text);
    }
  }
  out.accept_password = bool_or(config, "accept_password", out.auth == AuthMode::password);
  out.accept_click = bool_or(config, "accept_click", out.auth == AuthMode::ask);
  out.accept_otp = bool_or(config, "accept_otp", out.accept_password);
  return out;
}

std::map<std::string, bool> default_features() {
  return {{"desktop", true}, {"call", true},    {"file", true},  {"clip", true},
          {"shell", false},  {"vpn", false},    {"exit", false}, {"fwd", false},
          {"mount", false},  {"serial", false}, {"usb", false},  {"joy", false}};
}

std::map<std::string, bool> read_features(const nlohmann::json& config) {
  std::map<std::string, bool> out = default_features();
  const nlohmann::json* features = member(config, "features");
  if (features == nullptr || !features->is_object()) return out;
  for (const auto& [name, value] : features->items()) {
    if (value.is_boolean()) out[name] = value.get<bool>();
  }
  return out;
}

std::optional<PwHash> read_password(const nlohmann::json& config) {
  const nlohmann::json* password = member(config, "password");
  if (password == nullptr) return std::nullopt;
  Result<PwHash> hash = vq::rec::from_value<PwHash>(*password);
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

nlohmann::json read_ui(const nlohmann::json& config) {
  const nlohmann::json* ui = member(config, "ui");
  return ui != nullptr && ui->is_object() ? *ui : nlohmann::json::object();
}

}  // namespace tolva
