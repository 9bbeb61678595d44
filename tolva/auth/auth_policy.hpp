// Who may connect to this host and which switchable services ("features") a peer admitted only by
// approval or by the temporary password may use, with the Chinese labels of every service.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/core/persisted.hpp"

namespace tolva {

struct AuthPolicy {
  std::optional<PwHash> password;  // the fixed password's verifier
  std::optional<std::string> name;
  std::map<std::string, std::vector<std::string>>
      allow;                             // former authorisation list; grants nothing
  std::map<std::string, bool> features;  // explicit switches only
  bool accept_password = false;
  bool accept_otp = false;
  bool accept_click = false;

  bool operator==(const AuthPolicy&) const = default;
};

struct FeatureInfo {
  std::string_view name;
  bool on;  // default
  std::string_view label;
};

// In the order that logs and settings list them.
inline constexpr std::array<FeatureInfo, 12> kFeatures{{
    {"desktop", true, "远程桌面"},
    {"call", true, "视频通话"},
    {"file", true, "文件"},
    {"clip", true, "剪贴板"},
    {"shell", false, "终端"},
    {"vpn", false, "内网穿透"},
    {"exit", false, "经本机上网（出口）"},
    {"fwd", false, "端口转发"},
    {"mount", false, "目录映射"},
    {"serial", false, "串口"},
    {"usb", false, "USB 设备"},
    {"joy", false, "手柄遥控"},
}};

// The authorisation keys of the parsed tolva.json (or null). Never fails.
AuthPolicy parse_auth_settings(const nlohmann::json& config);
bool feature_enabled(const AuthPolicy& policy, std::string_view feature);
// The twelve features with their effective values, keys sorted.
nlohmann::json default_features(const AuthPolicy& policy);
std::string service_label(std::string_view service);
// The policy's name, else the computer's name.
std::string host_display_name(const AuthPolicy& policy);

}  // namespace tolva
