// JSON values meeting Qt: texts both ways, the reading of members that may be missing or of
// another type, and QVariant forms for QML.
#pragma once

#include <string_view>

#include <QString>
#include <QVariant>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

inline Json js(const QString& text) { return Json(text.toStdString()); }
inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The member key of an object, or null when v is no object or lacks it.
const Json& member(const Json& v, std::string_view key);
bool has(const Json& v, std::string_view key);
// A member that is a text, else the fallback.
QString textAt(const Json& v, std::string_view key, const QString& fallback = QString());
// A value taken as text: a text as it is, anything else as its JSON (null as empty).
QString asText(const Json& v);
bool isTrue(const Json& v, std::string_view key);

QVariant toVariant(const Json& v);
Json fromVariant(const QVariant& v);

}  // namespace tolva::ui
