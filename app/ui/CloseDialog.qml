// The close dialog: minimise to the tray or quit completely, optionally remembered. Without a
// tray on the desktop only the quit is offered (the window's own minimise keeps it running).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Popup {
  id: dlg
  property bool answered: false
  // Quitting leaves a daemon that runs outside this app (not the service, not in here) running;
  // before the boot has found one there is none.
  readonly property bool daemonStays: Tolva.ready && Tolva.serviceState !== 1 && !Tolva.inProcess
  modal: true
  closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
  anchors.centerIn: Tpl.Overlay.overlay
  width: Math.min(520, parent.width - 32)
  padding: 24
  background: Rectangle { objectName: "close-dialog"; radius: 16; color: AppTheme.surfaceContainerHigh }

  function choose(choice) {
    answered = true
    Dialogs.answerClose(choice, remember.checked)
    close()
  }
  onClosed: if (!answered) Dialogs.answerClose("", false)

  contentItem: Column {
    spacing: 16
    Text {
      textFormat: Text.PlainText
      text: T.tr("close_title")
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 22
    }
    Repeater {
      model: (AppWindow.tray ? [{icon: "↓", head: "close_tray", hint: "close_tray_hint"}] : [])
             .concat([{icon: "⊗", head: "close_quit",
                       hint: dlg.daemonStays ? "close_quit_hint_out" : "close_quit_hint"}])
      Row {
        required property var modelData
        spacing: 12
        width: parent.width
        Text { textFormat: Text.PlainText; text: modelData.icon; color: AppTheme.primary; font.pixelSize: 22; width: 28 }
        Column {
          width: parent.width - 40
          spacing: 2
          Text {
            textFormat: Text.PlainText
            text: T.tr(modelData.head)
            color: AppTheme.onSurface
            font.family: AppTheme.fonts[0]
            font.weight: Font.DemiBold
          }
          Text {
            textFormat: Text.PlainText
            objectName: "close-hint-" + modelData.head
            width: parent.width
            text: T.tr(modelData.hint)
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            font.family: AppTheme.fonts[0]
            font.pixelSize: 12
          }
        }
      }
    }
    CheckBox {
      id: remember
      objectName: "close-remember"
      text: T.tr("close_remember")
      font.family: AppTheme.fonts[0]
    }
    Row {
      anchors.right: parent.right
      spacing: 8
      TextButton { id: cancelButton; objectName: "close-cancel"; text: T.tr("cancel"); onClicked: dlg.close() }
      FilledButton {
        objectName: "close-quit"; outlined: true; text: T.tr("close_quit")
        onClicked: dlg.choose("quit")
      }
      FilledButton {
        id: trayButton
        objectName: "close-tray"; text: T.tr("close_tray")
        visible: AppWindow.tray
        onClicked: dlg.choose("tray")
        Keys.onReturnPressed: dlg.choose("tray")
        Keys.onEnterPressed: dlg.choose("tray")
      }
    }
  }
  onOpened: AppWindow.tray ? trayButton.forceActiveFocus() : cancelButton.forceActiveFocus()

  Connections {
    target: Dialogs
    function onCloseAsked() {
      remember.checked = false
      dlg.answered = false
      dlg.open()
    }
    function onDismissed(kind) { if (kind === "close") { dlg.answered = true; dlg.close() } }
  }
}
