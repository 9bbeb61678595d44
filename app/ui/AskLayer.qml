// The approval prompt, the refused banner and the pages of the folders peers show, over the whole
// window; the cameras and screens they show open floating video windows.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as Tpl
import Tolva

Item {
  id: layer
  AskWatcher { id: asks }
  PresentWatcher { id: presents }

  Rectangle {
    objectName: "refused-banner"
    readonly property string text: asks.refusedText
    visible: asks.refusedText !== ""
    z: 50
    x: 16; y: 56
    width: parent.width - 32
    height: bannerText.implicitHeight + 56
    radius: 8
    color: AppTheme.errorContainer
    Text {
      textFormat: Text.PlainText
      id: bannerText
      x: 16; y: 12
      width: parent.width - 32
      wrapMode: Text.Wrap
      text: "⊘  " + asks.refusedText
      color: AppTheme.onErrorContainer
      font.family: AppTheme.fonts[0]
    }
    Row {
      anchors.right: parent.right
      anchors.bottom: parent.bottom
      anchors.margins: 4
      TextButton { objectName: "refused-ignore"; text: T.tr("ignore"); onClicked: asks.refusedIgnore() }
      TextButton { objectName: "refused-click"; text: T.tr("refused_click"); onClicked: asks.refusedClickQml() }
    }
  }

  // Who views or controls this screen now, over every page.
  Rectangle {
    objectName: "viewed-banner"
    readonly property string text: { const r = DeskChatHost.rev; const l = Tolva.lang; if (r === undefined || l === undefined) return ""; return DeskChatHost.watchingText() }
    visible: text !== ""
    z: 49
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 12
    width: Math.min(parent.width - 32, viewedText.implicitWidth + 32)
    height: viewedText.implicitHeight + 16
    radius: 8
    color: AppTheme.errorContainer
    Text {
      textFormat: Text.PlainText
      id: viewedText
      x: 16; y: 8
      width: Math.min(implicitWidth, parent.parent.width - 64)
      wrapMode: Text.Wrap
      text: "◉  " + parent.text
      color: AppTheme.onErrorContainer
      font.family: AppTheme.fonts[0]
      font.bold: true
    }
  }

  // The folders peers show here, each a page over the window with the files tab on it.
  Repeater {
    // Rows, not a list: another offer or another page's close leaves this page and its copies.
    model: presents.folderRows
    Rectangle {
      id: folderPage
      required property string key
      required property string peer
      required property string folder
      required property string title
      objectName: "folder-page"
      z: 45
      anchors.fill: parent
      color: AppTheme.surface
      MouseArea { anchors.fill: parent }
      ToolButton {
        id: folderBack
        objectName: "folder-back"
        x: 8; y: 8
        text: "←"
        onClicked: presents.closeFolder(folderPage.key)
      }
      Text {
        textFormat: Text.PlainText
        objectName: "folder-title"
        anchors.left: folderBack.right
        anchors.leftMargin: 8
        anchors.verticalCenter: folderBack.verticalCenter
        text: folderPage.title
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        font.pixelSize: 18
      }
      FilesTab {
        anchors { fill: parent; topMargin: 56 }
        peer: folderPage.peer
        path: folderPage.folder
        name: ""
        mountable: false
      }
    }
  }

  Popup {
    id: dialog
    readonly property var ev: asks.shown
    property int left: 30
    visible: ev.id !== undefined
    modal: true
    closePolicy: Popup.NoAutoClose
    parent: Tpl.Overlay.overlay
    x: Math.round(((parent ? parent.width : 0) - width) / 2)
    y: Math.round(((parent ? parent.height : 0) - height) / 2)
    width: 380
    padding: 24
    onEvChanged: if (ev.id !== undefined) left = (typeof ev.secs === "number") ? ev.secs : 30
    Timer { interval: 1000; repeat: true; running: dialog.visible; onTriggered: if (dialog.left > 0) dialog.left-- }
    background: Rectangle { objectName: "ask-dialog"; radius: 16; color: AppTheme.surfaceContainerHigh }
    contentItem: Column {
      spacing: 12
      Text { textFormat: Text.PlainText; text: "☎"; color: AppTheme.primary; font.pixelSize: 24 }
      Text {
        textFormat: Text.PlainText
        width: 332
        text: T.tr("ask_title")
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
        font.pixelSize: 20
      }
      // The name, the ID with its claims note and what is asked for, each on its own line: a
      // name at most two lines long pushes neither of the others out.
      Column {
        objectName: "ask-body"
        readonly property string text: asks.shownBody
        width: 332
        spacing: 4
        Text {
          textFormat: Text.PlainText
          objectName: "ask-name"
          width: parent.width
          visible: text !== ""
          text: asks.shownLines.length > 0 ? asks.shownLines[0] : ""
          wrapMode: Text.WrapAtWordBoundaryOrAnywhere
          maximumLineCount: 2
          elide: Text.ElideRight
          color: AppTheme.onSurface
          font.family: AppTheme.fonts[0]
          font.bold: true
        }
        Text {
          textFormat: Text.PlainText
          objectName: "ask-id"
          width: parent.width
          text: asks.shownLines.length > 1 ? asks.shownLines[1] : ""
          wrapMode: Text.WrapAtWordBoundaryOrAnywhere
          color: AppTheme.onSurfaceVariant
          font.family: AppTheme.fonts[0]
        }
        Text {
          textFormat: Text.PlainText
          objectName: "ask-wants"
          width: parent.width
          text: asks.shownLines.length > 2 ? asks.shownLines[2] : ""
          wrapMode: Text.WrapAtWordBoundaryOrAnywhere
          color: AppTheme.onSurface
          font.family: AppTheme.fonts[0]
        }
      }
      Text {
        textFormat: Text.PlainText
        objectName: "ask-scope"
        width: 332
        wrapMode: Text.Wrap
        text: T.tr("ask_scope")
        color: AppTheme.onSurfaceVariant
        font.family: AppTheme.fonts[0]
        font.pixelSize: 12
      }
      Text {
        textFormat: Text.PlainText
        visible: dialog.ev.web !== undefined
        width: 332
        wrapMode: Text.Wrap
        text: visible ? T.tr("ask_web", {client: String(dialog.ev.web)}) : ""
        color: "#8E4EC6"
        font.family: AppTheme.fonts[0]
      }
      Text {
        textFormat: Text.PlainText
        text: T.tr("ask_left", {n: dialog.left})
        color: AppTheme.outline
        font.family: AppTheme.fonts[0]
      }
      Row {
        anchors.right: parent.right
        spacing: 8
        FilledButton { objectName: "ask-deny"; outlined: true; text: T.tr("deny"); onClicked: asks.chooseQml(false) }
        FilledButton { objectName: "ask-allow"; text: T.tr("allow"); onClicked: asks.chooseQml(true) }
      }
    }
  }
}
