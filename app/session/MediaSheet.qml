// The media sheet of a session: the peer's camera in a floating window, the peer's microphone,
// and what this device shares with the peer (camera, microphone, screen, a folder). The links
// belong to the application: closing the sheet leaves them on.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Drawer {
  id: sheet
  property string peer
  property string name
  readonly property string camKey: "cam:" + peer
  readonly property bool camOn: {
    const open = FloatVideo.windows
    if (open === undefined) return false
    return FloatVideo.isOpen(sheet.camKey)
  }
  edge: Qt.BottomEdge
  parent: Tpl.Overlay.overlay
  dragMargin: 0
  modal: true
  width: parent ? parent.width : 0
  height: Math.min(body.implicitHeight + 40, (parent ? parent.height : 600) * 0.9)

  function openFor() { open() }

  MediaSheetModel {
    id: model
    peer: sheet.peer
    shown: sheet.visible
    onDirAsked: dirDialog.ask()
  }

  background: Rectangle {
    objectName: "media-sheet"
    color: AppTheme.surfaceContainer
    radius: 16
  }

  component LinkRow: Item {
    id: row
    property string kind
    property string title
    property string icon
    property string subtitle
    readonly property bool on: {
      const r = MediaLinks.rev
      if (r === undefined) return false
      return MediaLinks.isOn(sheet.peer, row.kind)
    }
    readonly property bool busy: {
      const r = model.rev
      if (r === undefined) return false
      return model.busy(row.kind)
    }
    // The switch's state, for the test map.
    readonly property string text: on ? "on" : "off"
    objectName: "media-" + kind
    width: parent ? parent.width : 0
    height: Math.max(48, texts.height + 12)
    Text {
      textFormat: Text.PlainText
      id: glyph
      width: 32
      anchors.verticalCenter: parent.verticalCenter
      text: row.icon
      color: AppTheme.onSurfaceVariant
      font.pixelSize: 18
    }
    Column {
      id: texts
      anchors.left: glyph.right
      anchors.right: sw.left
      anchors.rightMargin: 8
      anchors.verticalCenter: parent.verticalCenter
      Text {
        textFormat: Text.PlainText
        width: parent.width
        text: row.title
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        font.pixelSize: 14
      }
      Text {
        textFormat: Text.PlainText
        objectName: "media-" + row.kind + "-sub"
        visible: row.subtitle !== ""
        width: parent.width
        text: row.subtitle
        elide: Text.ElideRight
        maximumLineCount: 1
        color: AppTheme.onSurfaceVariant
        font.family: AppTheme.fonts[0]
        font.pixelSize: 12
      }
    }
    Switch {
      id: sw
      objectName: "media-" + row.kind + "-switch"
      anchors.right: parent.right
      anchors.verticalCenter: parent.verticalCenter
      enabled: !row.busy
      checked: row.on
      onToggled: {
        const want = checked
        checked = Qt.binding(() => row.on)
        model.toggle(row.kind, want)
      }
    }
  }

  // The byte count of an audio link while it is on.
  function audioBytes(kind, on) {
    const r = MediaLinks.rev
    if (r === undefined || !on) return ""
    return Fmt.bytes(MediaLinks.bytes(sheet.peer, kind))
  }

  contentItem: Column {
    id: body
    padding: 20
    spacing: 4
    readonly property real inner: sheet.width - 40
    Text {
      textFormat: Text.PlainText
      objectName: "media-title"
      width: body.inner
      text: T.tr("media_peer", {name: sheet.name})
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      font.pixelSize: 18
      font.weight: Font.DemiBold
    }
    Item {
      objectName: "media-peer-cam"
      readonly property string text: sheet.camOn ? "on" : "off"
      width: body.inner
      height: 48
      Text {
        textFormat: Text.PlainText
        id: camGlyph
        width: 32
        anchors.verticalCenter: parent.verticalCenter
        text: "◉"
        color: AppTheme.onSurfaceVariant
        font.pixelSize: 18
      }
      Text {
        textFormat: Text.PlainText
        anchors.left: camGlyph.right
        anchors.right: camSwitch.left
        anchors.verticalCenter: parent.verticalCenter
        text: T.tr("media_peer_cam")
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        font.pixelSize: 14
      }
      Switch {
        id: camSwitch
        objectName: "media-peer-cam-switch"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: sheet.camOn
        onToggled: {
          const want = checked
          checked = Qt.binding(() => sheet.camOn)
          if (want)
            FloatVideo.showQml(sheet.camKey, T.tr("media_cam_of", {name: sheet.name}), sheet.peer, "camera")
          else
            FloatVideo.close(sheet.camKey)
        }
      }
    }
    LinkRow {
      id: listenRow
      width: body.inner
      kind: "listen"
      icon: "♪"
      title: T.tr("media_peer_mic")
      subtitle: sheet.audioBytes("listen", on)
    }
    Rectangle { width: body.inner; height: 1; color: AppTheme.outlineVariant }
    Text {
      textFormat: Text.PlainText
      topPadding: 8
      width: body.inner
      text: T.tr("media_mine")
      color: AppTheme.primary
      font.family: AppTheme.fonts[0]
      font.pixelSize: 14
      font.weight: Font.DemiBold
    }
    LinkRow { width: body.inner; kind: "camera"; icon: "◎"; title: T.tr("media_my_cam") }
    LinkRow {
      id: talkRow
      width: body.inner
      kind: "talk"
      icon: "☏"
      title: T.tr("media_my_mic")
      subtitle: sheet.audioBytes("talk", on)
    }
    LinkRow { width: body.inner; kind: "screen"; icon: "▭"; title: T.tr("media_my_screen") }
    LinkRow {
      id: dirRow
      width: body.inner
      kind: "dir"
      icon: "▤"
      title: T.tr("media_my_dir")
      subtitle: {
        const r = MediaLinks.rev
        if (r === undefined || !dirRow.on) return ""
        return MediaLinks.folder(sheet.peer)
      }
    }
  }

  AppDialog {
    id: dirDialog
    tag: "media-dir-dialog"
    title: T.tr("media_dir_title")
    function ask() {
      dirField.text = "~"
      open()
      dirField.forceActiveFocus()
      dirField.selectAll()
    }
    onResult: (value) => {
      if (value === undefined) model.cancelDir()
      else model.answerDir(value)
    }
    TextField {
      id: dirField
      objectName: "media-dir-field"
      width: parent.width
      placeholderText: T.tr("media_dir_hint")
      onAccepted: dirDialog.finish(text.trim())
    }
    buttons: [
      TextButton { objectName: "media-dir-cancel"; text: T.tr("cancel"); onClicked: dirDialog.finish(undefined) },
      TextButton { objectName: "media-dir-ok"; text: T.tr("ok"); onClicked: dirDialog.finish(dirField.text.trim()) }
    ]
  }
}
