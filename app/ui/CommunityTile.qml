// The community row of the settings page: opens the public forum, or copies its address when the
// browser cannot be started.
import QtQuick
import Tolva

ListRow {
  // The settings page's state, which opens the address.
  required property var st
  objectName: "open-community"
  icon: "☏"
  title: T.tr("community")
  subtitle: T.tr("community_desc")
  trailing: "↗"
  onClicked: st.openCommunity()
}
