// The desktop tab: the unsupported text, the idle and paused screens, or the running stream with
// its video area and status bar.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Tolva

DesktopTabState {
  id: tab
  clip: true

  // One scroll bar of the picture: a tap beside the thumb pages, a drag moves it.
  component ScrollBarView: Rectangle {
    id: sb
    property DesktopTabState owner
    property bool horizontal: true
    property real viewport: 0
    property real content: 0
    property real offset: 0
    signal asked(real offset)
    readonly property real track: horizontal ? width : height
    readonly property var thumb: owner ? owner.barThumb(track, viewport, content, offset) : ({ len: 0, start: 0 })
    color: "#66000000"
    Rectangle {
      x: sb.horizontal ? sb.thumb.start : 2
      y: sb.horizontal ? 2 : sb.thumb.start
      width: sb.horizontal ? sb.thumb.len : sb.width - 4
      height: sb.horizontal ? sb.height - 4 : sb.thumb.len
      radius: 4
      color: Qt.rgba(1, 1, 1, 0.7)
    }
    MouseArea {
      anchors.fill: parent
      property real from: 0
      property real start: 0
      property bool dragging: false
      onPressed: mouse => {
        const at = sb.horizontal ? mouse.x : mouse.y
        const o = sb.owner.barTap(at, sb.track, sb.viewport, sb.content, sb.offset)
        dragging = o < 0
        from = at
        start = sb.offset
        if (!dragging) sb.asked(o)
      }
      onPositionChanged: mouse => {
        if (!dragging) return
        const at = sb.horizontal ? mouse.x : mouse.y
        sb.asked(sb.owner.barDrag(at - from, sb.track, sb.viewport, sb.content, start))
      }
      onReleased: dragging = false
    }
  }

  Rectangle { anchors.fill: parent; color: AppTheme.surface }

  Text {
    textFormat: Text.PlainText
    objectName: "desk-unsupported"
    visible: tab.screen === "unsupported"
    anchors.centerIn: parent
    width: Math.min(parent.width - 32, 420)
    wrapMode: Text.Wrap
    horizontalAlignment: Text.AlignHCenter
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
    text: T.tr("desktop_unsupported")
  }

  Column {
    objectName: "desk-idle"
    visible: tab.screen === "idle"
    anchors.centerIn: parent
    width: Math.min(parent.width - 32, 420)
    spacing: 16
    Text { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: "🖥"; font.pixelSize: 56; color: AppTheme.onSurfaceVariant }
    Text {
      textFormat: Text.PlainText
      width: parent.width
      wrapMode: Text.Wrap
      horizontalAlignment: Text.AlignHCenter
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      text: T.tr("desktop_hint")
    }
    CheckBox {
      objectName: "desk-view-only"
      anchors.horizontalCenter: parent.horizontalCenter
      text: T.tr("desktop_view_only")
      font.family: AppTheme.fonts[0]
      checked: tab.viewOnly
      onToggled: tab.viewOnly = checked
    }
    FilledButton {
      objectName: "desk-start"
      anchors.horizontalCenter: parent.horizontalCenter
      text: T.tr("desktop_start")
      onClicked: tab.start()
    }
    Text {
      textFormat: Text.PlainText
      objectName: "desk-error"
      width: parent.width
      visible: tab.error !== ""
      wrapMode: Text.Wrap
      horizontalAlignment: Text.AlignHCenter
      color: AppTheme.error
      font.family: AppTheme.fonts[0]
      text: tab.error
    }
  }

  Item {
    objectName: "desk-paused"
    visible: tab.screen === "paused"
    anchors.fill: parent
    MouseArea { anchors.fill: parent; onClicked: tab.start() }
    Column {
      anchors.centerIn: parent
      width: Math.min(parent.width - 32, 420)
      spacing: 16
      Text { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: "👆"; font.pixelSize: 48; color: AppTheme.onSurfaceVariant }
      Text {
        textFormat: Text.PlainText
        objectName: "desk-paused-text"
        width: parent.width
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        text: tab.pausedText
      }
      FilledButton {
        objectName: "desk-resume"
        anchors.horizontalCenter: parent.horizontalCenter
        text: T.tr("desk_paused_tap")
        onClicked: tab.start()
      }
      Text {
        textFormat: Text.PlainText
        width: parent.width
        visible: tab.error !== ""
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: AppTheme.error
        font.family: AppTheme.fonts[0]
        text: tab.error
      }
    }
  }

  Item {
    objectName: "desk-running"
    visible: tab.screen === "running"
    anchors.fill: parent

    Rectangle {
      id: area
      anchors { left: parent.left; right: chat.left; top: parent.top; bottom: bar.top }
      color: "black"
      DeskVideo {
        id: video
        objectName: "desk-video"
        anchors.fill: parent
        tab: tab
        focus: true
        // Where the picture lies, with the IDs of the host's displays, for tests that find it.
        Item {
          objectName: "desk-picture"
          readonly property string text: tab.session.displays.filter(d => !d.all).map(d => d.id).join(" ")
          visible: tab.hasImage
          x: video.pictureRect.x; y: video.pictureRect.y
          width: video.pictureRect.width; height: video.pictureRect.height
        }
      }
      // Scroll bars of an overflowing picture, the fit button of a zoomed one, the relative hint.
      Item {
        id: over
        anchors.fill: parent
        // The picture's rectangle moves on every scroll, resize and scale change.
        readonly property var vs: video.pictureRect.width >= 0 && tab.hasImage ? tab.viewState() : ({})
        ScrollBarView {
          objectName: "desk-hbar"
          visible: over.vs.h === true
          owner: tab
          horizontal: true
          anchors { left: parent.left; bottom: parent.bottom }
          width: parent.width - (over.vs.v === true ? 12 : 0)
          height: 12
          viewport: over.vs.visW || 0
          content: over.vs.w || 0
          offset: over.vs.x || 0
          onAsked: o => tab.scrollTo(o, over.vs.y || 0)
        }
        ScrollBarView {
          objectName: "desk-vbar"
          visible: over.vs.v === true
          owner: tab
          horizontal: false
          anchors { right: parent.right; top: parent.top }
          width: 12
          height: parent.height - (over.vs.h === true ? 12 : 0)
          viewport: over.vs.visH || 0
          content: over.vs.hgt || 0
          offset: over.vs.y || 0
          onAsked: o => tab.scrollTo(over.vs.x || 0, o)
        }
        Rectangle {
          visible: over.vs.h === true && over.vs.v === true
          anchors { right: parent.right; bottom: parent.bottom }
          width: 12; height: 12
          color: "#66000000"
        }
        ToolButton {
          objectName: "desk-fit"
          visible: over.vs.zoomed === true
          anchors { right: parent.right; top: parent.top; margins: 8 }
          text: "⤢"
          palette.buttonText: "white"
          background: Rectangle { radius: 6; color: "#8a000000" }
          ToolTip.visible: hovered
          ToolTip.text: T.tr("desk_scale_fit")
          onClicked: tab.resetZoom()
        }
        Rectangle {
          objectName: "desk-relative-hint"
          visible: tab.relativeOn
          x: 8; y: 8
          width: Math.min(hint.implicitWidth + 16, parent.width - 16)
          height: hint.implicitHeight + 8
          radius: 4
          color: "#8a000000"
          border.color: "#ffc107"
          Text {
            textFormat: Text.PlainText
            id: hint
            anchors { fill: parent; margins: 4; leftMargin: 8; rightMargin: 8 }
            wrapMode: Text.Wrap
            color: "white"
            font.family: AppTheme.fonts[0]
            font.pixelSize: 11
            text: T.tr("desk_relative_hint")
          }
        }
      }
      Text {
        textFormat: Text.PlainText
        objectName: "desk-video-state"
        visible: !tab.hasImage
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 520)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: "white"
        font.family: AppTheme.fonts[0]
        text: tab.linkState === "reconnecting" ? tab.linkText
              : tab.streamState === "closed"
              ? T.tr("desktop_closed") + (tab.streamError !== "" ? "：" + tab.streamError : "")
                + (tab.linkState === "waiting" ? "  ·  " + tab.linkText : "")
              : T.tr("desktop_connecting")
      }
      // Over a picture that no longer moves: why, and what comes next.
      Rectangle {
        id: linkShade
        readonly property bool on: tab.hasImage && (tab.linkState !== "" || tab.streamState === "closed")
        visible: on
        anchors.fill: parent
        color: "#66000000"
      }
      Rectangle {
        objectName: "desk-link"
        visible: linkShade.on
        anchors { top: parent.top; topMargin: 16; horizontalCenter: parent.horizontalCenter }
        width: Math.min(linkLabel.implicitWidth + 24, parent.width - 24)
        height: linkLabel.implicitHeight + 12
        radius: 6
        color: "#d0202124"
        Text {
          id: linkLabel
          objectName: "desk-link-text"
          anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 12 }
          horizontalAlignment: Text.AlignHCenter
          wrapMode: Text.Wrap
          color: "white"
          font.family: AppTheme.fonts[0]
          textFormat: Text.PlainText
          text: tab.linkState === "quiet" || tab.linkState === "reconnecting" ? tab.linkText
                : T.tr("desktop_closed") + (tab.streamError !== "" ? "：" + tab.streamError : "")
                  + (tab.linkState === "waiting" ? "  ·  " + tab.linkText : "")
        }
      }
    }

    // The chat with the host, on the right of the picture while it is open.
    Loader {
      id: chat
      active: tab.session.chatOpen
      width: active ? 300 : 0
      anchors { right: parent.right; top: parent.top; bottom: bar.top }
      sourceComponent: ChatPanel {
        objectName: "desk-chat-panel"
        notifier: tab.session
        title: { const l = Tolva.lang; if (l === undefined) return ""; return DeskChatHost.viewTitle(tab.peer) }
        onSend: line => tab.session.sendChat(line)
        onCloseAsked: tab.session.openChat(false)
      }
    }

    Rectangle {
      id: bar
      // Wide: text and tools on one line; narrow: the text above the tools.
      readonly property bool wide: width >= 760
      anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
      // In full screen the tools move into the full-screen bar.
      height: AppWindow.full ? 0 : (wide ? 40 : 64)
      visible: !AppWindow.full
      color: AppTheme.surfaceContainerHigh
      Text {
        textFormat: Text.PlainText
        id: status
        objectName: "desk-status"
        x: 12
        y: bar.wide ? (40 - height) / 2 : 4
        width: bar.wide ? Math.max(0, tools.x - 24) : bar.width - 24
        elide: Text.ElideRight
        maximumLineCount: 1
        color: AppTheme.onSurfaceVariant
        font.family: AppTheme.fonts[0]
        font.pixelSize: 12
        text: tab.statusText
        HoverHandler { id: statusHover }
        ToolTip.visible: statusHover.hovered && tab.note !== ""
        ToolTip.text: tab.note
      }
      ToolRow {
        id: tools
        objectName: "desk-tools"
        width: bar.wide ? Math.min(naturalWidth, bar.width - 160) : bar.width - 8
        height: 40
        x: bar.width - width - 4
        y: bar.wide ? 0 : 24
        DeskToolbar {
          id: toolbar
          objectName: "desk-toolbar"
          enabled: tab.controlling
          session: tab.session
          controlling: tab.controlling
          onNoteAsked: noteDialog.openFor(tab.peer)
        }
        AndroidKeys {
          visible: tab.androidKeys
          showPower: tab.powerKey
          onNav: name => tab.sendNav(name)
        }
        trailing: [
          TextButton {
            id: stop
            objectName: "desk-stop"
            text: "■ " + T.tr("desktop_stop")
            onClicked: tab.stop()
          }
        ]
      }
    }
  }

  // An image of this peer's clipboard sync on its way, over the picture.
  ClipProgress {
    peer: tab.peer
    inline: false
    z: 9
    // Above the status bar (none in full screen).
    anchors { left: parent.left; leftMargin: 12; bottom: parent.bottom; bottomMargin: (AppWindow.full ? 0 : bar.height) + 12 }
  }

  Loader {
    active: AppWindow.full
    z: 10
    x: Math.round((tab.width - width) / 2)
    sourceComponent: FullBar {
      screenWidth: tab.width
      info: tab.screen === "running" ? tab.statusText : ""
      DeskToolbar {
        visible: tab.screen === "running"
        enabled: tab.controlling
        session: tab.session
        controlling: tab.controlling
        onNoteAsked: noteDialog.openFor(tab.peer)
      }
      AndroidKeys {
        objectName: "desk-nav-full"
        visible: tab.screen === "running" && tab.androidKeys
        showPower: tab.powerKey
        onNav: name => tab.sendNav(name)
      }
      trailing: [
        TextButton {
          objectName: "desk-stop-full"
          visible: tab.screen === "running"
          text: "■ " + T.tr("desktop_stop")
          onClicked: tab.stop()
        }
      ]
    }
  }

  NoteDialog { id: noteDialog }

  // A large file transfer of the clipboard waits for this answer.
  AppDialog {
    id: bigDialog
    tag: "desk-files-big"
    title: ""
    visible: tab.bigText !== ""
    onResult: value => { if (tab.bigText !== "") tab.answerBig(value === true) }
    Text {
      textFormat: Text.PlainText
      objectName: "desk-files-big-text"
      width: parent.width
      wrapMode: Text.Wrap
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      text: "⇅ " + tab.bigText
    }
    buttons: [
      TextButton { objectName: "desk-files-big-no"; text: T.tr("cancel"); onClicked: bigDialog.finish(false) },
      FilledButton { objectName: "desk-files-big-go"; text: T.tr("desk_files_big_go"); onClicked: bigDialog.finish(true) }
    ]
  }
}
