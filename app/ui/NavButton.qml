// One destination of the navigation rail or bar: icon over label.
import QtQuick
import Tolva

Item {
  id: nav
  property string icon
  property string label
  property bool chosen: false
  property alias text: caption.text
  signal clicked()
  width: 88
  height: 60
  Rectangle {
    anchors.horizontalCenter: parent.horizontalCenter
    y: 2
    width: 56; height: 30; radius: 15
    color: nav.chosen ? AppTheme.primaryContainer : "transparent"
    Text {
      textFormat: Text.PlainText
      anchors.centerIn: parent
      text: nav.icon
      color: nav.chosen ? AppTheme.primary : AppTheme.onSurfaceVariant
      font.pixelSize: 18
    }
  }
  Text {
    textFormat: Text.PlainText
    id: caption
    anchors.horizontalCenter: parent.horizontalCenter
    y: 36
    text: nav.label
    color: AppTheme.onSurface
    font.family: AppTheme.fonts[0]
    font.pixelSize: 12
    font.weight: nav.chosen ? Font.DemiBold : Font.Normal
  }
  MouseArea { anchors.fill: parent; onClicked: nav.clicked() }
}
