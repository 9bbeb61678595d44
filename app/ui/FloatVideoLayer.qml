// The floating video windows, each a popup on the window's overlay layer above every page and
// sheet; this marker in the root view makes them and lets FloatVideo know they can be shown.
import QtQuick
import Tolva

Item {
  width: 0
  height: 0
  Repeater {
    model: FloatVideo.windows
    Item {
      id: slot
      required property var modelData
      FloatVideoWindow {
        key: slot.modelData.key
        title: slot.modelData.title
        peer: slot.modelData.peer
        display: slot.modelData.display
        posX: slot.modelData.x
        posY: slot.modelData.y
      }
    }
  }
  Component.onCompleted: FloatVideo.attachLayer()
  Component.onDestruction: FloatVideo.detachLayer()
}
