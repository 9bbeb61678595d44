// A button in the theme's filled or outlined form.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Button {
  id: b
  property bool outlined: false
  font.family: AppTheme.fonts[0]
  contentItem: Text {
    textFormat: Text.PlainText
    text: b.text
    font: b.font
    color: b.outlined ? AppTheme.primary : AppTheme.onPrimary
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
  }
  background: Rectangle {
    implicitWidth: 88
    implicitHeight: 40
    radius: 20
    color: b.outlined ? "transparent" : (b.down ? Qt.darker(AppTheme.primary, 1.2) : AppTheme.primary)
    border.width: b.outlined ? 1 : 0
    border.color: AppTheme.outline
  }
}
