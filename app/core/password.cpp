// Password normalisation and checks.
#include "app/core/password.hpp"

#include "app/core/l10n/l10n.hpp"

namespace tolva::ui {

QString normPassword(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    if (u >= 0xFF01 && u <= 0xFF5E) {
      c = QChar(static_cast<char16_t>(u - 0xFEE0));
    } else if (u == 0x3000) {
      c = QChar(u' ');
    }
  }
  return out;
}

std::optional<QString> passwordProblem(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() > 0x7E) return tr("pw_not_ascii");
  }
  return std::nullopt;
}

QString pwWhy(const QString& why) {
  if (why.contains(QStringLiteral("密码不对"))) return why + ' ' + tr("pw_wrong_hint");
  return why;
}

}  // namespace tolva::ui
