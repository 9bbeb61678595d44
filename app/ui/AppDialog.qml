// A modal dialog of the pages: a title over the body and a row of buttons at the right; closing
// it any other way than through a button that calls finish counts as no result.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Popup {
  id: dlg
  property string title
  property string tag
  property int bodyWidth: 420
  default property alias body: bodyColumn.data
  property alias buttons: buttonRow.data
  property bool answered: false
  signal result(var value)
  modal: true
  closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
  parent: Tpl.Overlay.overlay
  x: Math.round(((parent ? parent.width : 0) - width) / 2)
  y: Math.round(((parent ? parent.height : 0) - height) / 2)
  width: Math.min(bodyWidth + 48, (parent ? parent.width : 480) - 32)
  padding: 24
  background: Rectangle { objectName: dlg.tag; radius: 16; color: AppTheme.surfaceContainerHigh }
  onAboutToShow: answered = false
  // Closes with a result; a dialog closed otherwise gives none (undefined).
  function finish(value) {
    answered = true
    close()
    result(value)
  }
  onClosed: if (!answered) { answered = true; result(undefined) }

  contentItem: Column {
    spacing: 16
    Text {
      textFormat: Text.PlainText
      width: parent.width
      text: dlg.title
      wrapMode: Text.Wrap
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 20
    }
    Column { id: bodyColumn; width: parent.width; spacing: 8 }
    Row { id: buttonRow; anchors.right: parent.right; spacing: 8 }
  }
}
