// The VPN tab of a session page: the extra networks and the exit choice, the switch with its
// lock, and the daemon's last answer.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Flickable {
  id: tab
  property string peer
  objectName: "vpn-tab-" + peer
  clip: true
  contentWidth: width
  contentHeight: column.height + 32
  boundsBehavior: Flickable.StopAtBounds
  ScrollBar.vertical: ScrollBar {}

  VpnTabState { id: st; peer: tab.peer }
  readonly property bool editable: !st.up && !st.busy

  Column {
    id: column
    x: 16; y: 16
    width: tab.width - 32
    spacing: 16

    Section {
      width: parent.width
      title: T.tr("vpn")
      Column {
        width: parent.width
        spacing: 12
        Text {
          textFormat: Text.PlainText
          width: parent.width
          text: T.tr("vpn_title")
          wrapMode: Text.Wrap
          color: AppTheme.onSurface
          font.family: AppTheme.fonts[0]
        }
        Column {
          width: parent.width
          spacing: 4
          Text {
            textFormat: Text.PlainText
            text: T.tr("vpn_routes")
            color: AppTheme.onSurfaceVariant
            font.family: AppTheme.fonts[0]
            font.pixelSize: 12
          }
          TextField {
            objectName: "vpn-routes"
            width: parent.width
            placeholderText: "192.168.10.0/24"
            enabled: tab.editable
            font.family: AppTheme.fonts[0]
            text: st.routesField
            onTextEdited: st.routesField = text
          }
        }
        Row {
          width: parent.width
          spacing: 8
          CheckBox {
            id: exitBox
            objectName: "vpn-exit"
            anchors.verticalCenter: parent.verticalCenter
            enabled: tab.editable
            checked: st.exit
            onToggled: st.exit = checked
          }
          Column {
            width: parent.width - exitBox.width - 8
            anchors.verticalCenter: parent.verticalCenter
            opacity: tab.editable ? 1 : 0.6
            Text {
              textFormat: Text.PlainText
              width: parent.width
              text: T.tr("vpn_exit")
              wrapMode: Text.Wrap
              color: AppTheme.onSurface
              font.family: AppTheme.fonts[0]
            }
            Text {
              textFormat: Text.PlainText
              width: parent.width
              text: T.tr("vpn_exit_hint")
              wrapMode: Text.Wrap
              color: AppTheme.onSurfaceVariant
              font.family: AppTheme.fonts[0]
              font.pixelSize: 12
            }
          }
        }
        Row {
          width: parent.width
          spacing: 8
          Item {
            width: 32; height: 32
            anchors.verticalCenter: parent.verticalCenter
            BusyIndicator { anchors.fill: parent; visible: st.busy; running: visible }
            // The lock: filled and green while on, outlined and grey while off.
            Item {
              objectName: "vpn-lock"
              visible: !st.busy
              anchors.centerIn: parent
              width: 20; height: 24
              Rectangle {
                x: 4; y: 0; width: 12; height: 14; radius: 6
                color: "transparent"
                border.width: 3
                border.color: st.up ? "#2e7d32" : AppTheme.outline
              }
              Rectangle {
                y: 9; width: 20; height: 15; radius: 3
                color: st.up ? "#2e7d32" : AppTheme.surface
                border.width: 2
                border.color: st.up ? "#2e7d32" : AppTheme.outline
              }
            }
          }
          Text {
            textFormat: Text.PlainText
            objectName: "vpn-state"
            width: parent.width - 32 - vpnSwitch.width - 16
            anchors.verticalCenter: parent.verticalCenter
            text: st.up ? T.tr("vpn_on") : T.tr("vpn_off")
            color: AppTheme.onSurface
            font.family: AppTheme.fonts[0]
          }
          Switch {
            id: vpnSwitch
            objectName: "vpn-switch"
            anchors.verticalCenter: parent.verticalCenter
            checked: st.up
            enabled: !st.busy
            onToggled: {
              const want = checked
              checked = Qt.binding(() => st.up)
              st.toggle(want)
            }
          }
        }
        Text {
          textFormat: Text.PlainText
          objectName: st.status !== "" ? "vpn-status" : ""
          visible: st.status !== ""
          width: parent.width
          text: st.status
          wrapMode: Text.Wrap
          color: st.statusIsError ? AppTheme.error : AppTheme.onSurfaceVariant
          font.family: AppTheme.fonts[0]
        }
      }
    }
  }
}
