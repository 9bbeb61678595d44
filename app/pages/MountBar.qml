// The peer's mounts under the files tab's toolbar: where each is mounted, Open and Unmount.
import QtQuick
import QtQuick.Controls.Basic
import Tolva

Column {
  id: bar
  property var ctl: null
  readonly property var rows: ctl ? ctl.mounts : []
  Repeater {
    model: bar.rows
    Item {
      id: mrow
      required property var modelData
      objectName: "mount-row-" + modelData.local
      width: bar.width
      height: 48
      Text {
        textFormat: Text.PlainText
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        text: "⇲"
        color: AppTheme.primary
      }
      Column {
        x: 40
        width: parent.width - 40 - buttons.width - 16
        anchors.verticalCenter: parent.verticalCenter
        TextEdit {
          textFormat: TextEdit.PlainText
          objectName: "mount-on"
          width: parent.width
          readOnly: true
          selectByMouse: true
          text: T.tr("mount_on", {path: mrow.modelData.local})
          color: AppTheme.onSurface
          font.family: AppTheme.fonts[0]
        }
        Text {
          textFormat: Text.PlainText
          width: parent.width
          elide: Text.ElideMiddle
          text: T.tr("mount_of", {path: mrow.modelData.path})
                + (mrow.modelData.readonly ? "（" + T.tr("mount_readonly") + "）" : "")
          color: AppTheme.onSurfaceVariant
          font.family: AppTheme.fonts[0]
          font.pixelSize: 12
        }
      }
      Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        TextButton {
          objectName: "mount-open"
          text: T.tr("mount_open")
          onClicked: bar.ctl.open(mrow.modelData.local)
        }
        TextButton {
          objectName: "mount-umount"
          text: T.tr("mount_umount")
          onClicked: bar.ctl.umount(mrow.modelData.local)
        }
      }
    }
  }
}
