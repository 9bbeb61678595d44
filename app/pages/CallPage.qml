// The call page: the members' pictures, the own preview, the call's names and status, and the
// six controls; it shows the live call and holds no call state of its own.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Rectangle {
  id: page
  objectName: "call-page"
  property string peer
  property Call call: null
  readonly property int count: call ? call.members.count : 0
  readonly property int screenAt: call ? call.screenAt : -1
  color: "black"

  // Nothing under the page takes the pointer while it shows.
  MouseArea { anchors.fill: parent; hoverEnabled: true }

  // Escape leaves the page; the call goes on until it is hung up.
  focus: visible
  Keys.onEscapePressed: CallPages.pop()
  Component.onCompleted: { call = CallPages.open(peer); if (visible) forceActiveFocus() }
  Connections {
    target: page.call
    function onChanged() {
      if (page.call.shareError !== "") page.call.showShareError()
      if (page.call.ended && !closeTimer.running) closeTimer.start()
    }
  }
  Timer { id: closeTimer; interval: 1200; onTriggered: CallPages.pop() }

  BusyIndicator {
    anchors.centerIn: parent
    visible: page.call === null
  }

  // A member's tile, made by the views of the members' model; inset leaves a gap around it.
  component Tile: Item {
    id: tile
    required property string memberId
    required property string label
    required property string initial
    required property string note
    required property double handle
    required property bool picture
    required property int quarters
    required property bool micOn
    required property bool screenBadge
    property real inset: 0
    Rectangle {
      id: face
      objectName: "call-tile-" + tile.memberId
      anchors.fill: parent
      anchors.margins: tile.inset
      color: "#202124"
      radius: 12
      clip: true
      ViewerImage {
        objectName: "call-picture-" + tile.memberId
        anchors.fill: parent
        anchors.margins: 2
        visible: tile.picture
        viewer: tile.picture ? tile.handle : 0
        quarters: tile.quarters
        fit: "contain"
        mirror: false
      }
      Column {
        anchors.centerIn: parent
        visible: !tile.picture
        spacing: 8
        Rectangle {
          anchors.horizontalCenter: parent.horizontalCenter
          width: 56; height: 56; radius: 28
          color: "#5f6368"
          Text {
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: tile.initial
            color: "white"
            font.family: AppTheme.fonts[0]
            font.pixelSize: 24
          }
        }
        Text {
          textFormat: Text.PlainText
          objectName: "call-note-" + tile.memberId
          anchors.horizontalCenter: parent.horizontalCenter
          width: Math.min(implicitWidth, face.width - 16)
          horizontalAlignment: Text.AlignHCenter
          wrapMode: Text.Wrap
          text: tile.note
          color: "#e8eaed"
          font.family: AppTheme.fonts[0]
          font.pixelSize: 13
        }
      }
      Rectangle {
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 6
        width: band.width + 12
        height: 24
        radius: 6
        color: "#99000000"
        Row {
          id: band
          x: 6
          anchors.verticalCenter: parent.verticalCenter
          spacing: 4
          CallIcon {
            objectName: "call-mic-off-" + tile.memberId
            visible: !tile.micOn
            kind: "mic_off"
            color: "#f44336"
            width: 16; height: 16
          }
          CallIcon {
            visible: tile.screenBadge
            kind: "screen_share"
            color: "#8ab4f8"
            width: 16; height: 16
          }
          Text {
            textFormat: Text.PlainText
            objectName: "call-tile-screen-" + tile.memberId
            visible: tile.screenBadge
            text: T.tr("call_screen_badge")
            color: "#8ab4f8"
            font.family: AppTheme.fonts[0]
            font.pixelSize: 12
          }
          Text {
            textFormat: Text.PlainText
            objectName: "call-label-" + tile.memberId
            text: tile.label
            color: "white"
            font.family: AppTheme.fonts[0]
            font.pixelSize: 12
          }
        }
      }
    }
  }

  Item {
    id: stage
    objectName: "call-stage"
    visible: page.call !== null
    anchors { left: parent.left; right: parent.right; top: parent.top; bottom: parent.bottom; bottomMargin: 84 }
    readonly property var dims: CallPages.grid(page.count, width > height)

    Text {
      textFormat: Text.PlainText
      objectName: "call-empty"
      anchors.centerIn: parent
      visible: page.count === 0
      text: page.call && page.call.ended ? T.tr("call_ended") : T.tr("call_ringing")
      color: "white"
      font.family: AppTheme.fonts[0]
      font.pixelSize: 18
    }

    // A member's shared screen takes the stage; the tiles go to a strip under it.
    Rectangle {
      objectName: "call-screen-tile"
      visible: page.screenAt >= 0
      readonly property var m: page.screenAt >= 0 ? page.call.screenMember : null
      anchors { left: parent.left; right: parent.right; top: parent.top; bottom: parent.bottom; bottomMargin: 120 }
      anchors.margins: 2
      color: "#202124"
      radius: 12
      clip: true
      ViewerImage {
        anchors.fill: parent
        visible: parent.m !== null && parent.m.screenW > 0 && parent.m.screenH > 0
        viewer: parent.m !== null ? parent.m.screenHandle : 0
        fit: "contain"
      }
      Rectangle {
        x: 6; y: 6
        width: sharing.implicitWidth + 12
        height: 24
        radius: 6
        color: "#99000000"
        Text {
          textFormat: Text.PlainText
          id: sharing
          x: 6
          anchors.verticalCenter: parent.verticalCenter
          text: parent.parent.m !== null ? parent.parent.m.sharingOf : ""
          color: "white"
          font.family: AppTheme.fonts[0]
          font.pixelSize: 12
        }
      }
    }
    Row {
      objectName: "call-strip"
      visible: page.screenAt >= 0
      anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
      height: 120
      Repeater {
        model: page.screenAt >= 0 ? page.call.members : null
        Tile {
          width: stage.width / Math.max(1, page.count) - 4
          height: 116
        }
      }
    }
    Grid {
      objectName: "call-grid"
      visible: page.screenAt < 0
      anchors.fill: parent
      columns: stage.dims[0]
      Repeater {
        model: page.screenAt < 0 && page.call ? page.call.members : null
        Tile {
          width: stage.width / stage.dims[0]
          height: stage.height / Math.max(1, stage.dims[1])
          inset: 2
        }
      }
    }
  }

  // The own camera: a 16:9 box (9:16 when turned) covering the preview.
  Rectangle {
    objectName: "call-preview"
    visible: page.call !== null && page.call.localHandle !== 0 && page.call.camera
    anchors { top: parent.top; right: parent.right; margins: 12 }
    width: 96
    height: 128
    radius: 10
    color: "#202124"
    clip: true
    Item {
      readonly property bool turned: page.call !== null && page.call.rotation % 180 !== 0
      width: turned ? 90 : 160
      height: turned ? 160 : 90
      anchors.centerIn: parent
      scale: Math.max(96 / width, 128 / height)
      ViewerImage {
        anchors.fill: parent
        viewer: page.call !== null ? page.call.localHandle : 0
        fit: page.call !== null && page.call.screenOn ? "contain" : "cover"
        mirror: page.call !== null && !page.call.screenOn
      }
    }
  }

  Column {
    x: 16; y: 8
    width: page.width - 16 - 140
    visible: page.call !== null
    spacing: 2
    Text {
      textFormat: Text.PlainText
      objectName: "call-title"
      width: parent.width
      elide: Text.ElideRight
      maximumLineCount: 1
      text: page.call ? page.call.titleText : ""
      color: "white"
      font.family: AppTheme.fonts[0]
      font.pixelSize: 22
    }
    Text {
      textFormat: Text.PlainText
      objectName: "call-status"
      width: parent.width
      text: page.call ? page.call.statusText : ""
      color: "#e8eaed"
      font.family: AppTheme.fonts[0]
      font.pixelSize: 14
    }
    Text {
      textFormat: Text.PlainText
      objectName: "call-relay-failed"
      width: parent.width
      visible: text !== ""
      wrapMode: Text.Wrap
      maximumLineCount: 2
      elide: Text.ElideRight
      text: page.call ? page.call.relayFailedText : ""
      color: "#ffa726"
      font.family: AppTheme.fonts[0]
      font.pixelSize: 13
    }
  }

  component CallButton: Button {
    id: btn
    property string glyph
    property string tip
    property bool lit: false
    property bool red: false
    width: 52
    height: 52
    hoverEnabled: true
    ToolTip.visible: hovered
    ToolTip.text: tip
    ToolTip.delay: 300
    background: Rectangle {
      radius: 26
      color: btn.red ? "#d93025" : btn.lit ? "white" : "#33ffffff"
    }
    contentItem: Item {
      CallIcon {
        anchors.centerIn: parent
        kind: btn.glyph
        color: btn.lit && !btn.red ? "black" : "white"
      }
    }
  }

  Item {
    id: controls
    visible: page.call !== null
    anchors { left: parent.left; right: parent.right; bottom: parent.bottom; bottomMargin: 12 }
    height: 52
    readonly property real gap: (width - 6 * 52) / 7
    readonly property bool mic: page.call !== null && page.call.mic
    readonly property bool cam: page.call !== null && page.call.camera
    readonly property bool sharing: page.call !== null && page.call.screenOn
    CallButton {
      objectName: "call-mic"
      x: controls.gap
      glyph: controls.mic ? "mic" : "mic_off"
      tip: controls.mic ? T.tr("call_mute") : T.tr("call_unmute")
      lit: !controls.mic
      onClicked: page.call.setMic(!controls.mic)
    }
    CallButton {
      objectName: "call-camera"
      x: 2 * controls.gap + 52
      glyph: controls.cam ? "videocam" : "videocam_off"
      tip: controls.cam ? T.tr("call_camera_off_btn") : T.tr("call_camera_on_btn")
      lit: !controls.cam
      onClicked: page.call.setCamera(!controls.cam)
    }
    CallButton {
      objectName: "call-share"
      x: 3 * controls.gap + 2 * 52
      glyph: controls.sharing ? "stop_screen_share" : "screen_share"
      tip: controls.sharing ? T.tr("call_share_back") : T.tr("call_share")
      lit: controls.sharing
      onClicked: page.toggleShare()
    }
    CallButton {
      objectName: "call-flip"
      x: 4 * controls.gap + 3 * 52
      glyph: "cameraswitch"
      tip: T.tr("call_flip")
      onClicked: page.call.flip()
    }
    CallButton {
      objectName: "call-add"
      x: 5 * controls.gap + 4 * 52
      glyph: "person_add"
      tip: T.tr("call_add")
      onClicked: { addField.text = ""; addDialog.open(); addField.forceActiveFocus() }
    }
    CallButton {
      objectName: "call-hangup"
      x: 6 * controls.gap + 5 * 52
      glyph: "call_end"
      tip: T.tr("call_hangup")
      red: true
      onClicked: page.call.hangupQml()
    }
  }

  function toggleShare() {
    if (call.screenOn) { call.setSharing(false, ""); return }
    const list = call.screensQml()
    if (list.length < 2) {
      call.setSharing(true, list.length > 0 ? String(list[0].id) : "")
      return
    }
    screenDialog.screens = list
    screenDialog.open()
  }

  Popup {
    id: screenDialog
    property var screens: []
    modal: true
    parent: Tpl.Overlay.overlay
    anchors.centerIn: Tpl.Overlay.overlay
    padding: 16
    background: Rectangle { objectName: "call-screens"; radius: 16; color: AppTheme.surfaceContainerHigh }
    contentItem: Column {
      spacing: 4
      Text {
        textFormat: Text.PlainText
        text: T.tr("call_pick_screen")
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        font.pixelSize: 18
        bottomPadding: 8
      }
      Repeater {
        model: screenDialog.screens
        Rectangle {
          id: entry
          required property var modelData
          required property int index
          objectName: "call-screen-" + index
          width: 340
          height: 40
          radius: 8
          color: hover.containsMouse ? AppTheme.surfaceContainer : "transparent"
          Row {
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            CallIcon {
              kind: entry.modelData.all === true ? "desktop" : "monitor"
              color: AppTheme.onSurface
              width: 20; height: 20
            }
            Text {
              textFormat: Text.PlainText
              text: CallPages.screenLabel(entry.modelData, entry.index)
              color: AppTheme.onSurface
              font.family: AppTheme.fonts[0]
              font.pixelSize: 14
            }
          }
          MouseArea {
            id: hover
            anchors.fill: parent
            hoverEnabled: true
            onClicked: {
              screenDialog.close()
              page.call.setSharing(true, String(entry.modelData.id))
            }
          }
        }
      }
    }
  }

  Popup {
    id: addDialog
    modal: true
    parent: Tpl.Overlay.overlay
    anchors.centerIn: Tpl.Overlay.overlay
    padding: 24
    background: Rectangle { objectName: "call-add-dialog"; radius: 16; color: AppTheme.surfaceContainerHigh }
    contentItem: Column {
      spacing: 12
      Text {
        textFormat: Text.PlainText
        text: T.tr("call_add")
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        font.pixelSize: 20
      }
      TextField {
        id: addField
        objectName: "call-add-field"
        width: 280
        placeholderText: T.tr("call_add_hint")
        inputMethodHints: Qt.ImhPreferNumbers
        font.family: AppTheme.fonts[0]
        onAccepted: addOk.clicked()
      }
      Row {
        anchors.right: parent.right
        spacing: 8
        TextButton { objectName: "call-add-cancel"; text: T.tr("cancel"); onClicked: addDialog.close() }
        FilledButton {
          id: addOk
          objectName: "call-add-ok"
          text: T.tr("ok")
          onClicked: {
            const id = CallPages.cleanId(addField.text)
            addDialog.close()
            if (id !== "") page.call.addQml(id)
          }
        }
      }
    }
  }
}
