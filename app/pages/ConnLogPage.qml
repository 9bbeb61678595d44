// The connection log: who connected to this device and whom it connected to, filtered by
// direction, over the whole window with its own title bar.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Rectangle {
  id: page
  objectName: "page-connlog"
  signal back()
  color: AppTheme.surface
  ConnLogState { id: cl }
  MouseArea { anchors.fill: parent }

  Rectangle {
    id: bar
    width: parent.width
    height: 56
    color: AppTheme.surfaceContainer
    ToolButton { id: backButton; objectName: "connlog-back"; anchors.verticalCenter: parent.verticalCenter; x: 8; text: "←"; onClicked: page.back() }
    Text {
      textFormat: Text.PlainText
      anchors.left: backButton.right
      anchors.leftMargin: 8
      anchors.verticalCenter: parent.verticalCenter
      text: T.tr("connlog")
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 20
    }
    ToolButton {
      objectName: "connlog-refresh"
      anchors.right: parent.right
      anchors.rightMargin: 8
      anchors.verticalCenter: parent.verticalCenter
      enabled: !cl.loading
      text: "↻"
      ToolTip.text: T.tr("refresh")
      ToolTip.visible: hovered
      onClicked: cl.load()
    }
  }

  Column {
    id: head
    anchors.top: bar.bottom
    anchors.topMargin: 12
    width: Math.min(820, page.width - 32)
    x: Math.round((page.width - width) / 2)
    spacing: 8
    Segments {
      objectName: "connlog-filter"
      model: [{value: "all", label: T.tr("connlog_all")}, {value: "in", label: T.tr("connlog_in"), icon: "↙"},
              {value: "out", label: T.tr("connlog_out"), icon: "↗"}]
      chosen: [cl.filter]
      onPicked: (value, on) => cl.filter = value
    }
    ProgressBar { objectName: "connlog-loading"; visible: cl.loading; indeterminate: true; width: parent.width; height: 2 }
    Text {
      textFormat: Text.PlainText
      width: parent.width
      wrapMode: Text.Wrap
      text: T.tr("connlog_hint")
      color: AppTheme.outline
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
    }
  }

  Item {
    anchors.top: head.bottom
    anchors.topMargin: 8
    anchors.bottom: parent.bottom
    width: head.width
    x: head.x
    Text {
      textFormat: Text.PlainText
      objectName: "connlog-error"
      visible: cl.body === "error"
      anchors.centerIn: parent
      text: cl.error
      color: AppTheme.error
      font.family: AppTheme.fonts[0]
    }
    Text {
      textFormat: Text.PlainText
      objectName: "connlog-empty"
      visible: cl.body === "empty"
      anchors.centerIn: parent
      text: T.tr("connlog_empty")
      color: AppTheme.outline
      font.family: AppTheme.fonts[0]
    }
    ListView {
      objectName: "connlog-list"
      visible: cl.body === "list"
      anchors.fill: parent
      clip: true
      model: cl.rows
      ScrollBar.vertical: ScrollBar {}
      delegate: Column {
        required property var modelData
        required property int index
        width: ListView.view.width
        Row {
          width: parent.width
          spacing: 12
          topPadding: 8
          bottomPadding: 8
          Text { textFormat: Text.PlainText; text: modelData["in"] ? "↙" : "↗"; color: modelData["in"] ? AppTheme.onSurfaceVariant : AppTheme.primary; font.pixelSize: 20 }
          Column {
            width: parent.width - 32 - (chip.visible ? chip.width + 12 : 0)
            Text { textFormat: Text.PlainText; objectName: "connlog-title-" + index; width: parent.width; wrapMode: Text.Wrap; text: modelData.title; color: AppTheme.onSurface; font.family: AppTheme.fonts[0] }
            Line { objectName: "connlog-sub-" + index; text: modelData.subtitle }
            Line { objectName: "connlog-via-" + index; visible: text !== ""; text: modelData.via }
            Line { objectName: "connlog-used-" + index; visible: text !== ""; text: modelData.used }
            Line { objectName: "connlog-denied-" + index; visible: text !== ""; text: modelData.denied; color: AppTheme.error }
          }
          Rectangle {
            id: chip
            visible: modelData.live
            anchors.verticalCenter: parent.verticalCenter
            width: chipText.implicitWidth + 16
            height: 24
            radius: 8
            color: AppTheme.primaryContainer
            Text { textFormat: Text.PlainText; id: chipText; objectName: "connlog-live-" + index; anchors.centerIn: parent; text: T.tr("connlog_live"); color: AppTheme.onSurface; font.family: AppTheme.fonts[0]; font.pixelSize: 12 }
          }
        }
        Rectangle { width: parent.width; height: 1; color: AppTheme.outlineVariant }
      }
    }
  }

  component Line: Text {
    textFormat: Text.PlainText
    width: parent.width
    wrapMode: Text.Wrap
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
    font.pixelSize: 12
  }
}
