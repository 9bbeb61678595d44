// The shell and every open session's page, all kept built; only the selected one shows.
import QtQuick
import Tolva

Item {
  id: ws
  Item {
    objectName: "layer-home"
    anchors.fill: parent
    visible: Sessions.selected === -1
    enabled: visible
    Shell { anchors.fill: parent }
  }
  // A page per session row: rows are inserted and removed one by one, so each page stays built.
  Repeater {
    model: Sessions
    Item {
      required property string peer
      required property string name
      required property int tab
      required property int requests
      required property int index
      objectName: "layer-" + peer
      anchors.fill: parent
      visible: Sessions.selected === index
      enabled: visible
      SessionPage {
        anchors.fill: parent
        peer: parent.peer
        name: parent.name
        tab: parent.tab
        requests: parent.requests
        layerActive: parent.visible
      }
    }
  }
}
