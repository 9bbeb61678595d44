// The kept terminal sessions of the chooser and the sessions dialog: what keeping means, then a
// row per session with Attach (except the current one) and Close.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Column {
  id: list
  property var tabState
  property var sessions: []
  signal attach(var id)
  spacing: 8

  Text {
    textFormat: Text.PlainText
    width: parent.width
    text: { if (Tolva.lang === undefined || !list.tabState || list.tabState.phase === "") return ""; return list.tabState.listDesc() }
    wrapMode: Text.Wrap
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
    font.pixelSize: 13
  }
  Text {
    textFormat: Text.PlainText
    visible: list.sessions.length === 0
    text: T.tr("term_none")
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
    font.pixelSize: 14
  }
  Flickable {
    width: parent.width
    height: Math.min(320, rows.height)
    contentHeight: rows.height
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    Column {
      id: rows
      width: parent.width
      Repeater {
        model: list.sessions
        Item {
          id: row
          required property var modelData
          objectName: "term-session-" + modelData.id
          width: rows.width
          height: Math.max(56, texts.implicitHeight + 16)
          readonly property bool current: { if (!list.tabState || list.tabState.phase === "") return false; return list.tabState.rowCurrent(modelData) }
          readonly property bool lit: current || modelData.attached === true
          Text {
            textFormat: Text.PlainText
            id: icon
            x: 4
            anchors.verticalCenter: parent.verticalCenter
            text: "⌨"
            color: row.lit ? AppTheme.primary : AppTheme.onSurfaceVariant
            font.pixelSize: 20
          }
          Column {
            id: texts
            x: 36
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - x - buttons.width - 8
            Text {
              textFormat: Text.PlainText
              width: parent.width
              text: { if (Tolva.lang === undefined || !list.tabState || list.tabState.phase === "") return ""; return list.tabState.rowTitle(row.modelData) }
              elide: Text.ElideRight
              color: AppTheme.onSurface
              font.family: AppTheme.fonts[0]
              font.pixelSize: 14
            }
            Text {
              textFormat: Text.PlainText
              width: parent.width
              text: { if (Tolva.lang === undefined || !list.tabState) return ""; return list.tabState.rowSubtitle(row.modelData) }
              wrapMode: Text.WrapAnywhere
              maximumLineCount: 2
              elide: Text.ElideRight
              color: AppTheme.onSurfaceVariant
              font.family: Fmt.monoFamilies()[0]
              font.pixelSize: 12
            }
          }
          Row {
            id: buttons
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            TextButton {
              objectName: "term-attach-" + row.modelData.id
              visible: !row.current
              text: T.tr("term_attach")
              onClicked: list.attach(row.modelData.id)
            }
            ActionButton {
              objectName: "term-close-" + row.modelData.id
              text: "✕"
              tip: T.tr("term_close")
              onClicked: list.tabState.closeSession(row.modelData.id)
            }
          }
        }
      }
    }
  }
}
