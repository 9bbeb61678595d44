// The fixed password and the key pair of "Who can connect": the two-segment selector, the row of
// whichever is on, and the dialogs that set a password, confirm a removal and bring in a key.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Column {
  id: block
  required property var st
  readonly property bool pwOn: st.passwordOn
  readonly property bool keyOn: st.keyOn
  spacing: 8

  function toggle(kind, on) {
    if (kind === "password" && on) newPw.ask(pw => block.st.setPassword(pw))
    else if (kind === "password") confirm.ask(T.tr("pw_off"), T.tr("pw_off_desc"), "pw-off-ok", () => block.st.setPassword(""))
    else if (on) keyDialog.open()
    else confirm.ask(T.tr("key_off"), T.tr("key_off_desc"), "key-off-ok", () => block.st.keyClear())
  }
  function importKey() {
    const text = block.st.importPrefill()
    if (!block.visible) return
    importField.text = text
    importDialog.open()
    importField.forceActiveFocus()
  }

  Text {
    textFormat: Text.PlainText
    text: T.tr("who_secret")
    color: AppTheme.onSurface
    font.family: AppTheme.fonts[0]
    font.bold: true
  }
  Segments {
    objectName: "who-secret"
    enabled: !block.st.busy
    model: [{value: "password", label: T.tr("secret_password"), icon: "✱"},
            {value: "key", label: T.tr("secret_key"), icon: "✧"}]
    chosen: (block.pwOn ? ["password"] : []).concat(block.keyOn ? ["key"] : [])
    onPicked: (value, on) => {
      const t = block.st.toggleOf(value === "password" ? on : block.pwOn, value === "key" ? on : block.keyOn)
      if (t.kind !== undefined) block.toggle(t.kind, t.on)
    }
  }
  Column {
    visible: block.pwOn
    width: parent.width
    spacing: 4
    Row {
      spacing: 12
      Text { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: "🔒 " + T.tr("password_set"); color: AppTheme.onSurface; font.family: AppTheme.fonts[0] }
      FilledButton {
        objectName: "change-password"
        outlined: true
        enabled: !block.st.busy
        text: T.tr("change_password")
        onClicked: newPw.ask(pw => block.st.setPassword(pw))
      }
    }
    Muted { width: parent.width; text: T.tr("secret_password_desc") }
  }
  Column {
    visible: block.keyOn
    width: parent.width
    spacing: 4
    Row {
      spacing: 12
      Text { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: "✧ " + T.tr("key_present"); color: AppTheme.onSurface; font.family: AppTheme.fonts[0] }
      FilledButton { objectName: "key-copy"; outlined: true; enabled: !block.st.busy; text: "❐ " + T.tr("key_copy"); onClicked: block.st.copyKey() }
      FilledButton { objectName: "key-import"; outlined: true; enabled: !block.st.busy; text: "⤓ " + T.tr("key_import"); onClicked: block.importKey() }
    }
    Muted { width: parent.width; text: T.tr("secret_key_desc") }
  }
  Muted {
    visible: !block.pwOn && !block.keyOn
    width: parent.width
    text: T.tr("secret_none_desc")
  }

  // The new-password dialog: both fields checked on OK; a problem keeps it open.
  AppDialog {
    id: newPw
    tag: "new-pw-dialog"
    title: T.tr("set_password")
    bodyWidth: 360
    property bool shown: false
    property string error
    property var then
    function ask(f) { then = f; shown = false; error = ""; pw1.text = ""; pw2.text = ""; open(); pw1.forceActiveFocus() }
    function accept() {
      const r = block.st.checkNewPassword(pw1.text, pw2.text)
      if (r.error !== undefined) { error = r.error; return }
      finish(r.password)
    }
    Row {
      width: parent.width
      TextField {
        id: pw1
        objectName: "new-pw-1"
        width: parent.width - eye.width
        placeholderText: T.tr("password")
        echoMode: newPw.shown ? TextInput.Normal : TextInput.Password
        inputMethodHints: Qt.ImhHiddenText | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
        onAccepted: pw2.forceActiveFocus()
      }
      ToolButton {
        id: eye
        objectName: "new-pw-eye"
        text: newPw.shown ? "◡" : "◉"
        ToolTip.text: newPw.shown ? T.tr("pw_hide") : T.tr("pw_show")
        ToolTip.visible: hovered
        onClicked: newPw.shown = !newPw.shown
      }
    }
    TextField {
      id: pw2
      objectName: "new-pw-2"
      width: parent.width
      placeholderText: T.tr("password_again")
      echoMode: newPw.shown ? TextInput.Normal : TextInput.Password
      inputMethodHints: Qt.ImhHiddenText | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
      onAccepted: newPw.accept()
    }
    Text {
      textFormat: Text.PlainText
      objectName: "new-pw-error"
      visible: newPw.error !== ""
      width: parent.width
      wrapMode: Text.Wrap
      maximumLineCount: 4
      color: AppTheme.error
      font.family: AppTheme.fonts[0]
      text: newPw.error
    }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: newPw.finish(undefined) },
      FilledButton { objectName: "new-pw-ok"; text: T.tr("ok"); onClicked: newPw.accept() }
    ]
    onResult: v => { pw1.text = ""; pw2.text = ""; if (v !== undefined && then) then(v) }
  }

  // A confirmation: OK carries the given view key.
  AppDialog {
    id: confirm
    tag: "confirm-dialog"
    property string okKey
    property string bodyText
    property var then
    function ask(t, body, key, f) { title = t; bodyText = body; okKey = key; then = f; open() }
    Text { textFormat: Text.PlainText; width: parent.width; wrapMode: Text.Wrap; text: confirm.bodyText; color: AppTheme.onSurface; font.family: AppTheme.fonts[0] }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: confirm.finish(false) },
      FilledButton { objectName: confirm.okKey; text: T.tr("ok"); onClicked: confirm.finish(true) }
    ]
    onResult: v => { if (v === true && then) then() }
  }

  // The key dialog of switching the key pair on.
  AppDialog {
    id: keyDialog
    tag: "key-dialog"
    title: T.tr("secret_to_key")
    Text { textFormat: Text.PlainText; width: parent.width; wrapMode: Text.Wrap; text: T.tr("secret_to_key_desc"); color: AppTheme.onSurface; font.family: AppTheme.fonts[0] }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: keyDialog.finish(undefined) },
      FilledButton { objectName: "key-import-start"; outlined: true; text: T.tr("key_import"); onClicked: keyDialog.finish("import") },
      FilledButton { objectName: "key-gen"; text: T.tr("key_gen"); onClicked: keyDialog.finish("gen") }
    ]
    onResult: v => {
      if (v === "gen") block.st.keyGen()
      else if (v === "import") block.importKey()
    }
  }

  // The import dialog, prefilled from a clipboard that holds a private-key line.
  AppDialog {
    id: importDialog
    tag: "key-import-dialog"
    title: T.tr("key_import")
    Rectangle {
      width: parent.width
      height: 84
      radius: 4
      color: "transparent"
      border.width: 1
      border.color: AppTheme.outline
      TextArea {
        textFormat: TextEdit.PlainText
        id: importField
        objectName: "key-import-text"
        anchors.fill: parent
        anchors.margins: 4
        wrapMode: TextEdit.WrapAnywhere
        placeholderText: T.tr("key_import_hint")
        font.family: Fmt.monoFamilies()[0]
        font.pixelSize: 12
        background: null
      }
    }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: importDialog.finish(undefined) },
      FilledButton { objectName: "key-import-ok"; text: T.tr("key_import"); onClicked: importDialog.finish(importField.text.trim()) }
    ]
    onResult: v => { importField.text = ""; if (v !== undefined && v !== "") block.st.importKey(v) }
  }

  component Muted: Text {
    textFormat: Text.PlainText
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
    font.pixelSize: 12
    wrapMode: Text.Wrap
  }
}
