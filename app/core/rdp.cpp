// The Remote Desktop command, its launch through the detached launcher and the free port.
#include "app/core/rdp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "app/core/host.hpp"

namespace tolva::ui {

QString RdpCommand::line() const {
  QString out = exe;
  for (const QString& a : args) {
    const bool quote = a.contains('%') || a.contains('&') ||
                       std::any_of(a.begin(), a.end(), [](QChar c) { return c.isSpace(); });
    out += ' ';
    out += quote ? '"' + a + '"' : a;
  }
  return out;
}

RdpCommand rdpCommand(int port) {
  return {QStringLiteral("xfreerdp"), {QStringLiteral("/v:127.0.0.1:%1").arg(port)}, true};
}

std::optional<QString> launchRdp(const RdpCommand& command) {
  return Host::launch(command.exe, command.args);
}

int freeLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tolva::ui
