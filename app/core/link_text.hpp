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

// Uri-component and query-component encoding as links carry them.
std::string encodeComponent(std::string_view text);
std::string encodeQueryComponent(std::string_view text);

}  // namespace tolva::ui
