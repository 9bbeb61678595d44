// The forward tab of a session page: the kind selector; for ports the Remote Desktop section
// (Windows peers), the add form and this peer's forwards; for serial ports and USB a notice.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Flickable {
  id: tab
  property string peer
  objectName: "forward-tab-" + peer
  clip: true
  contentWidth: width
  contentHeight: column.height + 32
  boundsBehavior: Flickable.StopAtBounds
  ScrollBar.vertical: ScrollBar {}

  ForwardTabState { id: st; peer: tab.peer }
  Component.onCompleted: st.refresh()
  // Rebuilt whenever the application state changes, so that a probe reporting Windows shows it.
  readonly property bool windows: { if (Tolva.ready < 0) return false; return st.windows() }
  readonly property var kinds: [
    { value: "port", label: T.tr("fwd_kind_port"), icon: "⇄" },
    { value: "serial", label: T.tr("fwd_kind_serial"), icon: "⌁" },
    { value: "usb", label: T.tr("fwd_kind_usb"), icon: "⏚" }]

  Column {
    id: column
    x: 16; y: 16
    width: tab.width - 32
    spacing: 16

    Segments {
      objectName: "fwd-kind"
      model: tab.kinds
      chosen: [tab.kinds[st.kind].value]
      onPicked: (value, on) => {
        for (let i = 0; i < tab.kinds.length; ++i) if (tab.kinds[i].value === value) st.kind = i
      }
    }

    // ---- ports: Remote Desktop
    Section {
      objectName: "rdp-section"
      visible: st.kind === 0 && tab.windows
      width: parent.width
      title: T.tr("rdp")
      Column {
        width: parent.width
        spacing: 8
        Text {
          textFormat: Text.PlainText
          width: parent.width
          text: T.tr("rdp_hint", { port: 3389 })
          wrapMode: Text.Wrap
          color: AppTheme.onSurfaceVariant
          font.family: AppTheme.fonts[0]
          font.pixelSize: 12
        }
        Row {
          spacing: 8
          FilledButton {
            objectName: "rdp-open"
            text: T.tr("rdp_open")
            enabled: !st.rdpBusy
            onClicked: st.openRdp()
          }
          BusyIndicator { visible: st.rdpBusy; running: visible; width: 32; height: 32 }
          FilledButton {
            objectName: st.rdpPort > 0 ? "rdp-copy" : ""
            visible: st.rdpPort > 0
            outlined: true
            text: "127.0.0.1:" + st.rdpPort
            onClicked: Fmt.copyText("127.0.0.1:" + st.rdpPort)
          }
        }
        TextEdit {
          textFormat: TextEdit.PlainText
          objectName: st.rdpNote !== "" ? "rdp-note" : ""
          visible: st.rdpNote !== ""
          width: parent.width
          text: st.rdpNote
          readOnly: true
          selectByMouse: true
          wrapMode: TextEdit.Wrap
          color: AppTheme.onSurface
          font.family: AppTheme.fonts[0]
          font.pixelSize: 13
        }
      }
    }

    // ---- ports: the add form
    Section {
      visible: st.kind === 0
      width: parent.width
      title: T.tr("forward")
      Column {
        width: parent.width
        spacing: 8
        Text {
          textFormat: Text.PlainText
          width: parent.width
          text: T.tr("fwd_hint")
          wrapMode: Text.Wrap
          color: AppTheme.onSurfaceVariant
          font.family: AppTheme.fonts[0]
          font.pixelSize: 12
        }
        Flow {
          width: parent.width
          spacing: 8
          TextField {
            objectName: "fwd-local"
            width: 140
            placeholderText: T.tr("fwd_local")
            inputMethodHints: Qt.ImhDigitsOnly
            validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
            font.family: AppTheme.fonts[0]
            text: st.localPortField
            onTextEdited: st.localPortField = text
          }
          Text {
            textFormat: Text.PlainText
            height: 40
            verticalAlignment: Text.AlignVCenter
            text: "→"
            color: AppTheme.onSurfaceVariant
            font.pixelSize: 18
          }
          TextField {
            objectName: "fwd-host"
            width: 240
            placeholderText: T.tr("fwd_host")
            font.family: AppTheme.fonts[0]
            text: st.hostField
            onTextEdited: st.hostField = text
          }
          TextField {
            objectName: "fwd-port"
            width: 100
            placeholderText: T.tr("fwd_port")
            inputMethodHints: Qt.ImhDigitsOnly
            validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
            font.family: AppTheme.fonts[0]
            text: st.portField
            onTextEdited: st.portField = text
            onAccepted: st.add()
          }
          FilledButton {
            objectName: "fwd-add"
            text: T.tr("fwd_add")
            enabled: !st.adding
            onClicked: st.add()
          }
          BusyIndicator { visible: st.adding; running: visible; width: 32; height: 32 }
        }
      }
    }

    // ---- ports: this peer's forwards
    Section {
      objectName: st.kind === 0 ? "fwd-list" : ""
      visible: st.kind === 0
      width: parent.width
      title: T.tr("forward") + "（" + st.forwards.length + "）"
      actions: ActionButton {
        objectName: "fwd-refresh"
        text: "⟳"
        tip: T.tr("refresh")
        onClicked: st.refresh()
      }
      Column {
        width: parent.width
        Text {
          textFormat: Text.PlainText
          objectName: st.forwards.length === 0 ? "fwd-none" : ""
          visible: st.forwards.length === 0
          text: T.tr("fwd_none")
          color: AppTheme.onSurfaceVariant
          font.family: AppTheme.fonts[0]
        }
        Repeater {
          model: st.forwards
          ListRow {
            required property var modelData
            required property int index
            objectName: "fwd-row-" + index
            width: parent.width
            icon: "⇄"
            title: modelData.listen + "  →  " + modelData.host + ":" + modelData.port
            subtitle: st.subtitleOf(modelData, tab.windows)
            readonly property string text: title
            trailingWidth: 44
            // Every forward can be removed here, also one saved in tolva.json.
            ActionButton {
              objectName: "fwd-remove-" + index
              anchors.centerIn: parent
              text: "✕"
              tip: T.tr("remove")
              onClicked: st.remove(modelData.listen)
            }
          }
        }
      }
    }

    // ---- serial ports and USB: one notice each
    Section {
      visible: st.kind === 1
      width: parent.width
      title: T.tr("f_serial")
      Text {
        textFormat: Text.PlainText
        objectName: st.kind === 1 ? "serial-why" : ""
        width: parent.width
        text: T.tr("serial_no_windows")
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
      }
    }
    Section {
      visible: st.kind === 2
      width: parent.width
      title: T.tr("f_usb")
      Text {
        textFormat: Text.PlainText
        objectName: st.kind === 2 ? "usb-why" : ""
        width: parent.width
        text: T.tr("usb_vqs")
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
      }
    }
  }
}
