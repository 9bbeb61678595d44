// The text shown for a missing device permission, and the call that opens the system's settings
// for it.
#pragma once

#include <QString>

namespace tolva::ui {

class IosPerm {
 public:
  // The missing permissions by name; restricted ones get the restriction's text.
  static QString hint();
  // No window program here answers the permission channel: nothing to open.
  static void openSettings() {}
};

}  // namespace tolva::ui
