// The community row of the settings page: opens the public forum, or copies its address.
import QtQuick
import Tolva

Rectangle {
  id: tile
  objectName: "open-community"
  readonly property string text: T.tr("community")
  implicitHeight: 64
  color: area.containsMouse ? Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.06) : "transparent"
  MouseArea {
    id: area
    anchors.fill: parent
    hoverEnabled: true
    onClicked: Outward.openCommunity()
  }
  Text { id: icon; x: 16; anchors.verticalCenter: parent.verticalCenter; text: "💬"; font.pixelSize: 20 }
  Column {
    x: 56
    width: parent.width - 56 - 40
    anchors.verticalCenter: parent.verticalCenter
    Text { text: tile.text; color: AppTheme.onSurface; font.family: AppTheme.fonts[0]; font.pixelSize: 15 }
    Text {
      width: parent.width
      text: T.tr("community_desc")
      elide: Text.ElideRight
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
    }
  }
  Text { anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: "↗"; color: AppTheme.onSurfaceVariant; font.pixelSize: 16 }
}
