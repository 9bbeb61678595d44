// A flat button whose label is in the primary colour.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Button {
  id: b
  flat: true
  font.family: AppTheme.fonts[0]
  contentItem: Text {
    textFormat: Text.PlainText
    text: b.text
    font: b.font
    color: AppTheme.primary
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
  }
  background: Rectangle {
    implicitWidth: 64
    implicitHeight: 40
    radius: 20
    color: b.hovered ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.08) : "transparent"
  }
}
