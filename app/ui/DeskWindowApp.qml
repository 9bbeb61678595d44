// The root of a separate desktop window: one remote desktop once the state is ready, else why not.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Rectangle {
  objectName: "desk-root"
  color: AppTheme.surface

  Column {
    anchors.centerIn: parent
    width: Math.min(parent.width - 32, 520)
    spacing: 12
    visible: !Tolva.ready
    BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; visible: Tolva.lastError === undefined }
    Text {
      anchors.horizontalCenter: parent.horizontalCenter
      visible: Tolva.lastError !== undefined
      text: "⚠"; color: AppTheme.error; font.pixelSize: 40
    }
    Text {
      objectName: "desk-status"
      width: parent.width
      horizontalAlignment: Text.AlignHCenter
      wrapMode: Text.Wrap
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      text: Tolva.lastError === undefined ? T.tr("starting")
                                          : T.tr("desk_window_no_daemon") + "\n" + Tolva.lastError
    }
  }
  Text {
    objectName: "desk-body"
    anchors.centerIn: parent
    visible: Tolva.ready
    color: AppTheme.onSurfaceVariant
    text: AppStart.notInBuild
  }

  Toast {}
  Component.onCompleted: Dialogs.hasScreen = true
}
