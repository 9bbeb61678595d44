// The account's card: the signed-in address with its sign-out, or the way to sign in.
import QtQuick
import Tolva

Section {
  id: section
  signal loginAsked()
  title: T.tr("account")
  Item {
    width: parent.width
    height: 52
    Text {
      textFormat: Text.PlainText
      objectName: Account.loggedIn ? "account-row" : "account-login-row"
      anchors.verticalCenter: parent.verticalCenter
      width: parent.width - 120
      elide: Text.ElideRight
      color: AppTheme.onSurface
      font.family: AppTheme.fonts[0]
      text: Account.loggedIn ? "☻  " + Account.email : "☺  " + T.tr("account_login") + "\n" + T.tr("account_login_hint")
    }
    MouseArea { anchors.fill: parent; enabled: !Account.loggedIn; onClicked: section.loginAsked() }
    TextButton {
      objectName: "account-logout"
      visible: Account.loggedIn
      anchors.right: parent.right
      anchors.verticalCenter: parent.verticalCenter
      text: "⇥ " + T.tr("account_logout")
      onClicked: Account.logoutQml()
    }
  }
}
