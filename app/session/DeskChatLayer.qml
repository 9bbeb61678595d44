// The layer of the host-side chat windows over every page of the main window: one floating
// window per viewer the chat opened, the newest on top.
import QtQuick
import Tolva

Item {
  id: chatLayer

  Repeater {
    model: DeskChatHost.windows
    Rectangle {
      id: win
      required property string peer
      required property int inset
      x: chatLayer.width - width - inset
      y: chatLayer.height - height - inset
      width: 320; height: 380
      radius: 12
      color: AppTheme.outlineVariant
      // Raised above the page.
      Rectangle {
        z: -1
        x: 2; y: 4
        width: parent.width; height: parent.height; radius: parent.radius
        color: Qt.rgba(0, 0, 0, 0.28)
      }
      // Clicks on the window stay off the page below.
      MouseArea { anchors.fill: parent }
      ChatPanel {
        anchors { fill: parent; margins: 1 }
        objectName: "host-chat-" + win.peer
        peer: win.peer
        notifier: DeskChatHost
        radius: 11
        title: { const r = DeskChatHost.rev; const l = Tolva.lang; if (r === undefined || l === undefined) return ""; return DeskChatHost.windowTitle(win.peer) }
        onSend: line => DeskChatHost.replyQml(win.peer, line)
        onCloseAsked: DeskChatHost.close(win.peer)
      }
    }
  }

  Component.onCompleted: DeskChatHost.overlay = chatLayer
}
