// The navigation keys beside the toolbar while the tab controls an Android host: back, home,
// recents, volume and, unless the peer is a car, power (tap: "power", long press: "power_menu").
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Tolva

Row {
  id: keys
  property bool showPower: true
  signal nav(string name)
  spacing: 2

  Repeater {
    model: [
      { k: "back", icon: "◁", tip: "desktop_back" },
      { k: "home", icon: "○", tip: "desktop_home" },
      { k: "recents", icon: "□", tip: "desktop_recents" },
      { k: "volume_down", icon: "−", tip: "desktop_vol_down" },
      { k: "volume_up", icon: "+", tip: "desktop_vol_up" }
    ]
    delegate: ToolButton {
      required property var modelData
      objectName: "desk-nav-" + modelData.k
      implicitWidth: 36; implicitHeight: 36
      font.pixelSize: 18
      text: modelData.icon
      ToolTip.visible: hovered
      ToolTip.text: T.tr(modelData.tip)
      ToolTip.delay: 600
      onClicked: keys.nav(modelData.k)
    }
  }

  // The tooltip never opens by itself: not on hover, not on a long press.
  Item {
    objectName: "desk-nav-power"
    visible: keys.showPower
    width: 40; height: 40
    Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "⊙"; font.pixelSize: 18; color: AppTheme.onSurface }
    TapHandler {
      onTapped: keys.nav("power")
      onLongPressed: keys.nav("power_menu")
    }
  }
}
