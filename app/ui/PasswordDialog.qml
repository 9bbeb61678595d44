// The password dialog of withPassword: hidden typing with an eye, the problem or the daemon's
// reason below, and while the peer's user may click Allow, a spinner.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Popup {
  id: dlg
  property bool answered: false
  property string name
  property string given
  property string problem
  property bool orClick: false
  modal: true
  closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
  anchors.centerIn: Tpl.Overlay.overlay
  width: Math.min(440, parent.width - 32)
  padding: 24
  background: Rectangle { objectName: "password-dialog"; radius: 16; color: AppTheme.surfaceContainerHigh }
  onClosed: if (!answered) Dialogs.answerPassword(undefined)

  function submit() {
    const pw = Dialogs.normPassword(field.text)
    const why = Dialogs.passwordProblem(pw)
    if (why !== "") { problem = why; return }
    answered = true
    Dialogs.answerPassword(pw)
    close()
  }

  contentItem: Column {
    spacing: 12
    Text {
      textFormat: Text.PlainText
      text: dlg.name + " " + T.tr("need_password")
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 20
    }
    Text { textFormat: Text.PlainText; text: T.tr("password"); color: AppTheme.onSurfaceVariant; font.family: AppTheme.fonts[0] }
    Row {
      width: parent.width
      TextField {
        id: field
        objectName: "password-field"
        width: parent.width - eye.width
        echoMode: eye.shown ? TextInput.Normal : TextInput.Password
        passwordCharacter: "•"
        inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        placeholderText: T.tr("password_hint")
        onTextEdited: dlg.problem = ""
        onAccepted: dlg.submit()
      }
      TextButton {
        id: eye
        property bool shown: false
        objectName: "password-eye"
        text: shown ? "◉" : "◎"
        ToolTip.visible: hovered
        ToolTip.text: shown ? T.tr("pw_hide") : T.tr("pw_show")
        onClicked: shown = !shown
      }
    }
    Text {
      textFormat: Text.PlainText
      objectName: "password-error"
      width: parent.width
      visible: text !== ""
      text: dlg.problem !== "" ? dlg.problem : dlg.given
      wrapMode: Text.Wrap
      maximumLineCount: 5
      color: AppTheme.error
      font.family: AppTheme.fonts[0]
    }
    Row {
      visible: dlg.orClick
      spacing: 8
      BusyIndicator { width: 20; height: 20; running: dlg.orClick }
      Text { textFormat: Text.PlainText; text: T.tr("or_wait_click", {name: dlg.name}); color: AppTheme.onSurfaceVariant; font.family: AppTheme.fonts[0] }
    }
    Row {
      anchors.right: parent.right
      spacing: 8
      TextButton { objectName: "password-cancel"; text: T.tr("cancel"); onClicked: dlg.close() }
      FilledButton { objectName: "password-ok"; text: T.tr("ok"); onClicked: dlg.submit() }
    }
  }
  onOpened: field.forceActiveFocus()
  Connections {
    target: Dialogs
    function onPasswordAsked(name, error, orClick) {
      dlg.name = name
      dlg.given = error
      dlg.orClick = orClick
      dlg.problem = ""
      field.text = ""
      dlg.answered = false
      dlg.open()
    }
    function onDismissed(kind) {
      if (kind === "password" || kind === "approved") { dlg.answered = true; dlg.close() }
    }
  }
}
