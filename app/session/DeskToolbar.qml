// The desktop toolbar: refresh, displays, quality, scaling, chat, sound, record, input options
// and More; every menu builds its entries from the model when it opens.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Row {
  id: bar
  property DeskSession session
  property bool controlling: false
  signal noteAsked()
  readonly property var qualityWidths: model.qualityWidths()
  function widthText(w) { return w === 0 ? T.tr("desk_q_native") : String(w) }
  spacing: 2

  DeskToolbarModel {
    id: model
    session: bar.session
    controlling: bar.controlling
    onNoteAsked: bar.noteAsked()
    onCustomScaleAsked: { scaleDialog.value = model.customScaleStart(); scaleDialog.open() }
    onCustomQualityAsked: {
      const q = model.customQualityStart()
      qualityDialog.fps = q.fps
      qualityDialog.maxWidth = q.mw
      qualityDialog.kbps = q.kbps
      widthBox.currentIndex = model.qualityWidthIndex(q.mw)
      qualityDialog.open()
    }
  }

  component ToolIcon: ToolButton {
    property string tip
    font.pixelSize: 18
    implicitWidth: 36; implicitHeight: 36
    ToolTip.visible: hovered && tip !== ""
    ToolTip.text: tip
    ToolTip.delay: 600
  }

  // A button coloured by its state while enabled; disabled, it keeps its palette's greyed text.
  component TintIcon: ToolIcon {
    property color tint: AppTheme.onSurface
    palette.active.buttonText: tint
    palette.inactive.buttonText: tint
  }

  component MenuButton: ToolIcon {
    id: mb
    property string menu
    onClicked: { popup.build(); popup.popup(mb, 0, -popup.implicitHeight) }
    Menu {
      id: popup
      objectName: mb.objectName + "-menu"
      width: 420
      property var items: []
      function build() {
        while (count > 0) takeItem(0).destroy()
        items = model.entries(mb.menu)
        for (const e of items) {
          // Owned by the menu: items without a parent are the collector's.
          if (e.kind === "divider") addItem(sep.createObject(popup))
          else addItem(entryItem.createObject(popup, { entry: e }))
        }
      }
    }
    Component { id: sep; MenuSeparator {} }
    Component {
      id: entryItem
      PlainMenuItem {
        property var entry
        objectName: entry.id || ""
        enabled: entry.enabled && entry.kind !== "header"
        checkable: entry.kind === "tick"
        checked: entry.on
        height: entry.kind === "header" ? 28 : 48
        text: (entry.icon ? entry.icon + "  " : "") + entry.label
              + (entry.sub ? "\n" + entry.sub : "")
        font.family: AppTheme.fonts[0]
        onTriggered: model.choose(mb.menu, entry.value)
      }
    }
  }

  ToolIcon { objectName: "desk-refresh"; text: "⟳"; tip: T.tr("desk_refresh"); onClicked: model.refresh() }
  MenuButton { objectName: "desk-displays"; menu: "displays"; visible: model.hasDisplays; text: "▣"; tip: T.tr("desk_displays") }
  MenuButton { objectName: "desk-quality"; menu: "quality"; visible: model.hasQuality; text: "◈"; tip: T.tr("desk_quality") }
  MenuButton { objectName: "desk-scale"; menu: "scale"; text: "⤢"; tip: T.tr("desk_scale") }
  TintIcon {
    objectName: "desk-chat"
    visible: model.hasControls
    checked: model.chatOpen
    text: "✉"
    tint: model.chatOpen ? AppTheme.primary : AppTheme.onSurface
    tip: T.tr("desk_chat")
    onClicked: model.toggleChat()
    Rectangle {
      objectName: "desk-chat-badge"
      readonly property string text: String(model.unread)
      visible: model.unread > 0
      anchors { right: parent.right; top: parent.top }
      width: 16; height: 16; radius: 8
      color: AppTheme.error
      Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: parent.text; color: "white"; font.pixelSize: 10 }
    }
  }
  TintIcon {
    objectName: "desk-sound"
    visible: model.hasControls
    checked: model.sound
    text: model.sound ? "♫" : "⊘"
    tint: model.sound ? AppTheme.primary : AppTheme.onSurface
    tip: model.sound ? T.tr("desk_sound_stop") : T.tr("desk_sound_start")
    onClicked: model.toggleSound()
  }
  TintIcon {
    objectName: "desk-record"
    visible: model.hasControls
    text: model.recording ? "■" : "●"
    tint: model.recording ? "red" : AppTheme.onSurface
    tip: model.recording ? T.tr("desk_rec_stop") : T.tr("desk_rec_start")
    onClicked: model.toggleRecord()
  }
  MenuButton { objectName: "desk-input"; menu: "input"; visible: bar.controlling; text: "⚙"; tip: T.tr("desk_input") }
  MenuButton { objectName: "desk-more"; menu: "more"; text: "⋮"; tip: T.tr("desk_more") }

  AppDialog {
    id: confirmDialog
    tag: "desk-confirm"
    parent: Tpl.Overlay.overlay
    title: ""
    visible: model.confirmText !== ""
    onResult: value => { if (model.confirmText !== "") model.answerConfirm(value === true) }
    Text {
      textFormat: Text.PlainText
      width: parent.width
      wrapMode: Text.Wrap
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      text: "⚠ " + model.confirmText
    }
    buttons: [
      TextButton { objectName: "confirm-no"; text: T.tr("cancel"); onClicked: confirmDialog.finish(false) },
      FilledButton { objectName: "confirm-yes"; text: T.tr("ok"); onClicked: confirmDialog.finish(true) }
    ]
  }

  AppDialog {
    id: scaleDialog
    property real value: 100
    tag: "desk-scale-dialog"
    parent: Tpl.Overlay.overlay
    title: T.tr("desk_scale_custom")
    bodyWidth: 380
    onResult: v => { if (v !== undefined) model.applyScale(v) }
    Text {
      textFormat: Text.PlainText
      objectName: "scale-pct-text"
      width: parent.width
      wrapMode: Text.Wrap
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      text: Math.round(scaleDialog.value) + "%（" + T.tr("desk_scale_pct_hint") + "）"
    }
    Slider {
      objectName: "scale-slider"
      width: parent.width
      from: 25; to: 400; stepSize: 5
      value: scaleDialog.value
      onMoved: scaleDialog.value = value
    }
    Flow {
      width: parent.width
      spacing: 6
      Repeater {
        model: [50, 75, 100, 125, 150, 200, 300]
        delegate: Button {
          required property int modelData
          objectName: "scale-" + modelData
          checkable: true
          checked: Math.round(scaleDialog.value) === modelData
          text: modelData + "%"
          onClicked: scaleDialog.value = modelData
        }
      }
    }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: scaleDialog.finish(undefined) },
      FilledButton { objectName: "scale-ok"; text: T.tr("ok"); onClicked: scaleDialog.finish(Math.round(scaleDialog.value)) }
    ]
  }

  AppDialog {
    id: qualityDialog
    objectName: "desk-quality-dialog"
    property real fps: 15
    property int maxWidth: 1920
    property real kbps: 2000
    tag: "desk-quality-dialog"
    parent: Tpl.Overlay.overlay
    title: T.tr("desk_q_custom")
    bodyWidth: 360
    onResult: v => { if (v !== undefined) model.applyQuality(v.fps, v.mw, v.kbps) }
    Text {
      textFormat: Text.PlainText
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      text: T.tr("desk_q_fps") + "：" + Math.round(qualityDialog.fps)
    }
    Slider {
      objectName: "q-fps"
      width: parent.width
      from: 5; to: 60; stepSize: 5
      snapMode: Slider.SnapAlways
      value: qualityDialog.fps
      onMoved: qualityDialog.fps = value
      ToolTip.visible: pressed
      ToolTip.text: Math.round(value)
    }
    Text {
      textFormat: Text.PlainText
      width: parent.width
      wrapMode: Text.Wrap
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      text: T.tr("desk_q_width")
    }
    ComboBox {
      id: widthBox
      objectName: "q-width"
      width: parent.width
      model: bar.qualityWidths
      displayText: bar.widthText(currentIndex >= 0 ? bar.qualityWidths[currentIndex] : 1920)
      delegate: ItemDelegate {
        required property int index
        required property int modelData
        objectName: "q-width-" + modelData
        width: widthBox.width
        text: bar.widthText(modelData)
        highlighted: widthBox.highlightedIndex === index
      }
      onActivated: index => { qualityDialog.maxWidth = index >= 0 ? bar.qualityWidths[index] : 1920 }
    }
    Item { width: 1; height: 8 }
    Text {
      textFormat: Text.PlainText
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      text: T.tr("desk_q_kbps") + "：" + (qualityDialog.kbps / 1000).toFixed(1) + " Mbit/s"
    }
    Slider {
      objectName: "q-kbps"
      width: parent.width
      from: 500; to: 20000; stepSize: 500
      snapMode: Slider.SnapAlways
      value: qualityDialog.kbps
      onMoved: qualityDialog.kbps = value
    }
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: qualityDialog.finish(undefined) },
      FilledButton {
        objectName: "q-ok"
        text: T.tr("ok")
        onClicked: qualityDialog.finish({ fps: Math.round(qualityDialog.fps), mw: qualityDialog.maxWidth,
                                          kbps: Math.round(qualityDialog.kbps) })
      }
    ]
  }
}
