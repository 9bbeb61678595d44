// The platform's save-file dialog behind FolderPicker's save: opened with the suggested name,
// its choice or its cancel handed back.
import QtQuick
import QtQuick.Dialogs
import Tolva

FileDialog {
  id: dlg
  fileMode: FileDialog.SaveFile
  onAccepted: FolderPicker.answer(selectedFile)
  onRejected: FolderPicker.answer(undefined)
  Connections {
    target: FolderPicker
    function onSaveAsked(suggestedName) {
      dlg.selectedFile = suggestedName
      dlg.open()
    }
    function onDismissed() { dlg.close() }
  }
}
