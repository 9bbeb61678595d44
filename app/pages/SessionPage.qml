// The page of one open session: the title bar with the tabs, the status row and the actions over
// the six tabs' contents, or only the current tab in full screen.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: page
  objectName: "session-" + peer
  property string peer
  property string name
  property int tab
  property int requests
  // The workspace layer's flag: false while another layer is shown.
  property bool layerActive: true
  readonly property bool wide: pm.wide(width)
  readonly property bool full: AppWindow.full
  readonly property var labels: [T.tr("desktop"), T.tr("terminal"), T.tr("files"),
                                 T.tr("forward"), T.tr("vpn"), T.tr("clip")]
  readonly property var icons: ["▣", "⌨", "▤", "⇄", "⚷", "❐"]

  SessionPageModel {
    id: pm
    peer: page.peer
    name: page.name
    layerActive: page.layerActive
    onCurrentChanged: if (page.Window.activeFocusItem) page.Window.activeFocusItem.focus = false
  }
  // The workspace sets both arguments one after the other: one look at them after both.
  function follow() { pm.request(tab, requests) }
  onTabChanged: Qt.callLater(follow)
  onRequestsChanged: Qt.callLater(follow)
  Component.onCompleted: { follow(); pm.start() }
  // The sheets are made when first asked for: a session page opens without them.
  Loader {
    id: mediaSheet
    active: false
    sourceComponent: MediaSheet { peer: page.peer; name: pm.displayName }
  }
  Loader {
    id: asstSheet
    active: false
    sourceComponent: AssistantSheet { peer: page.peer; name: pm.displayName }
  }

  // The label widths in the small-title style at the text scale, for the inline tabs.
  Repeater {
    id: measures
    model: page.labels
    Item {
      id: measure
      required property string modelData
      readonly property real w: metrics.advanceWidth
      TextMetrics {
        id: metrics
        text: measure.modelData
        font.family: AppTheme.fonts[0]
        font.pixelSize: 14
      }
    }
  }
  readonly property var labelWidths: {
    const out = []
    for (let i = 0; i < measures.count; ++i) out.push(measures.itemAt(i) ? measures.itemAt(i).w : 0)
    return out
  }

  Rectangle {
    id: bar
    objectName: "session-titlebar"
    visible: !page.full
    width: parent.width
    height: visible ? (page.wide ? 52 : 56 + tabBar.height) : 0
    color: AppTheme.surface

    // Wide: the tabs inline, then the status row at the right end.
    Row {
      id: inline
      visible: page.wide
      x: 8
      height: 52
      readonly property real room: Math.max(0, bar.width - actions.width - 16 - 150)
      readonly property int mode: pm.inlineLabels(room, page.labelWidths, pm.current)
      Flickable {
        objectName: page.wide ? "session-tabs" : ""
        visible: page.wide
        width: Math.min(inline.room, inlineTabs.width)
        height: 40
        anchors.verticalCenter: parent.verticalCenter
        contentWidth: inlineTabs.width
        clip: true
        Row {
          id: inlineTabs
          Repeater {
            model: page.labels
            SessionTab {
              required property int index
              required property string modelData
              objectName: "session-tab-" + index
              height: 40
              icon: page.icons[index]
              label: modelData
              selected: pm.current === index
              showLabel: inline.mode === 0 || (inline.mode === 1 && selected)
              onClicked: pm.current = index
            }
          }
        }
      }
    }
    // Narrow: the name above the status row.
    Column {
      visible: !page.wide
      x: 16; y: 6
      width: bar.width - actions.width - 24
      Text {
        textFormat: Text.PlainText
        objectName: "session-title"
        width: parent.width
        text: pm.displayName !== "" ? pm.displayName : Fmt.id(page.peer)
        elide: Text.ElideRight
        maximumLineCount: 1
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        font.pixelSize: 16
        font.bold: true
      }
    }
    Row {
      id: statusRow
      spacing: 6
      // Wide: after the inline tabs, at the right end; narrow: below the name.
      readonly property real from: page.wide ? inline.x + inline.width + 12 : 16
      readonly property real room: Math.max(0, (page.wide ? actions.x - 8 - from : bar.width - actions.width - 24))
      x: page.wide ? Math.max(from, actions.x - 8 - width) : 16
      y: page.wide ? (52 - height) / 2 : 30
      Dot {
        objectName: "session-dot"
        readonly property string text: presence
        anchors.verticalCenter: parent.verticalCenter
        presence: pm.presence
      }
      Text {
        textFormat: Text.PlainText
        objectName: "session-status"
        width: Math.min(implicitWidth, Math.max(0, statusRow.room - 16))
        text: pm.statusText
        elide: Text.ElideRight
        maximumLineCount: 1
        color: AppTheme.onSurfaceVariant
        font.family: AppTheme.fonts[0]
        font.pixelSize: 12
      }
    }
    Row {
      id: actions
      anchors.right: parent.right
      anchors.rightMargin: 8
      y: page.wide ? 6 : 4
      ActionButton {
        objectName: "session-media"; text: "▶"; tip: T.tr("media")
        onClicked: { mediaSheet.active = true; mediaSheet.item.openFor() }
      }
      ActionButton {
        objectName: "session-asst"; text: "◉"; tip: T.tr("asst")
        onClicked: { asstSheet.active = true; asstSheet.item.openFor() }
      }
      ActionButton {
        objectName: "session-call"; text: "☎"; tip: T.tr("call_start")
        visible: Viewer.supported
        onClicked: CallPages.start(page.peer)
      }
      ActionButton {
        objectName: "session-note"; text: "✎"; tip: T.tr("desk_note")
        onClicked: noteDialog.openFor(page.peer)
      }
      ActionButton {
        objectName: "session-fullscreen"; text: "⤢"; tip: T.tr("fullscreen")
        onClicked: AppWindow.requestFull(true)
      }
    }
    Flickable {
      id: tabBar
      objectName: page.wide ? "" : "session-tabs"
      visible: !page.wide
      y: 56
      width: parent.width
      height: visible ? 60 : 0
      contentWidth: barTabs.width
      clip: true
      Row {
        id: barTabs
        Repeater {
          model: page.labels
          SessionTab {
            required property int index
            required property string modelData
            objectName: "session-tab-" + index
            height: 60
            stacked: true
            icon: page.icons[index]
            label: modelData
            selected: pm.current === index
            onClicked: pm.current = index
          }
        }
      }
    }
  }

  // The tabs' contents; only through the tabs, never by swiping.
  Item {
    id: contents
    y: bar.height
    width: parent.width
    height: parent.height - bar.height
    // By count, not by the translated names: a language switch keeps the tabs and their copies.
    Repeater {
      model: page.labels.length
      Item {
        required property int index
        objectName: index === pm.current ? "session-content-" + index : ""
        anchors.fill: parent
        visible: index === pm.current
        // The files tab, made on its first showing and kept while other tabs are shown.
        Loader {
          anchors.fill: parent
          active: parent.index === 2 && (parent.visible || item !== null)
          sourceComponent: FilesTab { peer: page.peer; name: page.name; mountable: true }
        }
      }
    }
    // The clipboard tab: built when first shown, then kept while another tab is in front.
    Loader {
      anchors.fill: parent
      visible: pm.current === 5
      active: visible || item !== null
      sourceComponent: ClipTab { peer: page.peer }
    }
    // The terminal tab: built when first shown, then kept with its shell while another tab is in
    // front.
    Loader {
      anchors.fill: parent
      visible: pm.current === 1
      active: visible || item !== null
      sourceComponent: TerminalTab { peer: page.peer }
    }
    // The forward and VPN tabs: built when first shown, then kept.
    Loader {
      anchors.fill: parent
      visible: pm.current === 3
      active: visible || item !== null
      sourceComponent: ForwardTab { peer: page.peer }
    }
    Loader {
      anchors.fill: parent
      visible: pm.current === 4
      active: visible || item !== null
      sourceComponent: VpnTab { peer: page.peer }
    }
    // The desktop tab stays built while another tab is in front; the shown flag pauses it.
    DesktopTab {
      objectName: "desk-tab-" + page.peer
      anchors.fill: parent
      visible: pm.current === 0
      peer: page.peer
      embedded: true
      shown: pm.shown
    }
  }
  // The way out of full screen where no desktop tab brings its own bar.
  Rectangle {
    objectName: page.full && pm.current !== 0 ? "session-fullbar" : ""
    visible: page.full && pm.current !== 0
    anchors.horizontalCenter: parent.horizontalCenter
    y: 8
    width: 56; height: 44; radius: 22
    color: AppTheme.surfaceContainerHigh
    ActionButton {
      anchors.centerIn: parent
      text: "⤢"; tip: T.tr("fullscreen")
      onClicked: AppWindow.requestFull(false)
    }
  }
  NoteDialog { id: noteDialog }
}
