// A link to a device never connected to, or one with a password: open it (proving the link's
// password), or not.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Popup {
  id: dlg
  property bool answered: false
  property string target
  property bool withPassword: false
  property bool known: false
  modal: true
  closePolicy: Popup.CloseOnEscape
  anchors.centerIn: Tpl.Overlay.overlay
  width: Math.min(460, parent.width - 32)
  padding: 24
  background: Rectangle { objectName: "link-dialog"; radius: 16; color: AppTheme.surfaceContainerHigh }
  onClosed: if (!answered) Dialogs.answerLink(false)

  contentItem: Column {
    spacing: 16
    Text {
      textFormat: Text.PlainText
      text: T.tr("link_ask_title")
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 20
    }
    Text {
      textFormat: Text.PlainText
      objectName: "link-ask-text"
      width: parent.width
      wrapMode: Text.Wrap
      text: dlg.known ? T.tr("link_ask_known", {target: dlg.target})
            : T.tr("link_ask_body", {target: dlg.target})
              + (dlg.withPassword ? "\n\n" + T.tr("link_ask_password") : "")
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
    }
    Row {
      anchors.right: parent.right
      spacing: 8
      TextButton {
        objectName: "link-cancel"; text: T.tr("cancel")
        onClicked: { dlg.answered = true; dlg.close(); Dialogs.answerLink(false) }
      }
      FilledButton {
        objectName: "link-open"; text: T.tr("connect")
        onClicked: { dlg.answered = true; dlg.close(); Dialogs.answerLink(true) }
      }
    }
  }
  Connections {
    target: Dialogs
    function onLinkAsked(target, withPassword, known) {
      dlg.target = target
      dlg.withPassword = withPassword
      dlg.known = known
      dlg.answered = false
      dlg.open()
    }
  }
}
