// The user-interface tools as the core and the shell reach them (terminal, forwards, VPN; the
// file copies are core/files, the clipboard core/clip_sync, the calls core/call). Those this
// build lacks answer a clear refusal or do nothing.
#pragma once

#include <stdexcept>

#include <QString>

#include "app/core/call.hpp"
#include "app/core/clip_sync.hpp"
#include "app/core/wire_text.hpp"

namespace tolva::ui {

// The refusal of every tool this build lacks.
inline constexpr const char* kNotInBuild = "not in this build";

class ToolMissing : public std::runtime_error {
 public:
  ToolMissing() : std::runtime_error(kNotInBuild) {}
};

}  // namespace tolva::ui
