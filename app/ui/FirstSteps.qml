// The first-steps card of an empty recent list: how to connect a first device, the download page
// to open or copy, and from 600 wide its QR code.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Rectangle {
  id: card
  objectName: "first-steps"
  // The window's width, which decides the QR code.
  property real windowWidth: Window.width
  readonly property bool qr: windowWidth >= 600
  implicitHeight: Math.max(text.implicitHeight, qr ? qrBox.height : 0) + 32
  radius: 12
  color: AppTheme.surfaceContainer

  Column {
    id: text
    x: 16; y: 16
    width: card.width - 32 - (card.qr ? qrBox.width + 16 : 0)
    spacing: 8
    Text {
      textFormat: Text.PlainText
      width: parent.width
      text: T.tr("first_title")
      wrapMode: Text.Wrap
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 15
      font.bold: true
    }
    Text {
      textFormat: Text.PlainText
      width: parent.width
      text: T.tr("first_step1") + "\n" + T.tr("first_step2")
      wrapMode: Text.Wrap
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      font.pixelSize: 13
      lineHeight: 1.3
    }
    Flow {
      width: parent.width
      spacing: 8
      FilledButton {
        objectName: "first-open-dl"
        text: "⬇ " + T.tr("first_open_dl")
        onClicked: Outward.openDownload()
      }
      TextButton {
        objectName: "first-copy-dl"
        text: "❐ " + T.tr("first_copy_dl")
        onClicked: Outward.copyDownload()
      }
    }
  }
  Column {
    id: qrBox
    visible: card.qr
    anchors.right: parent.right
    anchors.rightMargin: 16
    y: 16
    spacing: 6
    Rectangle {
      width: 132; height: 132
      radius: 8
      color: "white"
      anchors.horizontalCenter: parent.horizontalCenter
      QrCode {
        objectName: card.qr ? "first-qr" : ""
        anchors.centerIn: parent
        width: 120; height: 120
        text: Outward.downloadUrl
      }
    }
    Text {
      textFormat: Text.PlainText
      anchors.horizontalCenter: parent.horizontalCenter
      text: T.tr("first_qr_hint")
      color: AppTheme.outline
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
    }
  }
}
