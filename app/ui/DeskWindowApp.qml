// The root of a separate desktop window: one remote desktop once the state is ready, else why not.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Rectangle {
  id: root
  objectName: "desk-root"
  color: AppTheme.surface
  property string peer
  property string display

  Column {
    anchors.centerIn: parent
    width: Math.min(parent.width - 32, 520)
    spacing: 12
    visible: !Tolva.ready
    BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; visible: Tolva.lastError === undefined }
    Text {
      textFormat: Text.PlainText
      anchors.horizontalCenter: parent.horizontalCenter
      visible: Tolva.lastError !== undefined
      text: "⚠"; color: AppTheme.error; font.pixelSize: 40
    }
    Text {
      textFormat: Text.PlainText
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
  // Made once the state is ready; a second display of a peer the main window shows already.
  Loader {
    anchors.fill: parent
    active: Tolva.ready
    sourceComponent: DesktopTab {
      objectName: "desk-body"
      peer: root.peer
      display: root.display
      autoStart: true
      secondary: true
    }
  }

  Toast {}
  PasswordDialog {}
  OpenFilesDialog {}
  Component.onCompleted: {
    Dialogs.hasScreen = true
    // The one tool tip every ToolTip.text shows: names and notes in it are plain text too.
    ToolTip.toolTip.contentItem.textFormat = Text.PlainText
  }
}
