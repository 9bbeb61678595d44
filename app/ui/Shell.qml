// Home, Settings and Diagnostics with a rail at 760 wide or more, else a bar at the bottom; the
// booting screen until the application state is ready.
import QtQuick
import Tolva

Item {
  id: shell
  objectName: "shell"
  property int page: 0
  readonly property bool wide: width >= 760
  readonly property var destinations: [
    {key: "home", icon: "⌂", chosen: "⌂", id: "nav-home"},
    {key: "settings", icon: "☷", chosen: "☰", id: "nav-settings"},
    {key: "diag", icon: "♡", chosen: "♥", id: "nav-diag"}
  ]

  Booting {
    anchors.fill: parent
    visible: !Tolva.ready
  }
  Item {
    anchors.fill: parent
    visible: Tolva.ready

    Rectangle {
      id: rail
      objectName: "nav-rail"
      visible: shell.wide
      width: visible ? 88 : 0
      anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
      color: AppTheme.surface
      Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 16
        spacing: 12
        Rectangle {
          anchors.horizontalCenter: parent.horizontalCenter
          width: 44; height: 44; radius: 22
          color: AppTheme.primaryContainer
          Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "⬡"; color: AppTheme.primary; font.pixelSize: 22 }
        }
        Repeater {
          model: shell.destinations
          NavButton {
            required property var modelData
            required property int index
            objectName: modelData.id
            icon: shell.page === index ? modelData.chosen : modelData.icon
            label: T.tr(modelData.key)
            chosen: shell.page === index
            onClicked: shell.page = index
          }
        }
      }
    }
    Rectangle {
      id: divider
      visible: shell.wide
      width: visible ? 1 : 0
      anchors { left: rail.right; top: parent.top; bottom: parent.bottom }
      color: AppTheme.outlineVariant
    }
    Item {
      id: pages
      anchors { left: divider.right; right: parent.right; top: parent.top; bottom: bar.top }
      HomePage { anchors.fill: parent; visible: shell.page === 0 }
      SettingsPage { anchors.fill: parent; visible: shell.page === 1 }
      DiagPage { anchors.fill: parent; visible: shell.page === 2 }
    }
    Rectangle {
      id: bar
      objectName: "nav-bar"
      visible: !shell.wide
      height: visible ? 72 : 0
      anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
      color: AppTheme.surfaceContainer
      Row {
        anchors.centerIn: parent
        spacing: Math.max(8, (bar.width - 3 * 88) / 4)
        Repeater {
          model: shell.destinations
          NavButton {
            required property var modelData
            required property int index
            objectName: modelData.id
            icon: shell.page === index ? modelData.chosen : modelData.icon
            label: T.tr(modelData.key)
            chosen: shell.page === index
            onClicked: shell.page = index
          }
        }
      }
    }
  }
}
