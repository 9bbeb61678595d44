// The clipboard history of this computer or of the peer: the side, the list with its selection
// and row actions, the recording switch, and the dialogs of a full text, a picture, clearing and
// the Markdown export.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Column {
  id: panel
  property string peer
  property string name
  objectName: "clip-hist-" + peer
  spacing: 8

  ClipHistoryState { id: hs; peer: panel.peer; name: panel.name }
  Component.onCompleted: hs.load()

  Flow {
    width: parent.width
    spacing: 8
    Segments {
      objectName: "clip-hist-who"
      model: [{value: "local", label: T.tr("clip_hist_local"), icon: "▭"},
              {value: "peer", label: panel.name, icon: "▯"}]
      chosen: [hs.side]
      onPicked: (value, on) => hs.switchSide(value)
    }
    ToolButton {
      objectName: "clip-hist-refresh"
      text: "⟳"
      enabled: !hs.loading
      ToolTip.visible: hovered
      ToolTip.text: T.tr("refresh")
      onClicked: hs.load()
    }
    FilledButton {
      objectName: "clip-hist-export"
      outlined: true
      text: hs.exportLabel
      enabled: hs.count > 0
      onClicked: hs.exportMd()
    }
    FilledButton {
      objectName: hs.selectedCount > 0 ? "clip-hist-del-sel" : ""
      visible: hs.selectedCount > 0
      outlined: true
      text: T.tr("clip_hist_del_sel", {n: hs.selectedCount})
      onClicked: hs.deleteSelected()
    }
    FilledButton {
      objectName: "clip-hist-clear"
      outlined: true
      text: T.tr("clip_hist_clear")
      enabled: hs.count > 0
      onClicked: clearDialog.open()
    }
  }

  SwitchRow {
    objectName: hs.side === "local" ? "clip-hist-on" : ""
    visible: hs.side === "local"
    width: parent.width
    title: T.tr("clip_hist_record")
    subtitle: T.tr("clip_hist_record_note")
    value: hs.on
    onFlipped: (on) => hs.setOn(on)
  }
  ProgressBar {
    visible: hs.loading
    width: parent.width
    indeterminate: true
  }
  TextEdit {
    textFormat: TextEdit.PlainText
    objectName: hs.error !== undefined && hs.error !== null ? "clip-hist-err" : ""
    visible: hs.error !== undefined && hs.error !== null
    width: parent.width
    text: visible ? hs.error : ""
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    color: AppTheme.error
    font.family: AppTheme.fonts[0]
  }
  Text {
    textFormat: Text.PlainText
    objectName: visible ? "clip-hist-empty" : ""
    visible: !hs.loading && (hs.error === undefined || hs.error === null) && hs.count === 0
    text: T.tr("clip_hist_empty")
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
  }
  CheckBox {
    objectName: hs.count > 0 ? "clip-hist-sel-all" : ""
    visible: hs.count > 0
    text: T.tr("clip_hist_count", {n: hs.count})
    checked: hs.allSelected
    onClicked: hs.selectAll(checked)
  }

  Repeater {
    model: hs.rows
    Rectangle {
      id: row
      required property double entryId
      required property bool image
      required property string text
      required property string meta
      required property bool hasThumb
      required property var thumb
      required property bool selected
      readonly property string rid: String(entryId)
      objectName: "clip-hist-item-" + rid
      width: panel.width
      height: Math.max(64, texts.implicitHeight + 16)
      radius: 8
      color: rowMouse.containsMouse ? AppTheme.surfaceContainer : "transparent"
      MouseArea {
        id: rowMouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: hs.open(row.entryId)
      }
      CheckBox {
        id: check
        objectName: "clip-hist-sel-" + row.rid
        anchors.verticalCenter: parent.verticalCenter
        checked: row.selected
        onClicked: hs.toggle(row.entryId, checked)
      }
      Item {
        id: pic
        x: check.width + 4
        anchors.verticalCenter: parent.verticalCenter
        width: 64; height: 48
        ClipPicture {
          objectName: row.hasThumb ? "clip-hist-thumb-" + row.rid : ""
          anchors.fill: parent
          visible: row.hasThumb
          crop: true
          radius: 6
          image: row.thumb
        }
        Text {
          textFormat: Text.PlainText
          objectName: row.hasThumb ? "" : "clip-hist-icon-" + row.rid
          anchors.centerIn: parent
          visible: !row.hasThumb
          text: row.image ? "▨" : "≡"
          color: AppTheme.outline
          font.pixelSize: 24
        }
      }
      Column {
        id: texts
        x: pic.x + pic.width + 12
        width: actions.x - x - 8
        anchors.verticalCenter: parent.verticalCenter
        Text {
          textFormat: Text.PlainText
          visible: !row.image
          width: parent.width
          text: row.text
          maximumLineCount: 3
          elide: Text.ElideRight
          wrapMode: Text.WrapAnywhere
          color: AppTheme.onSurface
          font.family: Fmt.monoFamilies()[0]
          font.pixelSize: 13
        }
        Text {
          textFormat: Text.PlainText
          objectName: "clip-hist-meta-" + row.rid
          width: parent.width
          text: row.meta
          wrapMode: Text.Wrap
          color: AppTheme.onSurfaceVariant
          font.family: AppTheme.fonts[0]
          font.pixelSize: 11
        }
      }
      Row {
        id: actions
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        readonly property var buttons: hs.side === "local"
          ? (panel.peer !== "" ? [["send", "⇪", T.tr("clip_hist_send", {name: panel.name})]] : [])
              .concat([["copy", "❐", T.tr("clip_hist_copy")], ["del", "✕", T.tr("delete")]])
          : [["take", "⇩", T.tr("clip_hist_take")], ["restore", "↺", T.tr("clip_hist_restore", {name: panel.name})],
             ["del", "✕", T.tr("delete")]]
        Repeater {
          model: actions.buttons
          ToolButton {
            id: btn
            required property var modelData
            objectName: "clip-hist-" + modelData[0] + "-" + row.rid
            readonly property string tip: modelData[2]
            text: modelData[1]
            ToolTip {
              visible: btn.hovered
              contentItem: Text {
                textFormat: Text.PlainText
                objectName: "clip-hist-tip"
                text: btn.tip
                color: AppTheme.onSurface
                font.family: AppTheme.fonts[0]
              }
            }
            onClicked: hs.rowAction(modelData[0], row.entryId)
          }
        }
      }
    }
  }

  FilledButton {
    objectName: hs.moreLabel !== "" ? "clip-hist-more" : ""
    visible: hs.moreLabel !== ""
    outlined: true
    text: hs.moreLabel
    enabled: !hs.loading
    onClicked: hs.more()
  }

  // ---- the dialogs
  AppDialog {
    id: clearDialog
    title: hs.clearQuestion()
    onAboutToShow: title = hs.clearQuestion()
    buttons: [
      TextButton { text: T.tr("cancel"); onClicked: clearDialog.finish(false) },
      TextButton { objectName: "clip-hist-clear-yes"; text: T.tr("clip_hist_clear"); onClicked: clearDialog.finish(true) }
    ]
    onResult: (v) => { if (v === true) hs.clearConfirmed() }
  }

  AppDialog {
    id: peekDialog
    property string text
    bodyWidth: 640
    Flickable {
      width: parent.width
      height: Math.min(420, fullText.implicitHeight)
      contentHeight: fullText.implicitHeight
      clip: true
      TextEdit {
        textFormat: TextEdit.PlainText
        id: fullText
        objectName: "clip-hist-full"
        width: parent.width
        text: peekDialog.text
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        color: AppTheme.onSurface
        font.family: Fmt.monoFamilies()[0]
      }
    }
    buttons: [
      TextButton { text: T.tr("copy"); onClicked: Fmt.copyText(peekDialog.text) },
      TextButton { text: T.tr("ok"); onClicked: peekDialog.finish(true) }
    ]
  }

  AppDialog {
    id: imageDialog
    bodyWidth: 900
    Item {
      width: parent.width
      height: 600
      BusyIndicator { anchors.centerIn: parent; running: hs.imageState === "loading"; visible: running }
      Flickable {
        id: zoomView
        objectName: hs.imageState === "ok" ? "clip-hist-image" : ""
        visible: hs.imageState === "ok"
        anchors.fill: parent
        clip: true
        property real zoom: 1
        contentWidth: width * zoom
        contentHeight: height * zoom
        ClipPicture {
          width: zoomView.contentWidth
          height: zoomView.contentHeight
          image: hs.image
        }
        WheelHandler {
          onWheel: (e) => {
            const z = Math.max(1, Math.min(8, zoomView.zoom * (e.angleDelta.y > 0 ? 1.25 : 0.8)))
            zoomView.zoom = z
          }
        }
        PinchHandler { target: null; onScaleChanged: (d) => zoomView.zoom = Math.max(1, Math.min(8, zoomView.zoom * d)) }
      }
      TextEdit {
        textFormat: TextEdit.PlainText
        visible: hs.imageState === "error"
        width: parent.width
        text: hs.imageError
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        color: AppTheme.error
      }
    }
    buttons: [ TextButton { text: T.tr("close"); onClicked: imageDialog.finish(true) } ]
  }

  AppDialog {
    id: exportDialog
    tag: "clip-hist-md-dialog"
    property string text
    bodyWidth: 720
    Text {
      textFormat: Text.PlainText
      width: parent.width
      text: T.tr("clip_hist_export_hint")
      wrapMode: Text.Wrap
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
    }
    Rectangle {
      width: parent.width
      height: 360
      radius: 8
      color: AppTheme.surfaceContainer
      Flickable {
        anchors.fill: parent
        anchors.margins: 8
        contentHeight: mdText.implicitHeight
        clip: true
        TextEdit {
          textFormat: TextEdit.PlainText
          id: mdText
          objectName: "clip-hist-md"
          width: parent.width
          text: exportDialog.text
          readOnly: true
          selectByMouse: true
          wrapMode: TextEdit.WrapAnywhere
          color: AppTheme.onSurface
          font.family: Fmt.monoFamilies()[0]
          font.pixelSize: 12
        }
      }
    }
    buttons: [
      TextButton { objectName: "clip-hist-md-save"; text: "⤓ " + T.tr("clip_hist_save"); onClicked: hs.save(exportDialog.text) },
      FilledButton { objectName: "clip-hist-md-copy"; text: "❐ " + T.tr("copy"); onClicked: hs.copyMd(exportDialog.text) },
      TextButton { objectName: "clip-hist-md-close"; text: T.tr("close"); onClicked: exportDialog.finish(true) }
    ]
  }

  Connections {
    target: hs
    function onPeekReady(title, text) { peekDialog.title = title; peekDialog.text = text; peekDialog.open() }
    function onImageOpened(title) { imageDialog.title = title; zoomView.zoom = 1; imageDialog.open() }
    function onExportReady(text, n, who) {
      exportDialog.title = T.tr("clip_hist_export_title", {who: who, n: n})
      exportDialog.text = text
      exportDialog.open()
    }
  }
}
