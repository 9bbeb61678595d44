// The program's deep links, without Qt: building one for a peer and taking one apart. Links
// arrive from the command line, the window program and the daemon, so parsing is outside input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolva::ui {

struct LinkTarget {
  std::string target;                   // a device ID or address; empty for a bare link
  std::optional<std::string> password;  // never empty when present
  std::optional<int> tab;               // 0 desktop, 1 terminal, 2 files, 3 forward
};

// The text, lower-cased, begins with "tolva:".
bool isLinkText(std::string_view text);
// None for a text that is not a link of ours, or names nothing usable.
std::optional<LinkTarget> parseLinkText(std::string_view text);
std::string linkOfTarget(std::string_view target, std::string_view password = {});

// Whether a text names a peer the way the daemon reads one: a device ID (at most 20 digits),
// "fp:" and a 64-digit fingerprint, an IP address with or without a port (IPv6 in brackets with
// a port, its zone after "%"), or a host name with a port. Anything else the daemon would look
// up as an ID that no device has.
bool isPeerTarget(std::string_view text);

// Uri-component and query-component encoding as links carry them.
std::string encodeComponent(std::string_view text);
std::string encodeQueryComponent(std::string_view text);

}  // namespace tolva::ui
