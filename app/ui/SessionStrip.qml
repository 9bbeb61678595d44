// The strip of tabs along the top: Home, then the open sessions.
import QtQuick
import Tolva

Rectangle {
  objectName: "strip"
  color: AppTheme.surfaceContainer

  Rectangle {
    anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
    height: 1
    color: AppTheme.outlineVariant
  }
  Flickable {
    x: 6
    width: Math.min(row.width, Math.max(0, parent.width - 54))
    height: parent.height
    contentWidth: row.width
    flickableDirection: Flickable.HorizontalFlick
    clip: true
    Row {
      id: row
      spacing: 2
      anchors.verticalCenter: parent.verticalCenter
      StripTab {
        objectName: "strip-home"
        home: true
        label: T.tr("home")
        selected: Sessions.selected === -1
        onClicked: Sessions.select(-1)
      }
      Repeater {
        model: Sessions
        StripTab {
          required peer
          required property string name
          required property int index
          objectName: "strip-" + peer
          label: { if (Tolva.ready === undefined) return undefined; return Sessions.labelOf(peer, name) }
          presence: { if (Tolva.ready === undefined) return undefined; return Sessions.presenceOf(peer) }
          selected: Sessions.selected === index
          onClicked: Sessions.select(index)
          onCloseClicked: Sessions.close(peer)
        }
      }
    }
  }
}
