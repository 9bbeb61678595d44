// A list row of the pages: an icon, a title over an optional subtitle, and a trailing mark or
// controls; a click anywhere but on the controls sends clicked.
import QtQuick
import Tolva

Item {
  id: row
  property string icon
  property string title
  property string subtitle
  property color subtitleColor: AppTheme.onSurfaceVariant
  property string trailing
  property int trailingWidth: trailing === "" ? 0 : 32
  default property alias controls: trailingBox.data
  signal clicked()
  implicitHeight: Math.max(52, texts.height + 16)
  height: visible ? implicitHeight : 0
  MouseArea { anchors.fill: parent; onClicked: row.clicked() }
  Text {
    textFormat: Text.PlainText
    id: iconText
    width: 32
    anchors.verticalCenter: parent.verticalCenter
    text: row.icon
    color: AppTheme.primary
    font.pixelSize: 18
  }
  Column {
    id: texts
    anchors.left: iconText.right
    anchors.right: trailingBox.left
    anchors.rightMargin: 8
    anchors.verticalCenter: parent.verticalCenter
    Text {
      textFormat: Text.PlainText
      width: parent.width
      text: row.title
      wrapMode: Text.Wrap
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
    }
    Text {
      textFormat: Text.PlainText
      visible: row.subtitle !== ""
      width: parent.width
      text: row.subtitle
      wrapMode: Text.Wrap
      color: row.subtitleColor
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
    }
  }
  Item {
    id: trailingBox
    width: row.trailingWidth
    anchors.right: parent.right
    anchors.top: parent.top
    anchors.bottom: parent.bottom
    Text {
      textFormat: Text.PlainText
      visible: row.trailing !== ""
      anchors.centerIn: parent
      text: row.trailing
      color: AppTheme.onSurfaceVariant
      font.pixelSize: 18
    }
  }
}
