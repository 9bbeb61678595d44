// The diag page of the shell.
import QtQuick
import Tolva

Item {
  objectName: "page-diag"
  Text {
    x: 24; y: 20
    text: T.tr("diag")
    color: AppTheme.onSurface
    font.family: AppTheme.fonts[0]
    font.pixelSize: 22
  }
}
