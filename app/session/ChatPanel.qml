// The chat panel of both sides: a title bar with its close button, the lines of its notifier
// (row by row, scrolled to the end at each new one), and the input row.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

ChatPanelBase {
  id: panel
  // Rounded corners for a floating window.
  property real radius: 0

  function _send() {
    if (!panel.submit(input.text)) return
    input.clear()
    input.forceActiveFocus()
  }

  Rectangle { anchors.fill: parent; radius: panel.radius; color: AppTheme.surface }

  Item {
    id: titleBar
    anchors { left: parent.left; right: parent.right; top: parent.top }
    height: 40
    Rectangle { anchors.fill: parent; radius: panel.radius; color: AppTheme.surfaceContainer }
    Rectangle {
      anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
      height: parent.height / 2
      color: AppTheme.surfaceContainer
    }
    Text {
      textFormat: Text.PlainText
      id: icon
      x: 12
      anchors.verticalCenter: parent.verticalCenter
      text: "✉"
      color: AppTheme.primary
      font.pixelSize: 16
    }
    Text {
      textFormat: Text.PlainText
      objectName: panel.objectName + "-title"
      anchors { left: icon.right; leftMargin: 8; right: closeButton.left; rightMargin: 4; verticalCenter: parent.verticalCenter }
      text: panel.title
      elide: Text.ElideRight
      maximumLineCount: 1
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 14
    }
    ToolButton {
      id: closeButton
      objectName: panel.objectName + "-close"
      anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
      implicitWidth: 32; implicitHeight: 32
      text: "✕"
      palette.buttonText: AppTheme.onSurfaceVariant
      ToolTip.visible: hovered
      ToolTip.text: T.tr("desk_chat_close")
      onClicked: panel.closeAsked()
    }
  }

  Text {
    textFormat: Text.PlainText
    objectName: panel.objectName + "-empty"
    visible: !panel.messages || panel.messages.count === 0
    anchors.centerIn: list
    color: AppTheme.outline
    font.family: AppTheme.fonts[0]
    text: T.tr("desk_chat_empty")
  }

  ListView {
    id: list
    anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: divider.top }
    clip: true
    spacing: 6
    topMargin: 8; bottomMargin: 8
    model: panel.messages
    ScrollBar.vertical: ScrollBar {}
    // Every new line ends at the newest one, once it is laid out (the count stays the same once
    // the oldest lines go).
    onModelChanged: Qt.callLater(list.positionViewAtEnd)
    Connections {
      target: panel.messages
      function onCountChanged() { Qt.callLater(list.positionViewAtEnd) }
    }
    delegate: Item {
      id: line
      required property string text
      required property bool mine
      required property bool notice
      required property int index
      width: list.width
      height: line.notice ? notice.implicitHeight : bubble.height
      Text {
        textFormat: Text.PlainText
        id: notice
        visible: line.notice
        width: parent.width - 24
        x: 12
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: AppTheme.outline
        font.family: AppTheme.fonts[0]
        font.pixelSize: 11
        text: line.notice ? line.text : ""
      }
      Rectangle {
        id: bubble
        objectName: panel.objectName + "-bubble-" + line.index
        visible: !line.notice
        readonly property bool mine: line.mine
        width: Math.min(240, body.implicitWidth + 20)
        height: body.implicitHeight + 12
        x: mine ? parent.width - width - 12 : 12
        radius: 10
        color: mine ? AppTheme.primaryContainer : AppTheme.surfaceContainerHighest
        TextEdit {
          textFormat: TextEdit.PlainText
          id: body
          x: 10; y: 6
          width: Math.min(220, implicitWidth)
          readOnly: true
          selectByMouse: true
          wrapMode: TextEdit.Wrap
          color: bubble.mine ? AppTheme.onPrimaryContainer : AppTheme.onSurface
          font.family: AppTheme.fonts[0]
          font.pixelSize: 13
          text: line.notice ? "" : line.text
        }
      }
    }
  }

  Rectangle {
    id: divider
    anchors { left: parent.left; right: parent.right; bottom: inputRow.top }
    height: 1
    color: AppTheme.outlineVariant
  }

  Item {
    id: inputRow
    anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
    height: Math.max(48, input.height + 12)
    TextArea {
      textFormat: TextEdit.PlainText
      id: input
      objectName: "chat-input"
      anchors { left: parent.left; leftMargin: 8; right: sendButton.left; rightMargin: 6; verticalCenter: parent.verticalCenter }
      // One to three lines high.
      readonly property real lineHeight: fontMetrics.lineSpacing
      height: Math.min(Math.max(implicitHeight, lineHeight + topPadding + bottomPadding),
                       3 * lineHeight + topPadding + bottomPadding)
      wrapMode: TextArea.Wrap
      placeholderText: T.tr("desk_chat_hint")
      placeholderTextColor: AppTheme.outline
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 13
      background: Rectangle { radius: 8; color: AppTheme.surfaceContainerHigh }
      // Enter sends; the field's input action is send.
      Keys.onReturnPressed: event => { event.accepted = true; panel._send() }
      Keys.onEnterPressed: event => { event.accepted = true; panel._send() }
      FontMetrics { id: fontMetrics; font: input.font }
    }
    RoundButton {
      id: sendButton
      objectName: "chat-send"
      anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
      implicitWidth: 36; implicitHeight: 36
      text: "➤"
      palette.button: AppTheme.primary
      palette.buttonText: AppTheme.onPrimary
      background: Rectangle { radius: 18; color: sendButton.down ? Qt.darker(AppTheme.primary, 1.2) : AppTheme.primary }
      ToolTip.visible: hovered
      ToolTip.text: T.tr("desk_chat_send")
      onClicked: panel._send()
    }
  }

  Component.onCompleted: input.forceActiveFocus()
}
