// The note dialog of a peer: one to three lines saved as the peer's note.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Popup {
  id: dlg
  property string peer
  modal: true
  closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
  parent: Tpl.Overlay.overlay
  anchors.centerIn: Tpl.Overlay.overlay
  padding: 24
  background: Rectangle { objectName: "note-dialog"; radius: 16; color: AppTheme.surfaceContainerHigh }

  function openFor(p) {
    peer = p
    field.text = DeskPrefs.note(p)
    open()
    field.forceActiveFocus()
  }

  contentItem: Column {
    spacing: 12
    Text {
      textFormat: Text.PlainText
      text: T.tr("desk_note")
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 20
    }
    ScrollView {
      width: 380
      height: Math.min(3, Math.max(1, field.lineCount)) * field.font.pixelSize * 1.5 + 16
      TextArea {
        textFormat: TextEdit.PlainText
        id: field
        objectName: "note-field"
        wrapMode: TextEdit.Wrap
        placeholderText: T.tr("desk_note_hint")
        font.family: AppTheme.fonts[0]
        font.pixelSize: 14
      }
    }
    Row {
      anchors.right: parent.right
      spacing: 8
      TextButton { objectName: "note-cancel"; text: T.tr("cancel"); onClicked: dlg.close() }
      FilledButton {
        objectName: "note-save"
        text: T.tr("save")
        onClicked: { DeskPrefs.setNote(dlg.peer, field.text); dlg.close() }
      }
    }
  }
}
