// A titled card: a header row (title, then the header actions) over the body.
import QtQuick
import Tolva

Rectangle {
  id: section
  property string title
  default property alias body: bodyBox.data
  property alias actions: actionRow.data
  implicitHeight: header.height + bodyBox.childrenRect.height + 28
  radius: 12
  color: AppTheme.surface
  border.width: 1
  border.color: AppTheme.outlineVariant

  Row {
    id: header
    x: 16; y: 12
    width: parent.width - 32
    height: Math.max(titleText.implicitHeight, actionRow.height)
    Text {
      textFormat: Text.PlainText
      id: titleText
      width: parent.width - actionRow.width
      text: section.title
      color: AppTheme.primary
      font.family: AppTheme.fonts[0]
      font.pixelSize: 14
      font.bold: true
      elide: Text.ElideRight
    }
    Row { id: actionRow; spacing: 4 }
  }
  Item {
    id: bodyBox
    x: 16
    anchors.top: header.bottom
    anchors.topMargin: 8
    width: parent.width - 32
    height: childrenRect.height
  }
}
