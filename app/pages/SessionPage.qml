// The page of one open session.
import QtQuick
import Tolva

Item {
  property string peer
  property string name
  property int tab
  property int requests
  Text {
    objectName: "session-" + parent.peer
    x: 24; y: 20
    text: { void Tolva.ready; return Sessions.labelOf(parent.peer, parent.name) }
    color: AppTheme.onSurface
    font.family: AppTheme.fonts[0]
    font.pixelSize: 22
  }
}
