// The update banner's card: the announced version, its notes, Later and Download.
import QtQuick
import Tolva

Rectangle {
  id: card
  objectName: "update-banner"
  UpdateBanner { id: banner }
  visible: banner.shown
  height: visible ? content.height + 24 : 0
  radius: 12
  color: AppTheme.primaryContainer
  Column {
    id: content
    x: 16; y: 12
    width: parent.width - 32
    spacing: 6
    Text {
      textFormat: Text.PlainText
      width: parent.width
      wrapMode: Text.Wrap
      font.family: AppTheme.fonts[0]
      font.weight: Font.DemiBold
      color: AppTheme.onSurface
      text: "⟳ " + banner.title
    }
    Text {
      textFormat: Text.PlainText
      visible: banner.notes !== ""
      width: parent.width
      wrapMode: Text.Wrap
      font.family: AppTheme.fonts[0]
      color: AppTheme.onSurface
      text: banner.notes
    }
    Text {
      textFormat: Text.PlainText
      visible: banner.resign
      width: parent.width
      wrapMode: Text.Wrap
      font.family: AppTheme.fonts[0]
      color: AppTheme.onSurface
      text: T.tr("update_resign")
    }
    Row {
      anchors.right: parent.right
      spacing: 8
      TextButton { objectName: "update-later"; text: T.tr("update_later"); onClicked: banner.later() }
      FilledButton { objectName: "update-get"; text: "⤓ " + T.tr("update_get"); onClicked: banner.get() }
    }
  }
}
