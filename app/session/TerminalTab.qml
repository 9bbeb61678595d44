// The terminal tab of a session page: the remote shell's screen, with a card over it in every
// phase but "open" (connecting, the kept-session chooser, ended, lost, taken, error), the
// session chip and the sessions dialog.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: tab
  property string peer
  objectName: "term-tab-" + peer

  TerminalTabState {
    id: st
    peer: tab.peer
    onFocusTerminal: term.forceActiveFocus()
    onDialogChanged: if (st.dialogOpen) dialog.open(); else if (dialog.opened) dialog.close()
  }
  // After the first frame.
  Component.onCompleted: Qt.callLater(st.start)
  Component.onDestruction: term.focus = false
  // Shown again with the shell open: the keys go to it.
  onVisibleChanged: if (visible && st.phase === "open") term.forceActiveFocus()
  readonly property string phase: st.phase
  readonly property bool hasId: st.sessionId !== undefined && st.sessionId !== null

  Rectangle { anchors.fill: parent; color: "#121212" }
  TerminalView {
    id: term
    objectName: "terminal"
    anchors.fill: parent
    anchors.margins: 4
    emulator: st.terminal
    readOnly: tab.phase !== "open"
  }

  // The session chip, top right over the live terminal.
  Rectangle {
    visible: tab.phase === "open" && tab.hasId
    anchors.right: parent.right
    anchors.top: parent.top
    anchors.margins: 8
    width: chip.implicitWidth + 16
    height: 32
    radius: 16
    color: AppTheme.surfaceContainerHigh
    opacity: 0.92
    Text {
      textFormat: Text.PlainText
      id: chip
      anchors.centerIn: parent
      text: "☰ " + T.tr("term_session_n", {id: tab.hasId ? st.sessionId : 0}) + " ▾"
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 13
    }
    MouseArea {
      objectName: tab.phase === "open" && tab.hasId ? "term-sessions-btn" : ""
      anchors.fill: parent
      cursorShape: Qt.PointingHandCursor
      onClicked: st.sessionsDialog()
    }
  }

  // The card of every phase but "open".
  Rectangle {
    id: card
    visible: tab.phase !== "open"
    anchors.centerIn: parent
    width: Math.min(parent.width - 32, tab.phase === "choose" ? 620 : 520)
    height: cardColumn.implicitHeight + 40
    radius: 16
    color: AppTheme.surface
    border.width: 1
    border.color: AppTheme.outlineVariant

    Column {
      id: cardColumn
      x: 20; y: 20
      width: parent.width - 40
      spacing: 12

      // Listing and connecting: a spinner and the status text.
      Row {
        visible: tab.phase === "listing" || tab.phase === "connecting"
        spacing: 12
        width: parent.width
        BusyIndicator {
          width: 32; height: 32
          running: parent.visible
        }
        Text {
          textFormat: Text.PlainText
          objectName: parent.visible ? "term-status" : ""
          anchors.verticalCenter: parent.verticalCenter
          width: parent.width - 44
          text: { if (Tolva.lang === undefined || tab.phase === "") return ""; return st.statusText }
          wrapMode: Text.Wrap
          color: AppTheme.onSurface
          font.family: AppTheme.fonts[0]
          font.pixelSize: 14
        }
      }

      // Ended, lost, taken and error: an icon and the text.
      Row {
        visible: tab.phase === "ended" || tab.phase === "lost" || tab.phase === "taken"
                 || tab.phase === "error"
        spacing: 12
        width: parent.width
        Text {
          textFormat: Text.PlainText
          text: tab.phase === "error" ? "⚠" : "ⓘ"
          color: tab.phase === "error" ? AppTheme.error : AppTheme.primary
          font.pixelSize: 22
        }
        Text {
          textFormat: Text.PlainText
          objectName: parent.visible ? "term-info" : ""
          width: parent.width - 40
          anchors.verticalCenter: parent.verticalCenter
          text: {
            if (Tolva.lang === undefined) return ""
            if (tab.phase === "ended") return T.tr("session_ended")
            if (tab.phase === "lost") return st.lostText
            if (tab.phase === "taken") return st.takenText
            return st.error
          }
          wrapMode: Text.Wrap
          color: tab.phase === "error" ? AppTheme.error : AppTheme.onSurface
          font.family: AppTheme.fonts[0]
          font.pixelSize: 14
        }
      }

      // The kept sessions to choose from.
      Text {
        textFormat: Text.PlainText
        visible: tab.phase === "choose"
        width: parent.width
        text: T.tr("term_sessions_title")
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        font.pixelSize: 18
      }
      TermSessionList {
        visible: tab.phase === "choose"
        width: parent.width
        tabState: st
        sessions: tab.phase === "choose" ? st.sessions : []
        onAttach: (id) => st.open(id)
      }

      Flow {
        width: parent.width
        spacing: 8
        layoutDirection: Qt.RightToLeft
        FilledButton {
          objectName: visible ? "term-new" : ""
          visible: tab.phase === "choose"
          text: "+ " + T.tr("term_new")
          onClicked: st.open(undefined)
        }
        TextButton {
          objectName: visible ? "term-new" : ""
          visible: tab.phase === "ended" || tab.phase === "lost" || tab.phase === "taken"
          text: T.tr("term_new")
          onClicked: st.open(undefined)
        }
        TextButton {
          objectName: visible ? "term-reattach" : ""
          visible: (tab.phase === "lost" || tab.phase === "taken") && tab.hasId
          text: tab.phase === "taken" ? T.tr("term_take_back") : T.tr("term_reattach")
          onClicked: st.open(st.sessionId)
        }
        TextButton {
          objectName: visible ? "term-retry" : ""
          visible: tab.phase === "error"
          text: T.tr("reconnect")
          onClicked: st.start()
        }
      }
    }
  }

  AppDialog {
    id: dialog
    tag: "term-sessions-dlg"
    title: T.tr("term_sessions_title")
    bodyWidth: 560
    TermSessionList {
      width: parent ? parent.width : 0
      tabState: st
      sessions: st.dialogSessions
      onAttach: (id) => dialog.finish({what: "attach", id: id})
    }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: dialog.finish(undefined) },
      TextButton {
        objectName: dialog.opened ? "term-new-dlg" : ""
        text: T.tr("term_new")
        onClicked: dialog.finish({what: "new", id: 0})
      }
    ]
    onResult: (value) => {
      if (value === undefined) st.dialogDone("", 0)
      else st.dialogDone(value.what, value.id)
    }
  }
}
