// The licence page: each open-source component the program uses with its licence text.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: page
  objectName: "page-licenses"
  readonly property var entries: Licenses.entries()
  ListView {
    id: list
    anchors.fill: parent
    anchors.margins: 16
    clip: true
    spacing: 8
    model: page.entries
    ScrollBar.vertical: ScrollBar {}
    header: Text {
      textFormat: Text.PlainText
      objectName: "licenses-title"
      bottomPadding: 12
      text: T.tr("licenses")
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 22
    }
    delegate: Rectangle {
      id: entry
      required property var modelData
      required property int index
      property bool open: false
      objectName: "license-" + index
      width: list.width
      height: col.height + 24
      radius: 12
      color: AppTheme.surfaceContainer
      Column {
        id: col
        x: 12; y: 12
        width: parent.width - 24
        spacing: 8
        Text {
          textFormat: Text.PlainText
          width: parent.width
          text: entry.modelData.packages.join(", ")
          wrapMode: Text.Wrap
          color: AppTheme.onSurface
          font.family: AppTheme.fonts[0]
          font.pixelSize: 15
          font.bold: true
          MouseArea { anchors.fill: parent; onClicked: entry.open = !entry.open }
        }
        TextEdit {
          visible: entry.open
          width: parent.width
          readOnly: true
          selectByMouse: true
          textFormat: TextEdit.PlainText
          wrapMode: TextEdit.Wrap
          text: entry.open ? entry.modelData.text : ""
          color: AppTheme.onSurfaceVariant
          font.family: "monospace"
          font.pixelSize: 11
        }
      }
    }
  }
}
