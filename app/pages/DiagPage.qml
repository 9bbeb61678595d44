// The diagnostics page of the shell: this device's network position, the live connections with
// their paths and a ping each, how the daemon runs, and the tail of its log with an export.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: page
  objectName: "page-diag"
  DiagState { id: dg }

  Flickable {
    id: flick
    anchors.fill: parent
    contentHeight: column.height + 32
    clip: true
    ScrollBar.vertical: ScrollBar {}
    Column {
      id: column
      x: 16; y: 16
      width: flick.width - 32
      spacing: 12

      Section {
        width: parent.width
        title: T.tr("local")
        Column {
          width: parent.width
          spacing: 6
          Repeater {
            model: { if (dg.rev < 0) return undefined; return dg.localRows() }
            Kv {
              required property var modelData
              required property int index
              objectName: "diag-local-" + index
              width: parent.width
              label: modelData.label
              value: modelData.value
              mono: modelData.mono
            }
          }
        }
      }

      Section {
        objectName: "diag-connections"
        width: parent.width
        title: { if (dg.rev < 0) return undefined; return dg.connectionsTitle() }
        Column {
          width: parent.width
          spacing: 8
          Text {
            textFormat: Text.PlainText
            objectName: "diag-no-active"
            visible: { if (dg.rev < 0) return undefined; return dg.connections().length === 0 }
            text: T.tr("no_active")
            color: AppTheme.outline
            font.family: AppTheme.fonts[0]
          }
          Repeater {
            model: { if (dg.rev < 0) return undefined; return dg.connections() }
            Column {
              required property var modelData
              width: parent.width
              spacing: 4
              Row {
                width: parent.width
                spacing: 8
                Text { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: modelData.outgoing ? "↗" : "↙"; color: AppTheme.primary; font.pixelSize: 18 }
                Text {
                  textFormat: Text.PlainText
                  objectName: "diag-conn-" + modelData.id
                  anchors.verticalCenter: parent.verticalCenter
                  text: modelData.title
                  color: AppTheme.onSurface
                  font.family: AppTheme.fonts[0]
                  font.bold: true
                }
                Text {
                  textFormat: Text.PlainText
                  objectName: "diag-ping-" + modelData.id
                  visible: modelData.ping !== ""
                  anchors.verticalCenter: parent.verticalCenter
                  text: modelData.ping
                  color: AppTheme.onSurfaceVariant
                  font.family: AppTheme.fonts[0]
                }
                TextButton {
                  objectName: "diag-ping-btn-" + modelData.id
                  text: T.tr("ping")
                  onClicked: dg.ping(modelData.id)
                }
              }
              Repeater {
                model: modelData.paths
                Row {
                  required property var modelData
                  required property int index
                  width: parent.width
                  height: 24
                  Text { textFormat: Text.PlainText; width: 28; text: modelData.selected ? "◉" : "○"; color: modelData.selected ? "#2e7d32" : AppTheme.outline; font.pixelSize: 14 }
                  Text { textFormat: Text.PlainText; width: 80; text: modelData.kind; color: AppTheme.onSurface; font.family: AppTheme.fonts[0] }
                  Text {
                    textFormat: Text.PlainText
                    objectName: "diag-path-" + index
                    width: parent.width - 28 - 80 - 90
                    elide: Text.ElideRight
                    text: modelData.addr
                    color: AppTheme.onSurface
                    font.family: Fmt.monoFamilies()[0]
                    font.pixelSize: 13
                  }
                  Text { textFormat: Text.PlainText; width: 90; horizontalAlignment: Text.AlignRight; text: modelData.rtt; color: AppTheme.onSurface; font.family: AppTheme.fonts[0] }
                }
              }
              Rectangle { width: parent.width; height: 1; color: AppTheme.outlineVariant }
            }
          }
        }
      }

      Section {
        width: parent.width
        title: T.tr("daemon")
        Column {
          width: parent.width
          spacing: 6
          Kv { objectName: "diag-daemon"; width: parent.width; label: T.tr("daemon"); value: { if (dg.rev < 0) return undefined; return dg.daemonText() } }
          Kv {
            width: parent.width
            visible: { if (dg.rev < 0) return undefined; return dg.agentText() !== "" }
            label: T.tr("svc_agent")
            value: { if (dg.rev < 0) return undefined; return dg.agentText() }
          }
          Kv { width: parent.width; label: T.tr("config_dir"); value: Tolva.configDir; mono: true }
        }
      }

      Section {
        width: parent.width
        title: T.tr("logs")
        actions: [
          TextButton {
            objectName: "export-logs"
            visible: { if (dg.rev < 0) return undefined; return dg.hasLogs() }
            text: "🖫 " + T.tr("export_logs")
            onClicked: dg.exportLogs()
          }
        ]
        Item {
          width: parent.width
          height: { if (dg.rev < 0) return undefined; return dg.hasLogs() ? 260 : noLogs.height }
          Text {
            textFormat: Text.PlainText
            id: noLogs
            objectName: "diag-no-logs"
            visible: { if (dg.rev < 0) return undefined; return !dg.hasLogs() }
            width: parent.width
            wrapMode: Text.Wrap
            text: T.tr("no_logs")
            color: AppTheme.outline
            font.family: AppTheme.fonts[0]
          }
          Rectangle {
            visible: !noLogs.visible
            anchors.fill: parent
            radius: 8
            color: AppTheme.surfaceContainer
            Flickable {
              id: logFlick
              anchors.fill: parent
              anchors.margins: 8
              clip: true
              contentHeight: logText.height
              ScrollBar.vertical: ScrollBar {}
              onContentHeightChanged: contentY = Math.max(0, contentHeight - height)
              TextEdit {
                textFormat: TextEdit.PlainText
                id: logText
                objectName: "diag-log"
                width: logFlick.width
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                text: dg.logText
                color: AppTheme.onSurface
                font.family: Fmt.monoFamilies()[0]
                font.pixelSize: 12
              }
            }
          }
        }
      }
    }
  }

  component Kv: Row {
    property string label
    property string value
    property bool mono: false
    readonly property alias text: valueText.text
    TextEdit {
      textFormat: TextEdit.PlainText
      width: 170
      rightPadding: 8
      wrapMode: TextEdit.Wrap
      readOnly: true
      text: parent.label
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
    }
    TextEdit {
      textFormat: TextEdit.PlainText
      id: valueText
      width: parent.width - 170
      readOnly: true
      selectByMouse: true
      wrapMode: TextEdit.WrapAnywhere
      text: parent.value
      color: AppTheme.onSurface
      font.family: parent.mono ? Fmt.monoFamilies()[0] : AppTheme.fonts[0]
    }
  }
}
