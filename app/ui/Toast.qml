// The notice at the bottom of the window: 3 s, an error 5 s in the error colours; a new one
// replaces the one showing.
import QtQuick
import Tolva

Rectangle {
  id: toast
  objectName: "toast"
  property bool error: false
  property alias text: label.text
  visible: false
  z: 100
  width: Math.min(520, parent.width - 32)
  height: label.implicitHeight + 24
  radius: 4
  anchors.horizontalCenter: parent.horizontalCenter
  anchors.bottom: parent.bottom
  anchors.bottomMargin: 24
  color: error ? AppTheme.errorContainer : AppTheme.onSurface
  Text {
    textFormat: Text.PlainText
    id: label
    x: 16
    width: parent.width - 32
    anchors.verticalCenter: parent.verticalCenter
    wrapMode: Text.Wrap
    color: toast.error ? AppTheme.onErrorContainer : AppTheme.surface
    font.family: AppTheme.fonts[0]
  }
  Timer { id: timer; onTriggered: toast.visible = false }
  Connections {
    target: Dialogs
    function onToastAsked(text, error) {
      toast.error = error
      toast.text = text
      toast.visible = true
      timer.interval = error ? 5000 : 3000
      timer.restart()
    }
  }
}
