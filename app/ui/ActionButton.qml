// An icon button of a title bar, with its tooltip.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

ToolButton {
  property string tip
  width: 40
  height: 40
  font.pixelSize: 18
  ToolTip.visible: hovered
  ToolTip.text: tip
}
