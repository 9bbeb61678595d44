// A menu entry whose text is drawn as plain text: the style's label guesses the format, and an
// entry can hold a peer's words (a file or folder name, a window title, MAC addresses).
import QtQuick
import QtQuick.Controls.Basic

MenuItem {
  id: item
  contentItem: Text {
    textFormat: Text.PlainText
    readonly property real indicatorPadding: item.checkable && item.indicator ? item.indicator.width + item.spacing : 0
    leftPadding: !item.mirrored ? indicatorPadding : 0
    rightPadding: item.mirrored ? indicatorPadding : 0
    text: item.text
    font: item.font
    color: item.palette.windowText
    verticalAlignment: Text.AlignVCenter
  }
}
