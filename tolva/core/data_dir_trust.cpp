// The ownership and mode checks of the data directory and of its key and configuration files.
#include "tolva/core/data_dir_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "tolva/core/authkeys.hpp"
#include "tolva/core/config.hpp"

namespace tolva {

namespace fs = std::filesystem;

namespace {

bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Whoever can write it decides what the daemon reads.
bool others_write(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

std::optional<std::string> untrusted_data_dir(const fs::path& dir) {
  const std::string shown = dir.string();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fmt::format("数据目录 {} 看不了：{}", shown, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("数据目录 {} 不是目录", shown);
  if (!trusted_owner(st.st_uid)) {
    return fmt::format(
        "数据目录 {} 属于用户 {}，不是跑 tolva 的用户 {}：tolva 不用它。换一个自己的目录，或者 "
        "chown {} {}",
        shown, st.st_uid, ::geteuid(), ::geteuid(), shown);
  }
  if (others_write(st.st_mode)) {
    return fmt::format(
        "数据目录 {} 别的用户也能写（权限 {:04o}）：tolva 不用它。改成只有自己能写：chmod go-w {}",
        shown, st.st_mode & 07777, shown);
  }
  return std::nullopt;
}

std::optional<std::string> untrusted_data_file(const fs::path& path) {
  const std::string shown = path.string();
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("{} 看不了：{}", shown, std::strerror(errno));
  }
  if (S_ISLNK(link.st_mode) && !trusted_owner(link.st_uid)) {
    return fmt::format("{} 是用户 {} 建的链接：tolva 不跟它。不是你建的就删掉它", shown,
                       link.st_uid);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fmt::format("{} 指向的文件看不了：{}", shown, std::strerror(errno));
  }
  if (!trusted_owner(st.st_uid)) {
    return fmt::format(
        "{} 属于用户 {}，不是跑 tolva 的用户 {}：tolva 不用它。不是你放的就删掉它，是的话 chown "
        "{} {}",
        shown, st.st_uid, ::geteuid(), ::geteuid(), shown);
  }
  if (others_write(st.st_mode)) {
    return fmt::format(
        "{} 别的用户也能写（权限 {:04o}）：tolva 不用它。改成只有自己能写：chmod go-w {}", shown,
        st.st_mode & 07777, shown);
  }
  return std::nullopt;
}

vq::Result<void> check_data_dir(const fs::path& dir) {
  if (std::optional<std::string> why = untrusted_data_dir(dir)) return vq::Error::msg(*why);
  const std::array<std::string_view, 6> files = {kConfigFileName, "key.der",           "cert.der",
                                                 kPrivateKeyFile, kAuthorizedKeysFile, "keys.json"};
  for (std::string_view name : files) {
    if (std::optional<std::string> why = untrusted_data_file(dir / name)) {
      return vq::Error::msg(*why);
    }
  }
  return {};
}

}  // namespace tolva
