// The call page's line icons, drawn: the system has no icon font to take them from.
import QtQuick

Canvas {
  id: icon
  property string kind
  property color color: "white"
  width: 26
  height: 26
  onKindChanged: requestPaint()
  onColorChanged: requestPaint()
  onPaint: {
    const c = getContext("2d")
    const s = width / 24
    c.reset()
    c.save()
    c.scale(s, s)
    c.strokeStyle = icon.color
    c.fillStyle = icon.color
    c.lineWidth = 2
    c.lineCap = "round"
    const k = icon.kind
    function slash() { c.beginPath(); c.moveTo(3, 3); c.lineTo(21, 21); c.stroke() }
    function monitor() {
      c.strokeRect(2, 4, 20, 13)
      c.beginPath(); c.moveTo(8, 21); c.lineTo(16, 21); c.moveTo(12, 17); c.lineTo(12, 21); c.stroke()
    }
    if (k === "mic" || k === "mic_off") {
      c.beginPath(); c.moveTo(9, 5); c.arc(12, 5, 3, Math.PI, 0); c.lineTo(15, 11)
      c.arc(12, 11, 3, 0, Math.PI); c.closePath(); c.fill()
      c.beginPath(); c.arc(12, 11, 6, 0, Math.PI); c.moveTo(12, 17); c.lineTo(12, 21); c.stroke()
      if (k === "mic_off") slash()
    } else if (k === "videocam" || k === "videocam_off") {
      c.fillRect(3, 7, 12, 10)
      c.beginPath(); c.moveTo(15, 12); c.lineTo(21, 7); c.lineTo(21, 17); c.closePath(); c.fill()
      if (k === "videocam_off") slash()
    } else if (k === "screen_share" || k === "stop_screen_share") {
      monitor()
      c.beginPath()
      if (k === "screen_share") { c.moveTo(12, 14); c.lineTo(12, 7); c.moveTo(9, 10); c.lineTo(12, 7); c.lineTo(15, 10) }
      else { c.moveTo(9, 8); c.lineTo(15, 14); c.moveTo(15, 8); c.lineTo(9, 14) }
      c.stroke()
    } else if (k === "cameraswitch") {
      c.beginPath(); c.arc(12, 12, 7, Math.PI * 1.1, Math.PI * 1.9); c.stroke()
      c.beginPath(); c.arc(12, 12, 7, Math.PI * 0.1, Math.PI * 0.9); c.stroke()
      c.beginPath(); c.moveTo(17, 5); c.lineTo(18, 8.5); c.lineTo(14.5, 8.5); c.stroke()
      c.beginPath(); c.arc(12, 12, 2.5, 0, Math.PI * 2); c.fill()
    } else if (k === "person_add") {
      c.beginPath(); c.arc(9, 8, 4, 0, Math.PI * 2); c.fill()
      c.beginPath(); c.moveTo(2, 20); c.arc(9, 20, 7, Math.PI, 0); c.closePath(); c.fill()
      c.beginPath(); c.moveTo(19, 6); c.lineTo(19, 14); c.moveTo(15, 10); c.lineTo(23, 10); c.stroke()
    } else if (k === "call_end") {
      c.lineWidth = 3.5
      c.beginPath(); c.arc(12, 17, 9, Math.PI * 1.15, Math.PI * 1.85); c.stroke()
      c.fillRect(2, 12, 4, 4); c.fillRect(18, 12, 4, 4)
    } else if (k === "desktop" || k === "monitor") {
      monitor()
      if (k === "desktop") c.fillRect(4, 6, 16, 9)
    }
    c.restore()
  }
}
