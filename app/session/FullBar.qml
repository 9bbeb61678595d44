// The bar over the top of a full-screen desktop tab: status text, tools and trailing controls
// with its own leave-full-screen and hide buttons; it shrinks to a handle when not needed.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Tolva

Item {
  id: fullBar
  objectName: "desk-fullbar"
  property string info
  default property alias tools: toolRow.tools
  property alias trailing: toolRow.trailing
  property real screenWidth: 0
  width: st.shown ? bar.width : handle.width
  height: st.shown ? bar.height + 6 : handle.height

  FullBarState { id: st }
  Component.onCompleted: st.begin()
  Component.onDestruction: st.end()

  HoverHandler {
    onHoveredChanged: hovered ? st.enter() : st.leave()
  }

  Rectangle {
    id: handle
    objectName: "fullbar-handle"
    visible: !st.shown
    anchors { top: parent.top; horizontalCenter: parent.horizontalCenter }
    width: 72; height: 20
    color: "#E0202124"
    border.color: "#40FFFFFF"
    radius: 6
    Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "⌄"; color: "white"; font.pixelSize: 14 }
    TapHandler { onTapped: st.tapHandle() }
  }

  Rectangle {
    id: bar
    objectName: "fullbar"
    visible: st.shown
    y: 6
    anchors.horizontalCenter: parent.horizontalCenter
    width: Math.min(toolRow.naturalWidth + ownButtons.width + (info.visible ? info.width + 8 : 0) + 24,
                    st.widthLimit(fullBar.screenWidth))
    height: 44
    radius: 10
    color: "#E0202124"
    TapHandler { gesturePolicy: TapHandler.DragThreshold; onPressedChanged: if (pressed) st.pressBar() }
    Row {
      anchors { fill: parent; leftMargin: 8; rightMargin: 8 }
      spacing: 8
      Text {
        textFormat: Text.PlainText
        id: info
        objectName: "fullbar-info"
        visible: fullBar.info !== ""
        anchors.verticalCenter: parent.verticalCenter
        width: visible ? Math.min(implicitWidth, 360) : 0
        elide: Text.ElideRight
        maximumLineCount: 1
        color: "#DDFFFFFF"
        font.pixelSize: 12
        font.family: AppTheme.fonts[0]
        text: fullBar.info
      }
      ToolRow {
        id: toolRow
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, bar.width - 24 - ownButtons.width - (info.visible ? info.width + 8 : 0))
        height: 40
      }
      Row {
        id: ownButtons
        anchors.verticalCenter: parent.verticalCenter
        ToolButton {
          objectName: "fullscreen-exit"
          text: "⤡"
          palette.buttonText: "white"
          ToolTip.visible: hovered
          ToolTip.text: T.tr("fullscreen_exit")
          onClicked: AppWindow.requestFull(false)
        }
        ToolButton {
          objectName: "fullbar-hide"
          text: "⌃"
          palette.buttonText: "white"
          ToolTip.visible: hovered
          ToolTip.text: T.tr("fullbar_hide")
          onClicked: st.hide()
        }
      }
    }
  }
}
