// One row of tools: the tools in a strip that takes the free width and scrolls sideways, the
// trailing items fixed at its end; the row takes only the width it needs.
import QtQuick
import QtQuick.Controls.Basic

Item {
  id: row
  default property alias tools: toolStrip.data
  property alias trailing: trailingRow.data
  // The width that shows every tool; a narrower row scrolls its tools.
  readonly property real naturalWidth: toolStrip.implicitWidth + trailingRow.implicitWidth
  implicitHeight: Math.max(toolStrip.implicitHeight, trailingRow.implicitHeight)
  implicitWidth: naturalWidth

  Flickable {
    objectName: "toolrow-scroll"
    anchors { left: parent.left; top: parent.top; bottom: parent.bottom; right: trailingRow.left }
    contentWidth: toolStrip.implicitWidth
    contentHeight: height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    interactive: contentWidth > width
    Row { id: toolStrip; anchors.verticalCenter: parent.verticalCenter; spacing: 4 }
  }
  Row {
    id: trailingRow
    anchors { right: parent.right; verticalCenter: parent.verticalCenter }
    spacing: 2
  }
}
