// The Remote Desktop client started through a local forward: its command, its launch and a free
// loopback port for the forward.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace tolva::ui {

struct RdpCommand {
  QString exe;
  QStringList args;
  bool detached = true;
  // The program and its arguments joined by single spaces, an argument with white space, "%" or
  // "&" in double quotation marks: the text shown to the user, never run through a shell.
  QString line() const;
};

// xfreerdp with the one argument "/v:127.0.0.1:<port>".
RdpCommand rdpCommand(int port);
// Starts the client detached without waiting for it: none, or why it did not start.
std::optional<QString> launchRdp(const RdpCommand& command);
// A TCP port on 127.0.0.1 that the system had free a moment ago; 0 when none could be had.
int freeLocalPort();

}  // namespace tolva::ui
