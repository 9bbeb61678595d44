// The community row of the settings page: opens the public forum, or copies its address when the
// browser cannot be started.
import QtQuick
import Tolva

ListRow {
  objectName: "open-community"
  icon: "☏"
  title: T.tr("community")
  subtitle: T.tr("community_desc")
  trailing: "↗"
  onClicked: Outward.openCommunity()
}
