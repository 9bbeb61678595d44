// The missing-permission hint.
#include "app/core/ios_perm.hpp"

#include <QStringList>

#include "app/core/l10n/l10n.hpp"

namespace tolva::ui {

namespace {

// The permissions this build asks for, and those the device restricts (none here).
const QStringList kMissing{QStringLiteral("mic")};
const QStringList kRestricted{};

}  // namespace

QString IosPerm::hint() {
  QStringList names;
  bool restricted = false;
  for (const QString& p : kMissing) {
    names.append(tr("ios_perm_" + p));
    restricted = restricted || kRestricted.contains(p);
  }
  const QString what = names.join(tr("list_sep"));
  return tr(restricted ? "ios_perm_restricted" : "ios_perm_denied", {{"what", what}});
}

}  // namespace tolva::ui
