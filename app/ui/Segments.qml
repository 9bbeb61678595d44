// A segmented selector without check marks: segments {value, label[, icon]}, the chosen values
// highlighted; a tap sends picked with the segment's value and whether it is now chosen.
import QtQuick
import Tolva

Row {
  id: seg
  property var model: []
  property var chosen: []
  signal picked(string value, bool on)
  spacing: 0
  opacity: enabled ? 1 : 0.6
  Repeater {
    model: seg.model
    Rectangle {
      required property var modelData
      required property int index
      readonly property bool on: seg.chosen.indexOf(modelData.value) >= 0
      objectName: seg.objectName + "-" + modelData.value
      width: label.implicitWidth + 32
      height: 40
      color: on ? AppTheme.primaryContainer : "transparent"
      border.width: 1
      border.color: AppTheme.outline
      radius: 4
      Text {
        textFormat: Text.PlainText
        id: label
        anchors.centerIn: parent
        text: (modelData.icon ? modelData.icon + " " : "") + modelData.label
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
      }
      MouseArea { anchors.fill: parent; enabled: seg.enabled; onClicked: seg.picked(modelData.value, !parent.on) }
    }
  }
}
