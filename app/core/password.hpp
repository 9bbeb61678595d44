// The rules for every password the user types: full-width forms made plain, text outside
// printable ASCII refused, and a hint added to a wrong-password refusal.
#pragma once

#include <optional>

#include <QString>

namespace tolva::ui {

// Full-width "!" to "~" become their ASCII forms, the ideographic space a plain one.
QString normPassword(const QString& text);
// pw_not_ascii when any character is outside U+0020..U+007E; none otherwise.
std::optional<QString> passwordProblem(const QString& text);
// A refusal that holds "密码不对" gets pw_wrong_hint appended after a blank.
QString pwWhy(const QString& why);

}  // namespace tolva::ui
