// The platform's file-open dialog behind FolderPicker's openFiles: one or more files, or a cancel,
// handed back.
import QtQuick
import QtQuick.Dialogs
import Tolva

FileDialog {
  id: dlg
  fileMode: FileDialog.OpenFiles
  onAccepted: FolderPicker.answerFiles(selectedFiles)
  onRejected: FolderPicker.answerFiles(undefined)
  Connections {
    target: FolderPicker
    function onFilesAsked() { dlg.open() }
    function onFilesDismissed() { dlg.close() }
  }
}
