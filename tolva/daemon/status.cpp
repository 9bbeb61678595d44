// The control `status` answer: the node's snapshot completed with admission, version and denials.
#include "tolva/daemon/status.hpp"

#include <algorithm>
#include <utility>

#include "vq-net/version.hpp"

namespace tolva {

std::string_view auth_mode(const AdmissionSnapshot& admission) {
  if (admission.password_set || admission.accept_otp) {
    return admission.accept_click ? "both" : "password";
  }
  return admission.accept_click ? "ask" : "allow";
}

nlohmann::json complete_status(nlohmann::json node, const DeniedLookup& denied,
                               const StatusExtras& extras) {
  if (auto peers = node.find("peers"); peers != node.end() && peers->is_array()) {
    for (auto& entry : *peers) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      if (id == entry.end() || !id->is_string()) continue;
      auto services = denied(id->get_ref<const std::string&>());
      std::ranges::sort(services);
      services.erase(std::unique(services.begin(), services.end()), services.end());
      if (!services.empty()) entry["denied"] = std::move(services);
      if (extras.used) {
        auto used = extras.used(id->get_ref<const std::string&>());
        std::ranges::sort(used);
        used.erase(std::unique(used.begin(), used.end()), used.end());
        if (!used.empty()) entry["svcs"] = std::move(used);
      }
    }
  }
  if (extras.admission) {
    const auto& admission = *extras.admission;
    node["otp"] = admission.otp;
    node["auth_mode"] = std::string(auth_mode(admission));
    // Equal to accept_otp by design; the fixed-password setting travels in password_set.
    node["accept_password"] = admission.accept_otp;
    node["accept_otp"] = admission.accept_otp;
    node["accept_click"] = admission.accept_click;
    node["password_set"] = admission.password_set;
  }
  node["app_version"] = std::string(vq::kVersion);
  node["src_rev"] = std::string(vq::src_rev());
  if (extras.update) node["update"] = *extras.update;
  if (extras.service) node["service"] = *extras.service;
  return node;
}

nlohmann::json complete_status(nlohmann::json node,
                               const std::map<std::string, std::vector<std::string>>& denied,
                               const StatusExtras& extras) {
  const DeniedLookup lookup = [&denied](std::string_view device_id) {
    const auto found = denied.find(std::string(device_id));
    return found == denied.end() ? std::vector<std::string>{} : found->second;
  };
  return complete_status(std::move(node), lookup, extras);
}

}  // namespace tolva
