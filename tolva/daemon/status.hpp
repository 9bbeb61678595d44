// The control `status` answer: the node's snapshot completed with admission, version and denials.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolva {

// One copy of the admission state, taken under its lock.
struct AdmissionSnapshot {
  std::string otp;  // the current one-time password
  bool password_set = false;
  bool accept_otp = false;
  bool accept_click = false;

  bool operator==(const AdmissionSnapshot&) const = default;
};

// "both", "password", "ask" or "allow": whether a credential admits, and whether a click does.
std::string_view auth_mode(const AdmissionSnapshot& admission);

// The services refused to one peer (by device ID) on its live connections; empty when none.
using DeniedLookup = std::function<std::vector<std::string>(std::string_view device_id)>;

// What the control handler adds besides the per-connection denials.
struct StatusExtras {
  std::optional<AdmissionSnapshot> admission;  // none while the admission state does not exist
  std::optional<nlohmann::json> update;        // the latest update-check result
  std::optional<nlohmann::json> service;       // only when running as the system service
  // The services allowed to one peer on its live incoming connections, added as `svcs`.
  DeniedLookup used;
};

// Completes the node's status object into the answer; `dump()` of the result is the wire text.
// Peer entries whose `id` is not a text get no `denied`.
nlohmann::json complete_status(nlohmann::json node, const DeniedLookup& denied,
                               const StatusExtras& extras);
nlohmann::json complete_status(nlohmann::json node,
                               const std::map<std::string, std::vector<std::string>>& denied,
                               const StatusExtras& extras);

}  // namespace tolva
