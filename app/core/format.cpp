// Display forms.
#include "app/core/format.hpp"

#include <algorithm>

namespace tolva::ui {

QString fmtId(const QString& id) {
  const bool digits = !id.isEmpty() && std::all_of(id.begin(), id.end(),
                                                   [](QChar c) { return c >= '0' && c <= '9'; });
  if (digits) {
    QString out;
    for (qsizetype i = 0; i < id.size(); ++i) {
      if (i > 0 && (id.size() - i) % 3 == 0) out += ' ';
      out += id[i];
    }
    return out;
  }
  if (id.startsWith(QStringLiteral("fp:")) && id.size() > 11) return id.left(11) + QChar(0x2026);
  return id;
}

}  // namespace tolva::ui
