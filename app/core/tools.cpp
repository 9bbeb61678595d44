// The tools' refusals.
#include "app/core/tools.hpp"

namespace tolva::ui {}  // namespace tolva::ui
