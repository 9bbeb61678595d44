// The platform's folder picker behind FolderPicker: opened for each ask, its choice or its
// cancel handed back.
import QtQuick
import QtQuick.Dialogs
import Tolva

FolderDialog {
  id: dlg
  property bool answered: false
  onAccepted: { answered = true; FolderPicker.answer(selectedFolder) }
  onRejected: { answered = true; FolderPicker.answer(undefined) }
  Connections {
    target: FolderPicker
    function onAsked(startDir) {
      dlg.answered = false
      dlg.currentFolder = FolderPicker.urlOf(startDir)
      dlg.open()
    }
    function onDismissed() { dlg.close() }
  }
}
