// Who may connect, and the switchable services of peers let in by approval or temporary password.
#include "tolva/auth/auth_policy.hpp"

#include <algorithm>

#include "tolva/core/config.hpp"
#include "vq-net/json_member.hpp"

namespace tolva {

namespace {

using vq::member;

std::map<std::string, std::vector<std::string>> read_allow(const nlohmann::json& config) {
  const nlohmann::json* allow = member(config, "allow");
  if (allow == nullptr || !allow->is_object()) return {};
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [peer, services] : allow->items()) {
    if (!services.is_array()) return {};
    std::vector<std::string> list;
    for (const nlohmann::json& s : services) {
      if (!s.is_string()) return {};
      list.push_back(s.get<std::string>());
    }
    out.emplace(peer, std::move(list));
  }
  return out;
}

}  // namespace

AuthPolicy parse_auth_settings(const nlohmann::json& config) {
  const Admission admission = read_admission(config);
  AuthPolicy policy;
  policy.accept_password = admission.accept_password;
  policy.accept_click = admission.accept_click;
  policy.accept_otp = admission.accept_otp;
  policy.allow = read_allow(config);
  if (const nlohmann::json* features = member(config, "features");
      features != nullptr && features->is_object()) {
    for (const auto& [name, value] : features->items()) {
      if (value.is_boolean()) policy.features[name] = value.get<bool>();
    }
  }
  policy.password = read_password(config);
  if (const nlohmann::json* name = member(config, "name"); name != nullptr && name->is_string()) {
    policy.name = name->get<std::string>();
  }
  return policy;
}

bool feature_enabled(const AuthPolicy& policy, std::string_view feature) {
  if (auto it = policy.features.find(std::string(feature)); it != policy.features.end()) {
    return it->second;
  }
  auto known = std::find_if(kFeatures.begin(), kFeatures.end(),
                            [&](const FeatureInfo& f) { return f.name == feature; });
  return known != kFeatures.end() && known->on;
}

nlohmann::json default_features(const AuthPolicy& policy) {
  nlohmann::json out = nlohmann::json::object();  // its keys are kept sorted
  for (const FeatureInfo& f : kFeatures) out[std::string(f.name)] = feature_enabled(policy, f.name);
  return out;
}

std::string service_label(std::string_view service) {
  for (const FeatureInfo& f : kFeatures) {
    if (f.name == service) return std::string(f.label);
  }
  if (service == "present") return "给你看东西（摄像头、屏幕、目录）";
  if (service == "wake") return "网络唤醒";
  if (service == "power") return "电源键";
  return std::string(service);
}

std::string host_display_name(const AuthPolicy& policy) {
  return policy.name ? *policy.name : device_name();
}

}  // namespace tolva
