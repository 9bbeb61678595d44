// The main window's root: the session strip over the workspace, the notices and the dialogs.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Rectangle {
  id: root
  objectName: "root"
  color: AppTheme.surface
  Behavior on color { ColorAnimation { duration: 200 } }

  WindowFrame {
    anchors.fill: parent
    Workspace { anchors.fill: parent }
    CallLayer { anchors.fill: parent }
  }
  AskLayer { anchors.fill: parent }
  DeskChatLayer { anchors.fill: parent }
  FloatVideoLayer {}
  Toast {}
  CloseDialog {}
  QuitFailedDialog {}
  PasswordDialog {}
  LinkDialog {}
  FolderPickerDialog {}
  SaveFileDialog {}
  OpenFilesDialog {}

  Component.onCompleted: {
    Dialogs.hasScreen = true
    // The one tool tip every ToolTip.text shows: names and notes in it are plain text too.
    ToolTip.toolTip.contentItem.textFormat = Text.PlainText
  }
}
