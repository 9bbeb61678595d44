// The home page's "Active" card: the live connections of this device.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Section {
  id: block
  required property DeviceLists lists
  title: T.tr("active")
  readonly property var peers: block.lists.active
  // One chip per peer whose standing clipboard sync is on.
  actions: [
    Repeater {
      model: { if (ClipSyncs.rev < 0) return []; return ClipSyncs.keeping() }
      Rectangle {
        id: chip
        required property var modelData
        objectName: "clip-chip-" + modelData.peer
        readonly property string text: modelData.name !== "" ? modelData.name : Fmt.id(modelData.peer)
        readonly property string tip: T.tr("clip_keep_chip") + "：" + modelData.stateText
        width: chipText.implicitWidth + 20
        height: 28
        radius: 14
        color: AppTheme.surfaceContainerHigh
        Text {
          textFormat: Text.PlainText
          id: chipText
          anchors.centerIn: parent
          text: "↻ " + chip.text
          color: chip.modelData.state === "on" ? "#43A047" : AppTheme.outline
          font.family: AppTheme.fonts[0]
          font.pixelSize: 12
        }
        HoverHandler { id: chipHover }
        ToolTip.visible: chipHover.hovered
        ToolTip.text: chip.tip
        MouseArea { anchors.fill: parent; onClicked: block.lists.open(chip.modelData.peer) }
      }
    }
  ]
  Column {
    width: parent.width
    Text {
      textFormat: Text.PlainText
      width: parent.width
      visible: block.peers.length === 0
      horizontalAlignment: Text.AlignHCenter
      color: AppTheme.outline
      font.family: AppTheme.fonts[0]
      text: T.tr("no_active")
    }
    Repeater {
      model: block.peers
      Item {
        id: row
        required property var modelData
        readonly property string denied: block.lists.deniedLine(modelData)
        readonly property string used: block.lists.usedLine(modelData)
        // "Viewing this screen" while the peer has a desktop session here.
        readonly property string mark: { const r = DeskChatHost.rev; const l = Tolva.lang; if (r === undefined || l === undefined) return ""; return DeskChatHost.viewMark(row.modelData.id) }
        width: parent.width
        height: 52 + (denied === "" ? 0 : 16) + (used === "" ? 0 : 16) + (mark === "" ? 0 : 16)
        MouseArea { anchors.fill: parent; onClicked: block.lists.open(row.modelData.id, row.modelData.name) }
        Text {
          textFormat: Text.PlainText
          x: 4
          anchors.verticalCenter: parent.verticalCenter
          text: row.modelData.outgoing ? "↗" : "↙"
          color: row.modelData.outgoing ? AppTheme.primary : "#8E4EC6"
          font.pixelSize: 18
        }
        Column {
          x: 28
          width: parent.width - 48
          anchors.verticalCenter: parent.verticalCenter
          Text {
            textFormat: Text.PlainText
            width: parent.width
            elide: Text.ElideRight
            color: AppTheme.onSurface
            font.family: AppTheme.fonts[0]
            text: row.modelData.name + "（" + Fmt.id(row.modelData.id) + "）"
          }
          Text {
            textFormat: Text.PlainText
            width: parent.width
            color: AppTheme.onSurfaceVariant
            font.family: AppTheme.fonts[0]
            font.pixelSize: 12
            text: block.lists.activeSubtitle(row.modelData)
          }
          Text {
            textFormat: Text.PlainText
            objectName: "active-mark-" + row.modelData.id
            visible: row.mark !== ""
            width: parent.width
            color: AppTheme.error
            font.family: AppTheme.fonts[0]
            font.pixelSize: 12
            font.bold: true
            text: "◉ " + row.mark
          }
          Text {
            textFormat: Text.PlainText
            objectName: "active-used-" + row.modelData.id
            visible: row.used !== ""
            width: parent.width
            elide: Text.ElideRight
            color: AppTheme.onSurfaceVariant
            font.family: AppTheme.fonts[0]
            font.pixelSize: 12
            text: row.used
          }
          Text {
            textFormat: Text.PlainText
            objectName: "active-denied-" + row.modelData.id
            visible: row.denied !== ""
            width: parent.width
            color: AppTheme.error
            font.family: AppTheme.fonts[0]
            font.pixelSize: 12
            text: row.denied
          }
        }
        // The chat of a peer viewing this machine's desktop, else a chevron.
        readonly property bool viewer: { const r = DeskChatHost.rev; if (r === undefined) return false; return DeskChatHost.isViewer(row.modelData.id) }
        Text {
          textFormat: Text.PlainText
          visible: !row.viewer
          anchors.right: parent.right
          anchors.verticalCenter: parent.verticalCenter
          text: "›"
          color: AppTheme.outline
          font.pixelSize: 18
        }
        ToolButton {
          objectName: "host-chat-open-" + row.modelData.id
          visible: row.viewer
          anchors.right: parent.right
          anchors.verticalCenter: parent.verticalCenter
          text: "✉"
          font.pixelSize: 18
          palette.buttonText: AppTheme.primary
          ToolTip.visible: hovered
          ToolTip.text: T.tr("desk_chat")
          onClicked: DeskChatHost.open(row.modelData.id)
        }
      }
    }
  }
}
