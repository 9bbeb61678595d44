// The service did not stop: keep running, or quit the window only.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Popup {
  id: dlg
  property bool answered: false
  property string error
  modal: true
  closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
  anchors.centerIn: Tpl.Overlay.overlay
  width: Math.min(520, parent.width - 32)
  padding: 24
  background: Rectangle { objectName: "quit-failed"; radius: 16; color: AppTheme.surfaceContainerHigh }
  onClosed: if (!answered) Dialogs.answerQuitFailed(false)

  contentItem: Column {
    spacing: 16
    Text {
      textFormat: Text.PlainText
      text: T.tr("quit_svc_failed")
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 20
    }
    Text {
      textFormat: Text.PlainText
      objectName: "quit-failed-text"
      width: parent.width
      wrapMode: Text.Wrap
      text: dlg.error + "\n\n" + T.tr("quit_svc_failed_hint")
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
    }
    Row {
      anchors.right: parent.right
      spacing: 8
      TextButton {
        objectName: "quit-failed-cancel"; text: T.tr("cancel")
        onClicked: { dlg.answered = true; Dialogs.answerQuitFailed(false); dlg.close() }
      }
      FilledButton {
        objectName: "quit-ui-only"; text: T.tr("quit_ui_only")
        onClicked: { dlg.answered = true; Dialogs.answerQuitFailed(true); dlg.close() }
      }
    }
  }
  Connections {
    target: Dialogs
    function onQuitFailedAsked(error) {
      dlg.error = error
      dlg.answered = false
      dlg.open()
    }
    function onDismissed(kind) { if (kind === "quit") { dlg.answered = true; dlg.close() } }
  }
}
