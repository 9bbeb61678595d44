// Every screen of the main window under the session strip, which shows while a session is open
// and the window is not in full screen.
import QtQuick
import Tolva

Item {
  default property alias content: body.data

  SessionStrip {
    id: strip
    anchors { left: parent.left; right: parent.right; top: parent.top }
    visible: !AppWindow.full && Sessions.count > 0
    height: visible ? 34 : 0
  }
  Item {
    id: body
    objectName: "frame-body"
    anchors { left: parent.left; right: parent.right; top: strip.bottom; bottom: parent.bottom }
  }
}
