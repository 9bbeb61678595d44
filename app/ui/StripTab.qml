// One tab of the session strip: icon or presence dot, label, and a close button on sessions.
import QtQuick
import Tolva

Rectangle {
  id: tab
  property bool home: false
  property string peer: ""
  property string label: ""
  property string presence: "unknown"
  property bool selected: false
  property bool hover: false
  readonly property string text: label
  signal clicked()
  signal closeClicked()

  width: Math.max(64, Math.min(210, content.implicitWidth + 20))
  height: 28
  radius: 6
  color: selected ? AppTheme.surface
                  : hover ? Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.06)
                          : "transparent"
  border.width: selected ? 1 : 0
  border.color: AppTheme.outlineVariant

  MouseArea {
    anchors.fill: parent
    hoverEnabled: true
    acceptedButtons: Qt.LeftButton | Qt.MiddleButton
    onEntered: tab.hover = true
    onExited: tab.hover = false
    onClicked: (mouse) => {
      if (mouse.button === Qt.MiddleButton) {
        if (!tab.home) tab.closeClicked()
      } else {
        tab.clicked()
      }
    }
  }
  Row {
    id: content
    anchors { left: parent.left; leftMargin: 10; verticalCenter: parent.verticalCenter }
    spacing: 6
    HomeIcon {
      objectName: tab.home ? "strip-home-icon" : ""
      visible: tab.home
      anchors.verticalCenter: parent.verticalCenter
      color: tab.selected ? AppTheme.primary : AppTheme.onSurfaceVariant
    }
    Dot {
      visible: !tab.home
      anchors.verticalCenter: parent.verticalCenter
      presence: tab.presence
    }
    Text {
      textFormat: Text.PlainText
      anchors.verticalCenter: parent.verticalCenter
      width: Math.min(implicitWidth, 210 - 64)
      text: tab.label
      elide: Text.ElideRight
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 13
      font.weight: tab.selected ? Font.DemiBold : Font.Medium
    }
    Text {
      textFormat: Text.PlainText
      objectName: tab.home ? "" : "strip-close-" + tab.peer
      visible: !tab.home && (tab.selected || tab.hover)
      anchors.verticalCenter: parent.verticalCenter
      text: "×"
      color: AppTheme.onSurfaceVariant
      font.pixelSize: 15
      Accessible.name: T.tr("session_close")
      MouseArea {
        anchors.fill: parent
        anchors.margins: -4
        onClicked: tab.closeClicked()
      }
    }
  }
}
