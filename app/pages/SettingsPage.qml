// The settings page of the shell.
import QtQuick
import Tolva

Item {
  objectName: "page-settings"
  Text {
    x: 24; y: 20
    text: T.tr("settings")
    color: AppTheme.onSurface
    font.family: AppTheme.fonts[0]
    font.pixelSize: 22
  }
}
