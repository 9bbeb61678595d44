// The home page's "Devices" card: the five lists, each row with its presence, star and menu.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Section {
  id: block
  required property DeviceLists lists
  title: T.tr("devices")
  readonly property var tabs: [
    {key: "recent", label: "recent", icon: "◷"}, {key: "fav", label: "favorites", icon: "☆"},
    {key: "lan", label: "lan", icon: "⇄"}, {key: "known", label: "known", icon: "▭"},
    {key: "account", label: "account", icon: "☺"}]
  actions: [
    TextButton {
      objectName: "probe"
      enabled: !block.lists.probing
      text: (block.lists.probing ? "… " : "◎ ") + T.tr("probe")
      onClicked: block.lists.probeAll()
    }
  ]
  Column {
    width: parent.width
    spacing: 8
    Row {
      id: segments
      width: parent.width
      Repeater {
        model: block.tabs
        Rectangle {
          required property var modelData
          objectName: "tab-" + modelData.key
          width: segments.width / 5
          height: 36
          border.width: 1
          border.color: AppTheme.outline
          color: block.lists.list === modelData.key ? AppTheme.primaryContainer : "transparent"
          Text {
            textFormat: Text.PlainText
            anchors.fill: parent
            anchors.margins: 4
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 8
            font.family: AppTheme.fonts[0]
            color: AppTheme.onSurface
            text: (block.width >= 600 ? parent.modelData.icon + " " : "") + T.tr(parent.modelData.label)
          }
          MouseArea { anchors.fill: parent; onClicked: block.lists.list = parent.modelData.key }
        }
      }
    }
    Column {
      width: parent.width
      visible: block.lists.list === "account" && !Account.loggedIn
      spacing: 8
      Text {
        textFormat: Text.PlainText
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: AppTheme.outline
        font.family: AppTheme.fonts[0]
        text: T.tr("account_need_login")
      }
      FilledButton {
        objectName: "account-login"
        anchors.horizontalCenter: parent.horizontalCenter
        outlined: true
        text: T.tr("account_login")
        onClicked: login.show()
      }
    }
    LoginDialog { id: login }
    FirstSteps {
      width: parent.width
      visible: block.lists.rows.count === 0 && block.lists.list === "recent"
    }
    Text {
      textFormat: Text.PlainText
      objectName: "devices-empty"
      width: parent.width
      visible: block.lists.rows.count === 0 && !(block.lists.list === "account" && !Account.loggedIn)
               && block.lists.list !== "recent"
      horizontalAlignment: Text.AlignHCenter
      wrapMode: Text.Wrap
      font.family: AppTheme.fonts[0]
      color: block.lists.list === "account" && Account.devicesError !== "" ? AppTheme.error : AppTheme.outline
      text: block.lists.list === "account" && Account.devicesError !== "" ? Account.devicesError
          : block.lists.list === "fav" ? T.tr("fav_empty") : T.tr("no_devices")
    }
    Repeater {
      model: block.lists.list === "account" && !Account.loggedIn ? [] : block.lists.rows
      Item {
        id: row
        required property string peer
        required property string name
        required property string subtitle
        required property string presence
        required property bool favorite
        readonly property string sub: subtitle
        width: parent.width
        height: sub.indexOf("\n") >= 0 ? 68 : 52
        MouseArea { anchors.fill: parent; onClicked: block.lists.open(row.peer, row.name) }
        Dot {
          objectName: "dot-" + row.peer
          x: 4
          anchors.verticalCenter: parent.verticalCenter
          presence: row.presence
        }
        Column {
          x: 24
          width: parent.width - 24 - buttons.width
          anchors.verticalCenter: parent.verticalCenter
          Text {
            textFormat: Text.PlainText
            objectName: "device-title-" + row.peer
            width: parent.width
            elide: Text.ElideRight
            color: AppTheme.onSurface
            font.family: AppTheme.fonts[0]
            text: block.lists.title(row.peer, row.name)
          }
          Text {
            textFormat: Text.PlainText
            objectName: "device-sub-" + row.peer
            width: parent.width
            elide: Text.ElideRight
            color: AppTheme.onSurfaceVariant
            font.family: AppTheme.fonts[0]
            font.pixelSize: 12
            text: row.sub
          }
        }
        Row {
          id: buttons
          anchors.right: parent.right
          anchors.verticalCenter: parent.verticalCenter
          ToolButton {
            objectName: "star-" + row.peer
            readonly property bool on: row.favorite
            text: on ? "★" : "☆"
            palette.buttonText: on ? "#FFB300" : AppTheme.onSurface
            ToolTip.text: on ? T.tr("fav_remove") : T.tr("fav_add")
            ToolTip.visible: hovered
            onClicked: block.lists.star(row.peer, row.name)
          }
          ToolButton {
            objectName: "call-" + row.peer
            visible: Viewer.supported
            text: "☎"
            ToolTip.text: T.tr("call_start")
            ToolTip.visible: hovered
            onClicked: CallPages.start(row.peer)
          }
          ToolButton {
            objectName: "more-" + row.peer
            text: "⋮"
            ToolTip.text: T.tr("more")
            ToolTip.visible: hovered
            onClicked: menu.open()
            Menu {
              id: menu
              readonly property var macs: block.lists.macsOf(row.peer)
              PlainMenuItem {
                objectName: "wake-" + row.peer
                visible: menu.macs.length > 0
                height: visible ? implicitHeight : 0
                text: T.tr("wol") + "\n" + menu.macs.join("  ")
                onTriggered: block.lists.wake(row.peer, row.name)
              }
              PlainMenuItem {
                objectName: "link-" + row.peer
                text: T.tr("link_copy") + "\n" + block.lists.linkOf(row.peer)
                onTriggered: block.lists.copyLink(row.peer)
              }
              PlainMenuItem {
                objectName: "shortcut-" + row.peer
                text: T.tr("shortcut")
                onTriggered: block.lists.shortcut(row.peer, row.name)
              }
            }
          }
          ToolButton {
            text: block.lists.list === "recent" ? "✕" : "›"
            ToolTip.text: T.tr("remove")
            ToolTip.visible: hovered && block.lists.list === "recent"
            onClicked: block.lists.list === "recent" ? block.lists.removeRecent(row.peer)
                                                     : block.lists.open(row.peer, row.name)
          }
        }
      }
    }
  }
}
