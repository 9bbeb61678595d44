// An error in its box: wrapped, inside a long word too, and cut with "…" after a few lines; the
// whole text shows on hover (its first 600 characters) and a click copies all of it.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Text {
  id: error
  property int lines: 4
  wrapMode: Text.WrapAtWordBoundaryOrAnywhere
  maximumLineCount: lines
  elide: Text.ElideRight
  textFormat: Text.PlainText
  color: AppTheme.error
  font.family: AppTheme.fonts[0]

  HoverHandler {
    id: hover
    cursorShape: error.truncated ? Qt.PointingHandCursor : Qt.ArrowCursor
  }
  TapHandler {
    enabled: error.truncated
    onTapped: Fmt.copyText(error.text)
  }
  ToolTip {
    id: tip
    visible: hover.hovered && error.truncated
    delay: 400
    width: Math.min(implicitWidth, 520)
    contentItem: Text {
      text: (error.text.length > 600 ? error.text.slice(0, 600) + "…" : error.text) + "\n\n" + T.tr("click_copy")
      wrapMode: Text.WrapAtWordBoundaryOrAnywhere
      textFormat: Text.PlainText
      color: tip.palette.toolTipText
      font.family: AppTheme.fonts[0]
    }
  }
}
