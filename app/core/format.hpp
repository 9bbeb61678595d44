// The display forms shared by every page.
#pragma once

#include <QString>

namespace tolva::ui {

// An all-digit ID grouped in threes from the right; an "fp:" ID over 11 characters cut to 11
// and "…"; anything else unchanged.
QString fmtId(const QString& id);

}  // namespace tolva::ui
