// One floating video window: a title bar to drag it by and to close it, over the peer's picture
// turned as the peer reports, or the reason there is none. A popup that never closes by itself
// and blocks nothing around it, stacked above the sheets, so it takes its own clicks while a
// modal sheet is open.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Popup {
  id: card
  property string key
  property string title
  property string peer
  property string display
  // The dragged position; the shown one is kept inside the window.
  property real posX
  property real posY
  readonly property var geo: FloatVideo.place(parent ? parent.width : 0, parent ? parent.height : 0,
                                              view.aspect, posX, posY)
  parent: Tpl.Overlay.overlay
  x: geo.left
  y: geo.top
  width: geo.w
  height: geo.videoH + 28
  z: 1000
  padding: 0
  margins: 0
  modal: false
  dim: false
  focus: false
  closePolicy: Popup.NoAutoClose
  Component.onCompleted: open()

  FloatVideoView {
    id: view
    peer: card.peer
    display: card.display
  }

  // The elevation's shadow: a soft darker edge under the card.
  background: Rectangle {
    anchors.fill: parent
    anchors.margins: -2
    radius: 10
    color: "#40000000"
  }

  contentItem: Rectangle {
    objectName: "float-" + card.key
    radius: 8
    color: "black"
    clip: true
    Rectangle {
      id: bar
      objectName: "float-bar-" + card.key
      width: parent.width
      height: 28
      color: "#1C2430"
      MouseArea {
        property point from
        anchors.fill: parent
        cursorShape: Qt.SizeAllCursor
        onPressed: (m) => from = Qt.point(m.x, m.y)
        onPositionChanged: (m) => {
          card.posX += m.x - from.x
          card.posY += m.y - from.y
        }
      }
      Text {
        textFormat: Text.PlainText
        objectName: "float-title-" + card.key
        x: 10
        width: parent.width - 44
        anchors.verticalCenter: parent.verticalCenter
        text: card.title
        color: "white"
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: AppTheme.fonts[0]
        font.pixelSize: 12
      }
      Text {
        textFormat: Text.PlainText
        objectName: "float-close-" + card.key
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: "✕"
        color: "#B3FFFFFF"
        font.pixelSize: 16
        MouseArea {
          anchors.fill: parent
          anchors.margins: -6
          onClicked: FloatVideo.closeClicked(card.key)
        }
      }
    }

    Item {
      id: area
      y: 28
      width: parent.width
      height: card.geo.videoH
      ViewerImage {
        id: picture
        objectName: "float-picture-" + card.key
        anchors.fill: parent
        visible: view.message === ""
        viewer: view.viewer
        fit: "contain"
        quarters: view.quarters
      }
      BusyIndicator {
        anchors.centerIn: parent
        width: 20
        height: 20
        visible: view.message === "" && view.viewer !== 0 && !picture.hasImage
        running: visible
        palette.dark: "#B3FFFFFF"
      }
      Text {
        textFormat: Text.PlainText
        objectName: "float-msg-" + card.key
        anchors.centerIn: parent
        width: parent.width - 24
        visible: view.message !== ""
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: view.message
        color: "#B3FFFFFF"
        font.family: AppTheme.fonts[0]
        font.pixelSize: 12
      }
    }
  }
}
