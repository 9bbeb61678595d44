// The home page: who this device is, the connect box, the device lists and the live connections;
// one column below 900 wide, two from there.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Item {
  id: home
  objectName: "page-home"
  readonly property bool twoColumns: width >= 900
  readonly property string myId: Tolva.myId

  DeviceLists { id: lists; shown: home.visible }

  Flickable {
    id: flick
    anchors.fill: parent
    contentHeight: layout.height + 32
    clip: true
    ScrollBar.vertical: ScrollBar {}
    Item {
      id: layout
      x: 16; y: 16
      width: flick.width - 32
      height: home.twoColumns ? Math.max(left.height, right.height) : left.height + 16 + right.height
      Column {
        id: left
        width: home.twoColumns ? 380 : parent.width
        spacing: 16
        UpdateCard { width: parent.width }
        Section {
        width: parent.width
          title: T.tr("my_id")
          actions: [
            ToolButton {
              objectName: "my-link"
              visible: home.myId !== ""
              text: "↗"
              ToolTip.text: T.tr("link_mine")
              ToolTip.visible: hovered
              onClicked: linkMenu.open()
              Menu {
                id: linkMenu
                PlainMenuItem {
                  objectName: "my-link-plain"
                  height: 48
                  text: T.tr("link_mine") + "：" + lists.myLink(false)
                  onTriggered: Fmt.copyText(lists.myLink(false))
                }
                PlainMenuItem {
                  objectName: "my-link-otp"
                  height: visible ? 48 : 0
                  visible: { if (Tolva.otp === undefined) return undefined; return lists.authPassword() && Tolva.otp !== "" }
                  text: T.tr("link_mine_otp")
                  onTriggered: Fmt.copyText(lists.myLink(true))
                }
              }
            },
            ToolButton {
              visible: home.myId !== ""
              text: "❐"
              ToolTip.text: T.tr("copy")
              ToolTip.visible: hovered
              onClicked: Fmt.copyText(home.myId)
            }
          ]
          Column {
            width: parent.width
            spacing: 6
            TextEdit {
              textFormat: TextEdit.PlainText
              objectName: "my-id"
              readOnly: true
              selectByMouse: true
              text: home.myId === "" ? "— — —" : Fmt.id(home.myId)
              color: AppTheme.onSurface
              font.family: AppTheme.fonts[0]
              font.pixelSize: 28
              font.bold: true
            }
            Row {
              visible: lists.localProblem === ""
              spacing: 8
              width: parent.width
              Dot { anchors.verticalCenter: parent.verticalCenter; presence: Tolva.serverUp ? "connected" : "unknown" }
              Text {
                id: serverLine
                objectName: "server-line"
                width: parent.width - 18
                elide: Text.ElideRight
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                font.family: AppTheme.fonts[0]
                text: lists.serverLine
                HoverHandler { id: serverHover }
                ToolTip.text: serverLine.text
                ToolTip.visible: serverHover.hovered && serverLine.truncated
              }
            }
            // No local daemon answers: what is wrong, what to do, and the library's words.
            Column {
              objectName: "local-problem"
              visible: lists.localProblem !== ""
              width: parent.width
              spacing: 4
              Row {
                spacing: 8
                width: parent.width
                Dot { anchors.verticalCenter: parent.verticalCenter; presence: "offline" }
                Text {
                  objectName: "local-problem-title"
                  width: parent.width - 18
                  wrapMode: Text.Wrap
                  textFormat: Text.PlainText
                  color: AppTheme.error
                  font.family: AppTheme.fonts[0]
                  font.bold: true
                  text: lists.localProblem
                }
              }
              Text {
                objectName: "local-problem-hint"
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                font.family: AppTheme.fonts[0]
                text: lists.localHint
              }
              ErrorText {
                objectName: "local-problem-why"
                width: parent.width
                color: AppTheme.onSurfaceVariant
                font.pixelSize: 12
                text: Tolva.lastError === undefined ? "" : Tolva.lastError
              }
            }
            Row {
              visible: home.myId !== ""
              spacing: 8
              Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: T.tr("onetime_pw")
                color: AppTheme.onSurfaceVariant
                font.family: AppTheme.fonts[0]
              }
              TextEdit {
                textFormat: TextEdit.PlainText
                objectName: "otp"
                anchors.verticalCenter: parent.verticalCenter
                readOnly: true
                selectByMouse: true
                text: Tolva.otp === "" ? "——————" : Tolva.otp
                color: AppTheme.onSurface
                font.family: Fmt.monoFamilies()[0]
                font.bold: true
                font.letterSpacing: 3
              }
              ToolButton {
                visible: Tolva.otp !== ""
                text: "❐"
                ToolTip.text: T.tr("copy")
                ToolTip.visible: hovered
                onClicked: Fmt.copyText(Tolva.otp)
              }
              ToolButton {
                text: "↻"
                ToolTip.text: T.tr("otp_refresh")
                ToolTip.visible: hovered
                onClicked: lists.refreshOtp()
              }
            }
            Muted {
              width: parent.width
              visible: { if (Tolva.otp === undefined) return undefined; return home.myId !== "" && !lists.authPassword() }
              text: T.tr("otp_off_hint")
            }
            Muted {
              objectName: "daemon-mode"
              width: parent.width
              visible: lists.localProblem === ""
              color: AppTheme.outline
              text: Tolva.serviceState === 1 ? T.tr("daemon_svc_lin")
                  : Tolva.inProcess ? T.tr("daemon_in") : T.tr("daemon_out")
            }
          }
        }
        Section {
        width: parent.width
          title: T.tr("connect_title")
          Column {
            width: parent.width
            spacing: 8
            Row {
              width: parent.width
              spacing: 8
              TextField {
                id: peerField
                objectName: "peer-id"
                width: parent.width - connectButton.width - 8
                height: 48
                placeholderText: T.tr("peer_id_or_addr")
                font.family: AppTheme.fonts[0]
                font.pixelSize: 18
                font.letterSpacing: 1
                // Characters a target never holds are dropped from what is typed or pasted; the
                // rest of a paste stays.
                onTextEdited: {
                  const kept = lists.keepTargetChars(text)
                  if (kept === text) return
                  const at = cursorPosition - (text.length - kept.length)
                  text = kept
                  cursorPosition = Math.max(0, Math.min(at, kept.length))
                }
                onAccepted: lists.open(text)
              }
              FilledButton {
                id: connectButton
                objectName: "connect"
                height: 48
                text: T.tr("connect") + " →"
                onClicked: lists.open(peerField.text)
              }
            }
            Muted {
              width: parent.width
              text: { if (Tolva.ready === undefined) return undefined; const a = lists.lanAddr(); return a === "" ? T.tr("connect_addr_hint") : T.tr("connect_addr_hint_me", {addr: a}) }
            }
          }
        }
      }
      Column {
        id: right
        x: home.twoColumns ? 396 : 0
        y: home.twoColumns ? 0 : left.height + 16
        width: home.twoColumns ? parent.width - 396 : parent.width
        spacing: 16
        DevicesBlock { width: parent.width; lists: lists }
        ActiveBlock { width: parent.width; lists: lists }
      }
    }
  }

  Component.onCompleted: {
    Account.watch()
    DeskChatHost.start()
    Qt.callLater(lists.start)
  }

  component Muted: Text {
    textFormat: Text.PlainText
    color: AppTheme.onSurfaceVariant
    font.family: AppTheme.fonts[0]
    font.pixelSize: 12
    wrapMode: Text.Wrap
  }


}
