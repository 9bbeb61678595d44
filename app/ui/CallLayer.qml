// The call pages over the window's pages, the newest on top; each closes itself.
import QtQuick
import Tolva

Item {
  id: layer
  visible: CallPages.pages.length > 0
  Repeater {
    model: CallPages.pages
    CallPage {
      required property string modelData
      required property int index
      anchors.fill: parent
      peer: modelData
      visible: index === CallPages.pages.length - 1
      enabled: visible
    }
  }
}
