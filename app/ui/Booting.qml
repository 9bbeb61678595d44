// What the shell shows until the application state is ready: progress, or the boot error with Retry.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  objectName: "booting"
  readonly property bool failed: Tolva.lastError !== undefined

  Column {
    anchors.centerIn: parent
    width: Math.min(parent.width - 32, 520)
    spacing: 16
    BusyIndicator {
      anchors.horizontalCenter: parent.horizontalCenter
      visible: !failed
      running: visible
    }
    Text {
      textFormat: Text.PlainText
      objectName: "booting-text"
      anchors.horizontalCenter: parent.horizontalCenter
      visible: !failed
      text: T.tr("starting")
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 16
    }
    Text {
      textFormat: Text.PlainText
      anchors.horizontalCenter: parent.horizontalCenter
      visible: failed
      text: "⚠"
      color: AppTheme.error
      font.pixelSize: 48
    }
    Text {
      textFormat: Text.PlainText
      objectName: "boot-failed"
      anchors.horizontalCenter: parent.horizontalCenter
      visible: failed
      text: T.tr("boot_failed")
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 22
      font.bold: true
    }
    TextEdit {
      textFormat: TextEdit.PlainText
      objectName: "boot-error"
      width: parent.width
      visible: failed
      readOnly: true
      selectByMouse: true
      wrapMode: TextEdit.Wrap
      horizontalAlignment: TextEdit.AlignHCenter
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      text: failed ? Tolva.lastError : ""
    }
    FilledButton {
      objectName: "retry"
      anchors.horizontalCenter: parent.horizontalCenter
      visible: failed
      text: T.tr("retry")
      onClicked: AppStart.retryBoot()
    }
  }
}
