// The user-interface tools as the core and the shell reach them (terminal, forwards, VPN,
// clipboard, calls; the file copies are core/files). This build has none of these: each answers
// a clear refusal or does nothing, and the call limits read the ui map as the calls will.
#pragma once

#include <stdexcept>

#include <QString>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

// The refusal of every tool this build lacks.
inline constexpr const char* kNotInBuild = "not in this build";

class ToolMissing : public std::runtime_error {
 public:
  ToolMissing() : std::runtime_error(kNotInBuild) {}
};

// The standing clipboard sync: not in this build, so its hooks do nothing.
struct ClipSync {
  static void autoStart(const QString& peer);
  static void restore();
  static void kick();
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
