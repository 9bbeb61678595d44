// The tools' refusals.
#include "app/core/tools.hpp"

#include <algorithm>
#include <cmath>

#include "app/core/dialogs.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"

namespace tolva::ui {

int Call::meshMax(const Json& ui) {
  const Json& v = member(ui, "meet_mesh_max");
  if (!v.is_number()) return 3;
  const double n = v.get<double>();
  if (std::isnan(n)) return 3;
  return static_cast<int>(std::clamp(std::trunc(n), 2.0, 16.0));
}

QString Call::relayDefault(const Json& ui) {
  const Json& v = member(ui, "meet_relay");
  return v.is_string() ? asText(v) : QString();
}

void startCall(const QString&) { toast(tr("call_unsupported")); }

}  // namespace tolva::ui
