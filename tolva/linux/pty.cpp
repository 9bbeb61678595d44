// The portable rules of remote-terminal pseudo-terminals: size clamp and terminal type.
#include "tolva/linux/pty.hpp"

namespace tolva {

std::uint16_t pty_clamp(std::uint16_t n) {
  if (n == 0) return 1;
  if (n >= 32767) return 32767;
  return n;
}

std::string pty_term(std::string_view requested) {
  // Only a plain name: the value lands in the shell's environment and terminfo look-ups.
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '+';
  };
  if (requested.empty() || requested.size() > 64) return "xterm-256color";
  for (char c : requested) {
    if (!plain(c)) return "xterm-256color";
  }
  return std::string(requested);
}

}  // namespace tolva
