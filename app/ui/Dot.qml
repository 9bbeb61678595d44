// The presence dot: connected, online, on the LAN, offline or unknown.
import QtQuick
import Tolva

Rectangle {
  property string presence: "unknown"
  width: 10
  height: 10
  radius: 5
  color: presence === "connected" ? "#43A047"
       : presence === "online" ? "#66BB6A"
       : presence === "lan" ? "#2196F3"
       : presence === "offline" ? AppTheme.error
       : AppTheme.outline
}
