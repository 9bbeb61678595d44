// The floating video windows, each a popup on the window's overlay layer above every page and
// sheet; this marker in the root view makes them and lets FloatVideo know they can be shown.
import QtQuick
import Tolva

Item {
  width: 0
  height: 0
  Repeater {
    // Rows, not a list: a window opened or closed leaves the other windows' viewers open.
    model: FloatVideo.rows
    Item {
      id: slot
      required property string key
      required property string title
      required property string peer
      required property string display
      required property real posX
      required property real posY
      FloatVideoWindow {
        key: slot.key
        title: slot.title
        peer: slot.peer
        display: slot.display
        posX: slot.posX
        posY: slot.posY
      }
    }
  }
  Component.onCompleted: FloatVideo.attachLayer()
  Component.onDestruction: FloatVideo.detachLayer()
}
