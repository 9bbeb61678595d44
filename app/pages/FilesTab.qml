// The files tab: one peer's folder, the copies started here and the Recent menu, over
// FilesTabState.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import Tolva

Item {
  id: tab
  property string peer
  property string path: "~"
  property string name
  property bool mountable: false
  readonly property alias st: st

  FilesTabState {
    id: st
    peer: tab.peer
    startPath: tab.path
    mountable: tab.mountable
    onFilesAsked: filesDialog.open()
  }
  Component.onCompleted: Qt.callLater(st.start)

  FileDialog {
    id: filesDialog
    fileMode: FileDialog.OpenFiles
    onAccepted: st.uploadUrls(selectedFiles)
  }

  Column {
    id: head
    width: parent.width
    spacing: 4
    Row {
      x: 8
      spacing: 2
      height: 44
      ActionButton {
        objectName: "files-up"; text: "↑"; tip: T.tr("up")
        enabled: st.hasParent && !st.loading
        onClicked: st.up()
      }
      ActionButton {
        objectName: "files-home"; text: "⌂"; tip: T.tr("home_dir")
        enabled: !st.loading
        onClicked: st.home()
      }
      TextField {
        id: pathField
        objectName: "remote-path"
        width: Math.max(120, tab.width - 8 - 44 * 6 - (mountBtn.visible ? mountBtn.width : 0) - hiddenChip.width - 24)
        anchors.verticalCenter: parent.verticalCenter
        font.family: AppTheme.fonts[0]
        leftPadding: 26
        text: st.pathText
        onTextEdited: st.pathText = text
        onAccepted: st.submitPath()
        Text { textFormat: Text.PlainText; x: 6; anchors.verticalCenter: parent.verticalCenter; text: "▤"; color: AppTheme.onSurfaceVariant }
      }
      TextButton {
        id: mountBtn
        objectName: "mount-btn"
        visible: tab.mountable
        text: "⇲ " + T.tr("mount_btn")
        enabled: !st.loading && st.error === ""
        onClicked: mountDialog.openFor(st.path)
      }
      ActionButton {
        objectName: "files-refresh"; text: "⟳"; tip: T.tr("refresh")
        enabled: !st.loading
        onClicked: st.refresh()
      }
      ActionButton {
        objectName: "files-recent"; text: "↺"; tip: T.tr("files_recent")
        onClicked: recentMenu.popup()
      }
      ActionButton {
        objectName: "files-sort"
        text: st.sortTime ? "◷" : "A–Z"
        font.pixelSize: st.sortTime ? 18 : 12
        tip: T.tr(st.sortTime ? "files_sort_time" : "files_sort_name")
        onClicked: st.toggleSort()
      }
      Button {
        id: hiddenChip
        objectName: "files-hidden"
        anchors.verticalCenter: parent.verticalCenter
        checkable: true
        checked: st.showHidden
        onToggled: st.showHidden = checked
        text: (checked ? "✓ " : "") + T.tr("hidden")
        font.family: AppTheme.fonts[0]
      }
    }
    Row {
      x: 8
      spacing: 8
      height: 44
      FilledButton {
        objectName: "files-upload"
        text: T.tr("upload")
        enabled: !st.loading
        onClicked: st.pickFiles()
      }
      FilledButton {
        objectName: "files-upload-dir"
        outlined: true
        text: T.tr("upload_dir")
        enabled: !st.loading
        onClicked: st.uploadFolder()
      }
      Text {
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        text: T.tr("download_to") + "："
        color: AppTheme.onSurface
        font.family: AppTheme.fonts[0]
      }
      TextField {
        objectName: "download-dir"
        width: Math.max(120, tab.width - 460)
        anchors.verticalCenter: parent.verticalCenter
        font.family: AppTheme.fonts[0]
        text: st.downloadDir
        onTextEdited: st.downloadDir = text
      }
      TextButton {
        objectName: "files-choose"
        text: T.tr("choose")
        onClicked: st.chooseDl()
      }
    }
    MountBar { visible: tab.mountable; width: parent.width; ctl: st.mounts }
    Item {
      width: parent.width
      height: 3
      ProgressBar {
        objectName: "files-loading"
        anchors.fill: parent
        visible: st.loading
        indeterminate: true
      }
      Rectangle {
        visible: !st.loading
        width: parent.width; height: 1
        color: AppTheme.surfaceContainerHigh
      }
    }
  }

  Item {
    id: body
    y: head.height + 4
    width: parent.width
    height: parent.height - y - panel.height
    ErrorText {
      objectName: "files-error"
      visible: st.error !== ""
      anchors.centerIn: parent
      width: parent.width - 32
      horizontalAlignment: Text.AlignHCenter
      text: st.error
    }
    Text {
      textFormat: Text.PlainText
      objectName: "files-empty"
      visible: st.error === "" && !st.loading && st.shown.count === 0
      anchors.centerIn: parent
      text: T.tr("empty_dir")
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
    }
    // Names that are not UTF-8 are left out of the list (no copy can name them), and named here.
    Text {
      id: notListed
      objectName: "files-not-listed"
      visible: st.error === "" && st.notListed !== ""
      width: parent.width - 32
      x: 16
      textFormat: Text.PlainText
      wrapMode: Text.Wrap
      text: Fmt.shown(st.notListed)
      color: AppTheme.onSurfaceVariant
      font.family: AppTheme.fonts[0]
      font.pixelSize: 12
    }
    ListView {
      objectName: "files-list"
      visible: st.error === ""
      anchors.fill: parent
      anchors.topMargin: notListed.visible ? notListed.implicitHeight + 6 : 0
      clip: true
      model: st.shown
      delegate: ItemDelegate {
        id: row
        required property string name
        required property string kind
        required property real size
        required property real mtime
        required property bool link
        required property int index
        objectName: "entry-" + name
        width: ListView.view.width
        height: 52
        readonly property bool folder: kind === "dir"
        onClicked: if (folder) st.load(st.join(st.path, row.name))
        Row {
          x: 16
          spacing: 12
          anchors.verticalCenter: parent.verticalCenter
          Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: row.folder ? (row.link ? "⇢▤" : "▤") : (row.link ? "⇢" : "▢")
            font.pixelSize: 18
            color: AppTheme.onSurfaceVariant
          }
          Column {
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 120
            Text {
              textFormat: Text.PlainText
              width: parent.width
              objectName: "entry-name-" + row.index
              text: Fmt.shown(row.name)
              elide: Text.ElideMiddle
              color: AppTheme.onSurface
              font.family: AppTheme.fonts[0]
              font.pixelSize: 14
            }
            Text {
              textFormat: Text.PlainText
              text: (row.folder ? "" : Fmt.bytes(row.size) + "   ") + Fmt.time(row.mtime)
              color: AppTheme.onSurfaceVariant
              font.family: AppTheme.fonts[0]
              font.pixelSize: 12
            }
          }
        }
        ActionButton {
          objectName: "download-" + row.name
          anchors.right: parent.right
          anchors.rightMargin: 8
          anchors.verticalCenter: parent.verticalCenter
          text: "⤓"; tip: T.tr("download")
          // Waits while this entry's download runs: a double-click starts one copy.
          enabled: st.busy.indexOf(st.join(st.path, row.name)) < 0
          onClicked: st.download(row.name)
        }
      }
    }
  }

  // The newest copies, at most six.
  Rectangle {
    id: panel
    objectName: "files-jobs"
    anchors.bottom: parent.bottom
    width: parent.width
    visible: st.jobs.count > 0
    height: visible ? Math.min(180, jobsList.contentHeight + 2) : 0
    color: AppTheme.surfaceContainer
    Flickable {
      id: jobsList
      anchors.fill: parent
      clip: true
      contentHeight: jobsColumn.height
      Column {
        id: jobsColumn
        width: jobsList.width
        Repeater {
          model: st.jobs
          delegate: Item {
            id: jrow
            required property QtObject job
            required property string status
            required property int index
            objectName: "job-" + index
            width: jobsColumn.width
            height: 56
            Text {
              textFormat: Text.PlainText
              x: 12
              anchors.verticalCenter: parent.verticalCenter
              text: jrow.job.upload ? "⤒" : "⤓"
              font.pixelSize: 18
              color: jrow.job.failed ? AppTheme.error : (jrow.job.done ? "#2e7d32" : AppTheme.primary)
            }
            Column {
              x: 40
              width: parent.width - 40 - 100
              anchors.verticalCenter: parent.verticalCenter
              spacing: 2
              Text {
                textFormat: Text.PlainText
                width: parent.width
                text: Fmt.shown(jrow.job.name)
                elide: Text.ElideMiddle
                color: AppTheme.onSurface
                font.family: AppTheme.fonts[0]
              }
              ProgressBar {
                width: parent.width
                visible: !jrow.job.done
                indeterminate: jrow.job.total < 1
                from: 0
                to: Math.max(1, jrow.job.total)
                value: jrow.job.bytes
              }
              Text {
                textFormat: Text.PlainText
                objectName: "job-status-" + jrow.index
                width: parent.width
                elide: Text.ElideRight
                text: jrow.status
                color: jrow.job.failed ? AppTheme.error : AppTheme.onSurfaceVariant
                font.family: AppTheme.fonts[0]
                font.pixelSize: 12
              }
            }
            TextButton {
              objectName: "job-button-" + jrow.index
              anchors.right: parent.right
              anchors.rightMargin: 8
              anchors.verticalCenter: parent.verticalCenter
              text: jrow.job.done ? T.tr("close") : T.tr("desktop_stop")
              onClicked: jrow.job.done ? st.closeJob(jrow.job) : jrow.job.cancel()
            }
          }
        }
      }
    }
  }
  Menu {
    id: recentMenu
    objectName: "files-recent-menu"
    width: Math.min(460, Math.max(320, tab.width / 2))
    MenuSeparator { contentItem: Text { textFormat: Text.PlainText; text: T.tr("recent_dirs"); font.bold: true; color: AppTheme.onSurface } }
    Repeater {
      model: st.recentDirs.length === 0 ? [""] : st.recentDirs
      PlainMenuItem {
        required property var modelData
        required property int index
        objectName: st.recentDirs.length === 0 ? "" : "recent-dir-" + index
        enabled: st.recentDirs.length > 0
        text: st.recentDirs.length === 0 ? T.tr("recent_none")
              : "▤ " + st.lastSegment(modelData) + "\n" + st.shorten(modelData)
        ToolTip.visible: hovered && st.recentDirs.length > 0
        ToolTip.text: modelData
        onTriggered: st.recentDir(index)
      }
    }
    MenuSeparator {}
    MenuSeparator { contentItem: Text { textFormat: Text.PlainText; text: T.tr("recent_files"); font.bold: true; color: AppTheme.onSurface } }
    Repeater {
      model: st.recentFiles.length === 0 ? [null] : st.recentFiles
      PlainMenuItem {
        required property var modelData
        required property int index
        objectName: st.recentFiles.length === 0 ? "" : "recent-file-" + index
        enabled: st.recentFiles.length > 0
        text: !modelData ? T.tr("recent_none")
              : (modelData.up ? "⤒ " : "⤓ ") + modelData.name + "  ↻\n"
                + T.tr(modelData.up ? "recent_up" : "recent_down", {dir: st.shorten(modelData.dst)})
        ToolTip.visible: hovered && !!modelData
        ToolTip.text: modelData ? T.tr("recent_again") + "：" + modelData.src + " → " + modelData.dst : ""
        onTriggered: st.again(index)
      }
    }
  }
  MountDialog { id: mountDialog; ctl: st.mounts }
}
