// The mount dialog: the device folder, the local folder to mount it on, the daemon's refusal
// with the driver's help or the permission hint.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

AppDialog {
  id: dlg
  property alias ctl: md.ctl
  title: T.tr("mount_title")
  tag: "mount-dialog"
  bodyWidth: 472
  closePolicy: md.busy ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
  onClosed: md.dismissed()

  MountDialogState {
    id: md
    onFinished: dlg.close()
  }
  function openFor(folder) {
    md.reset(folder)
    open()
  }

  Text {
    textFormat: Text.PlainText
    text: T.tr("mount_remote")
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
    font.pixelSize: 12
  }
  TextEdit {
    textFormat: TextEdit.PlainText
    objectName: "mount-remote"
    width: 472
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.WrapAnywhere
    text: md.remote
    color: AppTheme.onSurface
    font.family: Fmt.monoFamilies()[0]
  }
  Row {
    spacing: 8
    TextField {
      objectName: "mount-local"
      width: 472 - chooseBtn.width - 8
      placeholderText: T.tr("mount_local")
      enabled: !md.busy
      font.family: Fmt.monoFamilies()[0]
      text: md.local
      onTextEdited: md.local = text
      onAccepted: md.go()
    }
    TextButton {
      id: chooseBtn
      text: T.tr("choose")
      enabled: !md.busy
      onClicked: md.choose()
    }
  }
  Text {
    textFormat: Text.PlainText
    width: 472
    wrapMode: Text.Wrap
    text: T.tr("mount_hint_win")
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
    font.pixelSize: 12
  }
  TextEdit {
    textFormat: TextEdit.PlainText
    objectName: "mount-error"
    visible: md.error !== ""
    width: 472
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    text: md.error
    color: AppTheme.error
    font.family: AppTheme.fonts[0]
  }
  Text {
    textFormat: Text.PlainText
    visible: md.dokan
    width: 472
    wrapMode: Text.Wrap
    text: T.tr("mount_dokan")
    color: AppTheme.onSurface
    font.family: AppTheme.fonts[0]
  }
  Rectangle {
    objectName: "mount-dokan"
    visible: md.dokan
    width: 472
    height: 40
    radius: 8
    color: AppTheme.surfaceContainer
    TextEdit {
      textFormat: TextEdit.PlainText
      x: 12
      anchors.verticalCenter: parent.verticalCenter
      readOnly: true
      selectByMouse: true
      text: "sudo apt-get install fuse3"
      color: AppTheme.onSurface
      font.family: Fmt.monoFamilies()[0]
    }
    ActionButton {
      anchors.right: parent.right
      anchors.verticalCenter: parent.verticalCenter
      text: "⧉"; tip: T.tr("copy")
      onClicked: Fmt.copyText("sudo apt-get install fuse3")
    }
  }
  Text {
    textFormat: Text.PlainText
    objectName: "mount-denied"
    visible: md.denied
    width: 472
    wrapMode: Text.Wrap
    text: T.tr("mount_denied_hint")
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
  }

  buttons: [
    TextButton {
      text: T.tr("cancel")
      enabled: !md.busy
      onClicked: dlg.close()
    },
    FilledButton {
      objectName: "mount-go"
      text: (md.busy ? "⏳ " : "") + T.tr("mount_go")
      enabled: !md.busy
      onClicked: md.go()
    }
  ]
}
