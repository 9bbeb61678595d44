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
  // Pages follow the sessions by peer, so a change of the list keeps each page built.
  ListModel { id: pages }
  Repeater {
    model: pages
    Item {
      required property string peer
      required property string name
      required property int tab
      required property int requests
      objectName: "layer-" + peer
      anchors.fill: parent
      readonly property int at: { if (Sessions.selected === undefined) return undefined; return Sessions.indexOf(peer) }
      visible: at >= 0 && Sessions.selected === at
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
  function sync() {
    const list = Sessions.list
    const open = {}
    for (const s of list) open[s.peer] = s
    for (let i = pages.count - 1; i >= 0; --i) {
      if (!(pages.get(i).peer in open)) pages.remove(i)
    }
    for (const s of list) {
      let found = -1
      for (let i = 0; i < pages.count; ++i) if (pages.get(i).peer === s.peer) found = i
      if (found < 0) pages.append({peer: s.peer, name: s.name, tab: s.tab, requests: s.requests})
      else pages.set(found, {name: s.name, tab: s.tab, requests: s.requests})
    }
  }
  Connections { target: Sessions; function onChanged() { ws.sync() } }
  Component.onCompleted: sync()
}
