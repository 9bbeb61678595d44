// An error in its box: wrapped, inside a long word too, and cut in the middle with "…" to what
// its few lines hold, so that the reason at its end stays; the whole text shows on hover (its
// first and last 300 characters) and a click copies all of it.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: error
  property string text
  property int lines: 4
  property alias color: shown.color
  property alias font: shown.font
  property alias horizontalAlignment: shown.horizontalAlignment
  readonly property alias lineCount: shown.lineCount
  readonly property bool truncated: shown.truncated || shown.text !== error.text
  // About what the lines hold, with room for the wrapping at word ends and for wide letters.
  readonly property int keep: Math.max(40, Math.floor(lines * width / Math.max(1, metrics.averageCharacterWidth) * 0.45))
  implicitWidth: shown.implicitWidth
  implicitHeight: shown.implicitHeight

  FontMetrics { id: metrics; font: shown.font }
  Text {
    id: shown
    width: error.width
    text: Fmt.cutMiddle(error.text, error.keep)
    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    maximumLineCount: error.lines
    elide: Text.ElideRight
    textFormat: Text.PlainText
    color: AppTheme.error
    font.family: AppTheme.fonts[0]
  }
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
      text: Fmt.cutMiddle(error.text, 600) + "\n\n" + T.tr("click_copy")
      wrapMode: Text.WrapAtWordBoundaryOrAnywhere
      textFormat: Text.PlainText
      color: tip.palette.toolTipText
      font.family: AppTheme.fonts[0]
    }
  }
}
