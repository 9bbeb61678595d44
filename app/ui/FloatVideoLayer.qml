// The floating video windows, on the window's overlay layer above every page and sheet. The
// marker sits in the root view; the layer itself moves onto the overlay once the window has one.
import QtQuick
import QtQuick.Window
import QtQuick.Templates as Tpl
import Tolva

Item {
  id: marker
  readonly property Item overlay: Window.window !== null ? Tpl.Overlay.overlay : null
  width: 0
  height: 0
  Item {
    id: floats
    parent: marker.overlay
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    z: 1000
    Repeater {
      model: FloatVideo.windows
      FloatVideoWindow {
        required property var modelData
        key: modelData.key
        title: modelData.title
        peer: modelData.peer
        display: modelData.display
        posX: modelData.x
        posY: modelData.y
        areaWidth: floats.width
        areaHeight: floats.height
      }
    }
  }
  Component.onCompleted: FloatVideo.attachLayer()
  Component.onDestruction: FloatVideo.detachLayer()
}
