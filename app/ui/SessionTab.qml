// One tab of the session page: an icon with its label beside it (inline) or below it (bar), or
// the icon alone with the label as tooltip.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: t
  property string icon
  property string label
  property bool selected: false
  property bool showLabel: true
  property bool stacked: false
  readonly property string text: showLabel ? label : ""
  signal clicked()
  width: stacked ? Math.max(72, col.implicitWidth + 20) : (showLabel ? row.implicitWidth + 20 : 38)
  MouseArea {
    id: area
    anchors.fill: parent
    hoverEnabled: true
    onClicked: t.clicked()
  }
  ToolTip.visible: !t.showLabel && area.containsMouse
  ToolTip.text: t.label
  Row {
    id: row
    visible: !t.stacked
    anchors.centerIn: parent
    spacing: 6
    Text { textFormat: Text.PlainText; text: t.icon; font.pixelSize: 16; width: 18; horizontalAlignment: Text.AlignHCenter; anchors.verticalCenter: parent.verticalCenter }
    Text {
      textFormat: Text.PlainText
      visible: t.showLabel
      text: t.label
      color: t.selected ? AppTheme.primary : AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      font.pixelSize: 14
      anchors.verticalCenter: parent.verticalCenter
    }
  }
  Column {
    id: col
    visible: t.stacked
    anchors.centerIn: parent
    spacing: 2
    Text { textFormat: Text.PlainText; text: t.icon; font.pixelSize: 18; anchors.horizontalCenter: parent.horizontalCenter }
    Text {
      textFormat: Text.PlainText
      text: t.label
      color: t.selected ? AppTheme.primary : AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
      anchors.horizontalCenter: parent.horizontalCenter
    }
  }
  Rectangle {
    visible: t.selected
    anchors.bottom: parent.bottom
    anchors.horizontalCenter: parent.horizontalCenter
    width: parent.width - 12
    height: 3
    radius: 1.5
    color: AppTheme.primary
  }
}
