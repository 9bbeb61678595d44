// The clipboard tab of a session page: the sync switch with its state, the one-shot transfers
// and their progress, the clipboard history of both machines and the sync's log.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Flickable {
  id: tab
  property string peer
  objectName: "clip-tab-" + peer
  clip: true
  contentWidth: width
  contentHeight: column.height + 32
  boundsBehavior: Flickable.StopAtBounds
  ScrollBar.vertical: ScrollBar {}

  ClipTabState { id: st; peer: tab.peer }
  readonly property var cs: st.sync
  readonly property bool busy: cs ? cs.busy : false
  readonly property bool syncOn: cs ? cs.on : false

  Column {
    id: column
    x: 16; y: 16
    width: tab.width - 32
    spacing: 16

    Section {
      width: parent.width
      title: T.tr("clip")
      Column {
        width: parent.width
        spacing: 8
        Row {
          width: parent.width
          spacing: 8
          Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "⟳"
            color: tab.syncOn && tab.cs.state === "on" ? "#2e7d32" : AppTheme.outline
            font.pixelSize: 20
          }
          Column {
            width: parent.width - 28 - syncSwitch.width - 16
            anchors.verticalCenter: parent.verticalCenter
            Text {
              textFormat: Text.PlainText
              width: parent.width
              text: T.tr("clip_sync_img")
              wrapMode: Text.Wrap
              color: AppTheme.onSurface
              font.family: AppTheme.fonts[0]
              font.pixelSize: 14
            }
            Text {
              textFormat: Text.PlainText
              objectName: tab.syncOn ? "clip-sync-state" : ""
              visible: tab.syncOn
              width: parent.width
              text: tab.syncOn ? tab.cs.stateText : ""
              wrapMode: Text.Wrap
              color: AppTheme.onSurfaceVariant
              font.family: AppTheme.fonts[0]
              font.pixelSize: 12
            }
          }
          Switch {
            id: syncSwitch
            objectName: "clip-sync"
            anchors.verticalCenter: parent.verticalCenter
            checked: tab.syncOn
            enabled: !tab.busy
            onToggled: {
              const on = checked
              checked = Qt.binding(() => tab.syncOn)
              if (on) st.start(); else st.stop()
            }
          }
        }
        Text {
          textFormat: Text.PlainText
          width: parent.width
          text: T.tr("clip_keep_hint")
          wrapMode: Text.Wrap
          color: AppTheme.onSurfaceVariant
          font.family: AppTheme.fonts[0]
          font.pixelSize: 12
        }
        Flow {
          width: parent.width
          spacing: 8
          FilledButton {
            objectName: "clip-get"
            text: "⬇ " + T.tr("clip_get")
            outlined: true
            enabled: !tab.busy
            onClicked: st.get()
          }
          FilledButton {
            objectName: "clip-set"
            text: "⬆ " + T.tr("clip_set")
            outlined: true
            enabled: !tab.busy
            onClicked: st.set()
          }
        }
        ClipProgress { peer: tab.peer; inline: true }
      }
    }

    Section {
      width: parent.width
      title: T.tr("clip_hist")
      Loader {
        // A panel of another peer starts afresh.
        width: parent.width
        active: tab.peer !== ""
        sourceComponent: ClipHistoryPanel {
          width: parent ? parent.width : 0
          peer: tab.peer
          name: { if (Tolva.ready < 0) return ""; return st.historyName() }
        }
      }
    }

    Section {
      width: parent.width
      visible: tab.cs !== null && tab.cs.log.length > 0
      title: T.tr("logs")
      Column {
        width: parent.width
        Repeater {
          model: tab.cs ? tab.cs.log : []
          Text {
            textFormat: Text.PlainText
            required property var modelData
            required property int index
            objectName: "clip-log-" + index
            width: parent.width
            text: modelData.time + "  " + modelData.text
            wrapMode: Text.Wrap
            color: modelData.error ? AppTheme.error : AppTheme.onSurface
            font.family: Fmt.monoFamilies()[0]
            font.pixelSize: 13
          }
        }
      }
    }
  }
}
