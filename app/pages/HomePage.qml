// The home page of the shell.
import QtQuick
import Tolva

Item {
  objectName: "page-home"
  Text {
    x: 24; y: 20
    text: T.tr("home")
    color: AppTheme.onSurface
    font.family: AppTheme.fonts[0]
    font.pixelSize: 22
  }
}
