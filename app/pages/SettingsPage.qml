// The settings page of the shell: the account, the voice-assistant gateway, the device name, who
// can connect (with the fixed password and the key pair), the direct address and fixed port, the
// features others may use, the exported folders, the terminal keep time and the general rows.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: page
  objectName: "page-settings"
  // The licence row: the shell opens the licence page.
  signal licensesAsked()
  readonly property var settingsState: st

  SettingsState {
    id: st
    onFieldsChanged: { nameField.text = st.nameText; portField.text = st.portText }
  }

  Flickable {
    id: flick
    objectName: "settings-flick"
    anchors.fill: parent
    contentHeight: column.height + 32
    clip: true
    ScrollBar.vertical: ScrollBar {}
    ProgressBar {
      objectName: "settings-busy"
      visible: st.busy
      indeterminate: true
      x: column.x; y: 8
      width: column.width; height: 2
    }
    Column {
      id: column
      y: 16
      width: Math.min(720, flick.width - 32)
      x: Math.round((flick.width - width) / 2)
      spacing: 12

      AccountSection { width: parent.width; onLoginAsked: login.show() }

      Section {
        width: parent.width
        title: T.tr("asst")
        ListRow {
          objectName: "asst-row"
          width: parent.width
          icon: "♪"
          title: st.assistantTitle
          subtitle: st.assistantHasToken ? T.tr("asst_token_set") : T.tr("asst_token_unset")
          subtitleColor: st.assistantHasToken ? AppTheme.onSurfaceVariant : AppTheme.error
          trailing: "✎"
          onClicked: { asstVia.text = st.assistantVia(); asstToken.text = ""; asstDialog.open(); asstVia.forceActiveFocus() }
        }
      }

      Section {
        width: parent.width
        title: T.tr("device_name")
        Row {
          width: parent.width
          spacing: 8
          TextField {
            id: nameField
            objectName: "device-name"
            width: parent.width - saveName.width - 8
            font.family: AppTheme.fonts[0]
            text: st.nameText
            onAccepted: st.saveName(text)
          }
          FilledButton {
            id: saveName
            objectName: "save-name"
            enabled: !st.busy
            text: T.tr("save")
            onClicked: st.saveName(nameField.text)
          }
        }
      }

      Section {
        width: parent.width
        title: T.tr("who")
        Column {
          width: parent.width
          spacing: 8
          Muted { width: parent.width; text: T.tr("who_desc") }
          SwitchRow {
            objectName: "who-click"
            width: parent.width
            title: T.tr("who_click")
            subtitle: T.tr("who_click_desc")
            value: st.acceptClick
            enabled: !st.busy
            onFlipped: on => st.setAccept("accept_click", on)
          }
          SwitchRow {
            objectName: "who-otp"
            width: parent.width
            title: T.tr("who_otp")
            subtitle: T.tr("who_otp_desc")
            value: st.acceptOtp
            enabled: !st.busy
            onFlipped: on => st.setAccept("accept_otp", on)
          }
          SecretBlock { width: parent.width; st: page.settingsState }
        }
      }

      Section {
        width: parent.width
        title: T.tr("direct_title")
        Column {
          width: parent.width
          spacing: 8
          Muted { width: parent.width; text: T.tr("direct_desc") }
          Repeater {
            model: st.lanAddrs
            Row {
              required property string modelData
              spacing: 8
              Text { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: "⌁"; color: AppTheme.primary; font.pixelSize: 18 }
              TextEdit {
                textFormat: TextEdit.PlainText
                objectName: "my-addr-" + modelData
                anchors.verticalCenter: parent.verticalCenter
                readOnly: true
                selectByMouse: true
                text: modelData
                color: AppTheme.onSurface
                font.family: Fmt.monoFamilies()[0]
              }
              ToolButton {
                text: "❐"
                ToolTip.text: T.tr("copy")
                ToolTip.visible: hovered
                onClicked: Fmt.copyText(modelData)
              }
            }
          }
          Muted {
            objectName: "direct-no-addr"
            visible: st.lanAddrs.length === 0
            width: parent.width
            text: T.tr("direct_no_addr")
          }
          Muted {
            objectName: "direct-port-changes"
            visible: st.portUnset
            width: parent.width
            font.pixelSize: 11
            color: AppTheme.outline
            text: T.tr("direct_port_changes")
          }
          Row {
            width: parent.width
            spacing: 8
            Column {
              width: parent.width - savePort.width - 8
              Text { textFormat: Text.PlainText; text: T.tr("direct_port"); color: AppTheme.onSurfaceVariant; font.family: AppTheme.fonts[0]; font.pixelSize: 12 }
              TextField {
                id: portField
                objectName: "fixed-port"
                width: parent.width
                placeholderText: T.tr("direct_port_hint")
                inputMethodHints: Qt.ImhDigitsOnly
                font.family: AppTheme.fonts[0]
                text: st.portText
                onAccepted: st.savePort(text)
              }
            }
            FilledButton {
              id: savePort
              objectName: "save-port"
              anchors.bottom: parent.bottom
              enabled: !st.busy
              text: T.tr("save")
              onClicked: st.savePort(portField.text)
            }
          }
        }
      }

      Section {
        width: parent.width
        title: T.tr("features")
        Column {
          width: parent.width
          spacing: 4
          Muted { width: parent.width; text: T.tr("features_desc") }
          Flow {
            width: parent.width
            spacing: 4
            Repeater {
              model: st.features
              SwitchRow {
                required property string name
                required property string label
                required property bool isOn
                objectName: "feature-" + name
                width: Math.floor((parent.width - 4) / 2)
                compact: true
                title: label
                value: isOn
                enabled: !st.busy
                onFlipped: v => st.setFeature(name, v)
              }
            }
          }
          Muted {
            objectName: "features-note"
            width: parent.width
            font.pixelSize: 11
            text: T.tr("features_note")
          }
        }
      }

      Section {
        width: parent.width
        title: T.tr("exports")
        Column {
          width: parent.width
          spacing: 4
          Muted { width: parent.width; text: T.tr("exports_desc") }
          ListRow {
            objectName: "export-default"
            visible: st.exports.count === 0
            width: parent.width
            icon: "▭"
            title: T.tr("exports_home", {home: st.home})
            subtitle: T.tr("exports_default")
          }
          Repeater {
            model: st.exports
            ListRow {
              id: exportRow
              required property string shown
              required property bool readOnly
              required property int index
              objectName: "export-" + index
              width: parent.width
              icon: "▭"
              title: shown
              trailingWidth: 240
              Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: T.tr("exports_ro"); color: AppTheme.onSurfaceVariant; font.family: AppTheme.fonts[0] }
                Switch {
                  objectName: "export-ro-" + index
                  checked: exportRow.readOnly
                  enabled: !st.busy
                  onToggled: { const on = checked; checked = Qt.binding(() => exportRow.readOnly); st.setExportReadonly(exportRow.index, on) }
                }
                ToolButton {
                  objectName: "export-rm-" + index
                  enabled: !st.busy
                  text: "✕"
                  ToolTip.text: T.tr("exports_remove")
                  ToolTip.visible: hovered
                  onClicked: st.removeExport(exportRow.index)
                }
              }
            }
          }
          TextButton {
            objectName: "export-add"
            enabled: !st.busy
            text: "＋ " + T.tr("exports_add")
            onClicked: exportDialog.ask()
          }
        }
      }

      Section {
        width: parent.width
        title: T.tr("terminal")
        Column {
          width: parent.width
          spacing: 8
          Muted { width: parent.width; text: T.tr("term_keep_desc") }
          Row {
            spacing: 8
            Text { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: T.tr("term_keep") + "："; color: AppTheme.onSurface; font.family: AppTheme.fonts[0] }
            ComboBox {
              id: termKeep
              objectName: "term-keep"
              width: 280
              enabled: !st.busy
              textRole: "label"
              valueRole: "minutes"
              model: st.termChoices
              currentIndex: { const m = st.termKeep; const l = st.termChoices; for (let i = 0; i < l.length; ++i) if (l[i].minutes === m) return i; return -1 }
              onActivated: i => st.setTermKeep(model[i].minutes)
            }
          }
        }
      }

      Section {
        width: parent.width
        title: T.tr("settings")
        Column {
          width: parent.width
          spacing: 2
          CommunityTile { width: parent.width }
          ListRow {
            objectName: "open-licenses"
            width: parent.width
            icon: "▤"
            title: T.tr("licenses")
            subtitle: T.tr("licenses_hint")
            trailing: "›"
            onClicked: page.licensesAsked()
          }
          SwitchRow {
            objectName: "autostart"
            width: parent.width
            title: T.tr("autostart")
            value: st.autostart
            onFlipped: on => st.setAutostart(on)
          }
          Row {
            width: parent.width
            height: 52
            Text {
              textFormat: Text.PlainText
              width: parent.width - closeAction.width
              anchors.verticalCenter: parent.verticalCenter
              wrapMode: Text.Wrap
              text: T.tr("close_action")
              color: AppTheme.onSurface
              font.family: AppTheme.fonts[0]
            }
            ComboBox {
              id: closeAction
              objectName: "close-action"
              width: 220
              anchors.verticalCenter: parent.verticalCenter
              textRole: "label"
              valueRole: "value"
              // Without a tray the tray choice is offered only while it is the saved one (the
              // window then minimises). A text, so that a status refresh that changes nothing
              // does not rebuild the model (and close its open list).
              readonly property string choices: {
                return AppWindow.tray || st.closeAction === "tray" ? "ask,tray,quit" : "ask,quit" }
              readonly property var values: choices.split(",")
              model: values.map(v => ({label: T.tr("close_" + v), value: v}))
              delegate: ItemDelegate {
                required property var modelData
                required property int index
                objectName: "close-action-" + modelData.value
                width: closeAction.width
                text: modelData.label
                font.family: AppTheme.fonts[0]
                highlighted: closeAction.highlightedIndex === index
              }
              currentIndex: values.indexOf(st.closeAction)
              onActivated: i => st.setUi("close_action", model[i].value)
            }
          }
          Row {
            objectName: "meet-mesh-row"
            visible: st.meetingRows()
            width: parent.width
            height: visible ? 56 : 0
            Column {
              width: parent.width - meshMax.width
              anchors.verticalCenter: parent.verticalCenter
              Text { textFormat: Text.PlainText; text: T.tr("meet_mesh_max"); color: AppTheme.onSurface; font.family: AppTheme.fonts[0] }
              Muted { width: parent.width; text: T.tr("meet_mesh_max_hint") }
            }
            ComboBox {
              id: meshMax
              objectName: "meet-mesh-max"
              width: 160
              anchors.verticalCenter: parent.verticalCenter
              model: [2, 3, 4, 5, 6]
              displayText: T.tr("call_people", {n: currentValue})
              delegate: ItemDelegate { required property int modelData; width: meshMax.width; text: T.tr("call_people", {n: modelData}) }
              currentIndex: st.meshMax - 2
              onActivated: i => st.setUi("meet_mesh_max", i + 2)
            }
          }
          ListRow {
            objectName: "meet-relay"
            visible: st.meetingRows()
            width: parent.width
            icon: "⇄"
            title: T.tr("meet_relay")
            subtitle: st.relayText
            trailing: "✎"
            onClicked: { relayField.text = st.relay(); relayDialog.open(); relayField.forceActiveFocus() }
          }
          ListRow {
            objectName: "open-connlog"
            width: parent.width
            icon: "☰"
            title: T.tr("connlog")
            subtitle: T.tr("connlog_desc")
            trailing: "›"
            onClicked: connlogRoute.active = true
          }
          Row {
            width: parent.width
            height: 52
            Text {
              textFormat: Text.PlainText
              width: parent.width - langRow.width
              anchors.verticalCenter: parent.verticalCenter
              text: T.tr("language")
              color: AppTheme.onSurface
              font.family: AppTheme.fonts[0]
            }
            Segments {
              id: langRow
              objectName: "language"
              anchors.verticalCenter: parent.verticalCenter
              model: [{value: "zh", label: "中文"}, {value: "en", label: "English"}]
              chosen: [Tolva.lang]
              onPicked: (value, on) => { if (on) st.setUi("lang", value) }
            }
          }
          Row {
            width: parent.width
            height: 48
            Text {
              textFormat: Text.PlainText
              width: parent.width - versionText.width
              anchors.verticalCenter: parent.verticalCenter
              text: T.tr("version")
              color: AppTheme.onSurface
              font.family: AppTheme.fonts[0]
            }
            TextEdit {
              textFormat: TextEdit.PlainText
              id: versionText
              objectName: "settings-version"
              anchors.verticalCenter: parent.verticalCenter
              readOnly: true
              selectByMouse: true
              text: st.versionText
              color: AppTheme.onSurfaceVariant
              font.family: AppTheme.fonts[0]
            }
          }
        }
      }
    }
  }

  LoginDialog { id: login }

  // The gateway dialog.
  AppDialog {
    id: asstDialog
    tag: "asst-dialog"
    title: T.tr("asst")
    bodyWidth: 360
    TextField { id: asstVia; objectName: "asst-via"; width: parent.width; placeholderText: T.tr("asst_gw_id"); inputMethodHints: Qt.ImhDigitsOnly }
    TextField { id: asstToken; objectName: "asst-token"; width: parent.width; placeholderText: T.tr("asst_token") + " · " + T.tr("asst_token_keep"); echoMode: TextInput.Password }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: asstDialog.finish(undefined) },
      FilledButton { objectName: "asst-save"; text: T.tr("save"); onClicked: asstDialog.finish(true) }
    ]
    onResult: v => { if (v === true) st.saveAssistant(asstVia.text, asstToken.text); asstToken.text = "" }
  }

  // The relay dialog.
  AppDialog {
    id: relayDialog
    tag: "relay-dialog"
    title: T.tr("meet_relay")
    bodyWidth: 360
    TextField { id: relayField; objectName: "relay-field"; width: parent.width; placeholderText: T.tr("meet_relay_hint"); inputMethodHints: Qt.ImhDigitsOnly }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: relayDialog.finish(undefined) },
      FilledButton { objectName: "relay-ok"; text: T.tr("ok"); onClicked: relayDialog.finish(relayField.text) }
    ]
    onResult: v => { if (v !== undefined) st.saveRelay(v) }
  }

  // The folder dialog: a path typed or picked; a path the page cannot take keeps it open.
  AppDialog {
    id: exportDialog
    tag: "export-dialog"
    title: T.tr("exports_add_title")
    property string error
    function ask() { exportPath.text = ""; error = ""; open(); exportPath.forceActiveFocus() }
    function accept() {
      const t = exportPath.text.trim()
      if (!st.exportPathOk(t)) { error = T.tr("exports_path_hint"); return }
      finish(t)
    }
    Row {
      width: parent.width
      spacing: 8
      Column {
        width: parent.width - pickButton.width - 8
        TextField {
          id: exportPath
          objectName: "export-path"
          width: parent.width
          font.family: AppTheme.fonts[0]
          onTextEdited: exportDialog.error = ""
          onAccepted: exportDialog.accept()
        }
        Muted { width: parent.width; text: T.tr("exports_path_hint") }
        Text {
          textFormat: Text.PlainText
          objectName: "export-error"
          visible: exportDialog.error !== ""
          width: parent.width
          wrapMode: Text.Wrap
          maximumLineCount: 3
          color: AppTheme.error
          font.family: AppTheme.fonts[0]
          text: exportDialog.error
        }
      }
      TextButton { id: pickButton; objectName: "export-pick"; text: T.tr("exports_pick"); onClicked: st.pickFolder() }
    }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: exportDialog.finish(undefined) },
      FilledButton { objectName: "export-ok"; text: T.tr("save"); onClicked: exportDialog.accept() }
    ]
    onResult: v => { if (v !== undefined) st.addExport(v) }
    Connections {
      target: st
      function onPicked(path) { if (path !== undefined && path !== null && exportDialog.visible) { exportPath.text = path; exportDialog.error = "" } }
    }
  }

  // The licences over the whole window, with a way back.
  onLicensesAsked: licensesRoute.active = true
  Loader {
    id: licensesRoute
    active: false
    parent: page.Window.contentItem
    anchors.fill: parent
    z: 50
    sourceComponent: Rectangle {
      color: AppTheme.surface
      MouseArea { anchors.fill: parent }
      ToolButton {
        id: licensesBack
        objectName: "licenses-back"
        x: 8; y: 8
        text: "←"
        onClicked: licensesRoute.active = false
      }
      LicensePage { anchors { fill: parent; topMargin: 56 } }
    }
  }

  // The connection log over the whole window, with its own title bar.
  Loader {
    id: connlogRoute
    active: false
    parent: page.Window.contentItem
    anchors.fill: parent
    z: 50
    sourceComponent: ConnLogPage { onBack: connlogRoute.active = false }
  }

  component Muted: Text {
    textFormat: Text.PlainText
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
    font.pixelSize: 12
    wrapMode: Text.Wrap
  }
}
