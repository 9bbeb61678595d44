// The user-interface tools as the core and the shell reach them (terminal, forwards, VPN, calls;
// the file copies are core/files, the clipboard core/clip_sync). Those this build lacks answer a
// clear refusal or do nothing, and the call limits read the ui map as the calls will.
#pragma once

#include <stdexcept>

#include <QString>

#include "app/core/clip_sync.hpp"
#include "app/core/wire_text.hpp"

namespace tolva::ui {

// The refusal of every tool this build lacks.
inline constexpr const char* kNotInBuild = "not in this build";

class ToolMissing : public std::runtime_error {
 public:
  ToolMissing() : std::runtime_error(kNotInBuild) {}
};

struct Call {
  // meet_mesh_max as an integer, 3 when missing, clamped to 2..16.
  static int meshMax(const Json& ui);
  // meet_relay when it is text (empty: no relay), else the built-in default (none).
  static QString relayDefault(const Json& ui);
};

// A video call with the peer: not in this build; shows call_unsupported.
void startCall(const QString& peer);

}  // namespace tolva::ui
