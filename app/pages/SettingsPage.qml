// The settings page of the shell.
import QtQuick
import Tolva

Item {
  objectName: "page-settings"
  Text {
    id: title
    x: 24; y: 20
    text: T.tr("settings")
    color: AppTheme.onSurface
    font.family: AppTheme.fonts[0]
    font.pixelSize: 22
  }
  AccountSection {
    x: 24; y: title.y + title.height + 16
    width: Math.min(parent.width - 48, 640)
    onLoginAsked: settingsLogin.show()
  }
  LoginDialog { id: settingsLogin }
}
