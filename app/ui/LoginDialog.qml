// The sign-in dialog of the account: the e-mail address, the e-mailed code and, when the
// account asks for it, the second step.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Popup {
  id: dlg
  property bool codeSent: false
  property bool busy: false
  property string error
  property string action
  readonly property bool second: Account.tfa !== ""
  modal: true
  closePolicy: Popup.CloseOnEscape
  parent: Tpl.Overlay.overlay
  x: Math.round(((parent ? parent.width : 0) - width) / 2)
  y: Math.round(((parent ? parent.height : 0) - height) / 2)
  width: Math.min(420, parent.width - 32)
  padding: 24
  background: Rectangle { objectName: "LoginDialog"; radius: 16; color: AppTheme.surfaceContainerHigh }

  function show() {
    codeSent = false; busy = false; error = ""
    emailField.text = Account.email; codeField.text = ""; tfaField.text = ""
    open()
    emailField.forceActiveFocus()
  }
  function start(act) { busy = true; error = ""; action = act }
  function send() { start("send"); Account.sendCodeQml(emailField.text.trim()) }
  function login() { start("login"); Account.loginQml(emailField.text.trim(), codeField.text.trim()) }
  function verify() { start("verify"); Account.verifyTfaQml(tfaField.text.trim()) }

  Connections {
    target: Account
    function onDone(r) {
      if (!dlg.visible || dlg.action === "") return
      const act = dlg.action
      dlg.action = ""
      dlg.busy = false
      if (act === "send") {
        if (r === "") dlg.close()
        else if (r === null || r === undefined) { dlg.codeSent = true; codeField.forceActiveFocus() }
        else dlg.error = r
      } else if (act === "login") {
        if (r === null || r === undefined) { if (Account.tfa === "") dlg.close(); else tfaField.forceActiveFocus() }
        else dlg.error = r
      } else {
        if (r === null || r === undefined) dlg.close()
        else dlg.error = r
      }
    }
  }

  contentItem: Column {
    spacing: 12
    Text { textFormat: Text.PlainText; text: T.tr("account_login"); color: AppTheme.onSurface; font.family: AppTheme.fonts[0]; font.pixelSize: 20 }
    TextField {
      id: emailField
      objectName: "account-email"
      width: parent.width
      placeholderText: "✉ " + T.tr("account_email")
      inputMethodHints: Qt.ImhEmailCharactersOnly
      enabled: !dlg.codeSent && !dlg.busy
      onAccepted: dlg.send()
    }
    Text {
      textFormat: Text.PlainText
      visible: dlg.codeSent && !dlg.second
      width: parent.width
      wrapMode: Text.Wrap
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      text: T.tr("account_code_sent", {email: emailField.text.trim()})
    }
    TextField {
      id: codeField
      objectName: "account-code"
      visible: dlg.codeSent && !dlg.second
      width: parent.width
      placeholderText: T.tr("account_code")
      inputMethodHints: Qt.ImhDigitsOnly
      enabled: !dlg.busy
      onAccepted: dlg.login()
    }
    Text {
      textFormat: Text.PlainText
      objectName: "account-tfa-hint"
      visible: dlg.second
      width: parent.width
      wrapMode: Text.Wrap
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      text: Account.tfa === "totp" ? T.tr("tfa_totp_hint") : T.tr("tfa_email_hint", {email: Account.tfaEmail})
    }
    TextField {
      id: tfaField
      objectName: "account-tfa"
      visible: dlg.second
      width: parent.width
      placeholderText: T.tr("tfa_code")
      inputMethodHints: Qt.ImhDigitsOnly
      enabled: !dlg.busy
      onAccepted: dlg.verify()
    }
    Text {
      textFormat: Text.PlainText
      objectName: "account-error"
      visible: dlg.error !== ""
      width: parent.width
      wrapMode: Text.Wrap
      color: AppTheme.error
      font.family: AppTheme.fonts[0]
      text: dlg.error
    }
    ProgressBar { visible: dlg.busy; indeterminate: true; width: parent.width; height: 4 }
    Row {
      anchors.right: parent.right
      spacing: 8
      TextButton { text: T.tr("cancel"); onClicked: dlg.close() }
      TextButton {
        visible: dlg.codeSent && !dlg.second
        enabled: !dlg.busy
        text: T.tr("account_resend")
        onClicked: dlg.send()
      }
      FilledButton {
        objectName: dlg.second ? "account-tfa-verify" : "account-next"
        enabled: !dlg.busy
        text: dlg.second ? T.tr("tfa_verify") : dlg.codeSent ? T.tr("account_login_btn") : T.tr("account_send_code")
        onClicked: dlg.second ? dlg.verify() : dlg.codeSent ? dlg.login() : dlg.send()
      }
    }
  }
}
