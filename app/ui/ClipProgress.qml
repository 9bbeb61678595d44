// The image transfer of a peer's clipboard sync: inline in the clipboard tab, or as a floating
// card over the desktop tab; nothing while no transfer runs.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: prog
  property string peer
  property bool inline: true
  readonly property var sync: peer === "" ? null : ClipSyncs.of(peer)
  readonly property var x_: sync ? sync.xfer : null
  readonly property bool shown: x_ !== null && x_ !== undefined
  readonly property bool failed: shown && x_.failed
  objectName: shown ? "clip-xfer" : ""
  visible: shown
  implicitWidth: shown ? (inline ? body.implicitWidth : Math.min(420, body.implicitWidth + 32)) : 0
  implicitHeight: shown ? (inline ? body.implicitHeight : body.implicitHeight + 24) : 0
  width: implicitWidth
  height: implicitHeight

  Rectangle {
    visible: !prog.inline
    anchors.fill: parent
    radius: 12
    color: Qt.rgba(AppTheme.surfaceContainerHigh.r, AppTheme.surfaceContainerHigh.g,
                   AppTheme.surfaceContainerHigh.b, 0.94)
    border.width: 1
    border.color: AppTheme.outlineVariant
    // Slightly raised over the remote picture.
    Rectangle {
      z: -1
      x: 2; y: 3
      width: parent.width; height: parent.height; radius: parent.radius
      color: Qt.rgba(0, 0, 0, 0.25)
    }
  }

  Column {
    id: body
    x: prog.inline ? 0 : 16
    y: prog.inline ? 0 : 12
    spacing: 6
    readonly property int barWidth: prog.inline ? 420 : 260
    width: prog.inline ? Math.max(barWidth, head.implicitWidth) : Math.min(388, Math.max(barWidth, head.implicitWidth))
    Row {
      id: head
      spacing: 8
      width: parent.width
      Text {
        textFormat: Text.PlainText
        id: icon
        text: prog.failed ? "⚠" : (prog.shown && prog.x_.inbound ? "⬇" : "⬆")
        color: prog.failed ? AppTheme.error : AppTheme.primary
        font.pixelSize: 16
      }
      Text {
        textFormat: Text.PlainText
        objectName: prog.shown ? "clip-xfer-title" : ""
        width: Math.min(implicitWidth, head.width - icon.width - (closeBtn.visible ? closeBtn.width + 16 : 8))
        text: !prog.shown ? "" : prog.failed ? T.tr("clip_failed", {why: prog.x_.why})
              : T.tr(prog.x_.inbound ? "clip_in_img" : "clip_out_img", {w: prog.x_.w, h: prog.x_.h})
        color: prog.failed ? AppTheme.error : AppTheme.onSurface
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        font.family: AppTheme.fonts[0]
        font.pixelSize: 14
      }
      ToolButton {
        id: closeBtn
        objectName: prog.failed ? "clip-xfer-close" : ""
        visible: prog.failed
        width: 24; height: 24
        text: "✕"
        onClicked: prog.sync.dismiss()
      }
    }
    ProgressBar {
      objectName: prog.shown && !prog.failed ? "clip-xfer-bar" : ""
      visible: prog.shown && !prog.failed
      width: body.barWidth
      height: 4
      from: 0; to: 1
      value: prog.shown ? prog.x_.frac : 0
    }
    Text {
      textFormat: Text.PlainText
      objectName: prog.shown && !prog.failed ? "clip-xfer-text" : ""
      visible: prog.shown && !prog.failed
      text: prog.shown ? prog.x_.pct + "%  ·  " + Fmt.bytes(prog.x_.done) + " / " + Fmt.bytes(prog.x_.total) : ""
      color: AppTheme.onSurfaceVariant
      font.family: Fmt.monoFamilies()[0]
      font.pixelSize: 12
    }
  }
}
