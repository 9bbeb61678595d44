// A switch with its title and optional line; it shows value and sends flipped with the new state,
// then follows value again (the settings map answers the change).
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: row
  property string title
  property string subtitle
  property bool value
  property bool compact: false
  // The switch's own state, for the test map.
  readonly property alias text: row.title
  signal flipped(bool on)
  implicitHeight: Math.max(compact ? 36 : 48, texts.height + (compact ? 4 : 12))
  height: implicitHeight
  opacity: enabled ? 1 : 0.6
  Column {
    id: texts
    anchors.left: parent.left
    anchors.right: sw.left
    anchors.rightMargin: 8
    anchors.verticalCenter: parent.verticalCenter
    Text {
      textFormat: Text.PlainText
      width: parent.width
      text: row.title
      wrapMode: Text.Wrap
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: row.compact ? 13 : 14
    }
    Text {
      textFormat: Text.PlainText
      visible: row.subtitle !== ""
      width: parent.width
      text: row.subtitle
      wrapMode: Text.Wrap
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
    }
  }
  Switch {
    id: sw
    objectName: row.objectName === "" ? "" : row.objectName + "-switch"
    anchors.right: parent.right
    anchors.verticalCenter: parent.verticalCenter
    checked: row.value
    onToggled: {
      const on = checked
      checked = Qt.binding(() => row.value)
      row.flipped(on)
    }
  }
}
