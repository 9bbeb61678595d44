// The voice-assistant sheet of a session: its status, the transcript, the switches and the
// hold-to-talk button. Opening it for a peer whose assistant is off starts it; closing it leaves
// the assistant running.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Drawer {
  id: sheet
  property string peer
  property string name
  readonly property bool mine: AssistantLink.peer === peer
  readonly property bool live: mine && AssistantLink.state === "on"
  edge: Qt.BottomEdge
  parent: Tpl.Overlay.overlay
  dragMargin: 0
  modal: true
  width: parent ? parent.width : 0
  height: (parent ? parent.height : 600) * 0.75

  function openFor() {
    open()
    starter.opened()
  }

  AssistantSheetModel { id: starter; peer: sheet.peer; shown: sheet.visible }

  background: Rectangle {
    objectName: "asst-sheet"
    color: AppTheme.surfaceContainer
    radius: 16
  }

  component Chip: Button {
    id: chip
    property bool selected: false
    checkable: false
    font.family: AppTheme.fonts[0]
    font.pixelSize: 13
    contentItem: Text {
      textFormat: Text.PlainText
      text: (chip.selected ? "✓ " : "") + chip.text
      font: chip.font
      color: chip.enabled ? AppTheme.onSurface : AppTheme.outline
      verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
      implicitHeight: 34
      radius: 8
      color: chip.selected ? AppTheme.primaryContainer : "transparent"
      border.width: 1
      border.color: AppTheme.outline
    }
  }

  contentItem: Item {
    Item {
      id: head
      x: 20; y: 16
      width: parent.width - 40
      height: 32
      Text {
        textFormat: Text.PlainText
        id: titleText
        objectName: "asst-title"
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, head.width - chipBox.width - 12)
        elide: Text.ElideRight
        text: T.tr("asst_title", {name: sheet.name})
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        font.pixelSize: 18
        font.weight: Font.DemiBold
      }
      Rectangle {
        id: chipBox
        anchors.left: titleText.right
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: chipText.implicitWidth + 16
        height: 24
        radius: 12
        color: AppTheme.primaryContainer
        Text {
          textFormat: Text.PlainText
          id: chipText
          objectName: "asst-chip"
          anchors.centerIn: parent
          text: {
            const s = AssistantLink.state
            if (s === undefined) return ""
            return T.tr(AssistantLink.chipKey(sheet.peer))
          }
          color: AppTheme.onSurface
          font.family: AppTheme.fonts[0]
          font.pixelSize: 12
        }
      }
    }
    Text {
      textFormat: Text.PlainText
      id: hint
      x: 20
      anchors.top: head.bottom
      anchors.topMargin: 4
      width: parent.width - 40
      wrapMode: Text.Wrap
      text: T.tr("asst_hint")
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
    }
    Rectangle {
      id: box
      x: 20
      anchors.top: hint.bottom
      anchors.topMargin: 12
      anchors.bottom: statsText.visible ? statsText.top : controls.top
      anchors.bottomMargin: 8
      width: parent.width - 40
      radius: 10
      color: Qt.rgba(AppTheme.surface.r, AppTheme.surface.g, AppTheme.surface.b, 0.5)
      ListView {
        id: lines
        objectName: "asst-lines"
        anchors.fill: parent
        anchors.margins: 12
        clip: true
        spacing: 6
        visible: sheet.mine && count > 0
        model: AssistantLink.lines
        onCountChanged: Qt.callLater(positionViewAtEnd)
        delegate: Item {
          required property var modelData
          required property int index
          readonly property string who: modelData.who
          readonly property string label: T.tr("asst_who_" + who, {name: sheet.name}) + "："
          // The line as plain words, for the test map; the paint styles the label.
          readonly property string text: label + modelData.text
          objectName: "asst-line-" + index
          width: lines.width
          height: para.implicitHeight
          Text {
            id: para
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.StyledText  // own markup: the label in bold, the words escaped by esc()
            readonly property color labelColour: parent.who === "bot" ? AppTheme.primary
                                                 : parent.who === "sys" ? AppTheme.error
                                                 : AppTheme.onSurface
            color: parent.who === "aside" ? AppTheme.onSurfaceVariant : AppTheme.onSurface
            font.family: AppTheme.fonts[0]
            font.pixelSize: 14
            text: "<b><font color=\"" + labelColour + "\">" + esc(parent.label) + "</font></b>"
                  + esc(parent.modelData.text)
            function esc(s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
          }
        }
      }
      Text {
        textFormat: Text.PlainText
        objectName: "asst-empty"
        visible: !lines.visible
        anchors.centerIn: parent
        width: parent.width - 32
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: sheet.mine && AssistantLink.why !== "" ? AssistantLink.why : T.tr("asst_empty")
        color: AppTheme.onSurfaceVariant
        font.family: AppTheme.fonts[0]
      }
    }
    Text {
      textFormat: Text.PlainText
      id: statsText
      objectName: "asst-stats"
      readonly property var st: AssistantLink.stats
      x: 20
      anchors.bottom: controls.top
      anchors.bottomMargin: 8
      visible: sheet.live && Object.keys(st).length > 0
      text: T.tr("asst_stats", {up: st.up || 0, down: st.down || 0, q: st.queued_ms || 0})
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
    }
    Flow {
      id: controls
      x: 20
      anchors.bottom: footer.top
      anchors.bottomMargin: 8
      width: parent.width - 40
      spacing: 8
      Chip {
        objectName: "asst-monitor"
        enabled: sheet.live
        selected: sheet.live && AssistantLink.monitor
        text: "♫ " + T.tr("asst_monitor")
        onClicked: AssistantLink.cmd("monitor", !selected)
      }
      Chip {
        objectName: "asst-pause"
        enabled: sheet.live
        selected: sheet.live && AssistantLink.paused
        text: "‖ " + T.tr("asst_pause")
        onClicked: AssistantLink.cmd("pause", !selected)
      }
      FilledButton {
        objectName: "asst-abort"
        outlined: true
        enabled: sheet.live
        text: "■ " + T.tr("asst_abort")
        onClicked: AssistantLink.cmd("abort", false)
      }
      Button {
        id: talk
        objectName: "asst-talk"
        readonly property bool talking: sheet.live && AssistantLink.interject
        enabled: sheet.live
        text: "☏ " + T.tr(talking ? "asst_interjecting" : "asst_interject")
        font.family: AppTheme.fonts[0]
        onPressed: AssistantLink.cmd("interject", true)
        onReleased: AssistantLink.cmd("interject", false)
        onCanceled: AssistantLink.cmd("interject", false)
        contentItem: Text {
          textFormat: Text.PlainText
          text: talk.text
          font: talk.font
          color: talk.talking ? "white" : AppTheme.onSurface
          verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
          implicitHeight: 40
          radius: 20
          color: talk.talking ? AppTheme.error : AppTheme.primaryContainer
          opacity: talk.enabled ? 1 : 0.5
        }
      }
    }
    Item {
      id: footer
      anchors.bottom: parent.bottom
      anchors.bottomMargin: 12
      width: parent.width - 20
      height: 40
      TextButton {
        objectName: "asst-stop"
        anchors.right: parent.right
        visible: sheet.live || AssistantLink.state === "connecting"
        text: "○ " + T.tr("asst_stop")
        onClicked: AssistantLink.stop()
      }
      FilledButton {
        objectName: "asst-start"
        anchors.right: parent.right
        visible: !(sheet.live || AssistantLink.state === "connecting")
        text: "◆ " + T.tr("asst_start")
        onClicked: starter.start()
      }
    }
  }
}
