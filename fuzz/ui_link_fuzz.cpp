// Fuzzes the desktop application's deep links (command line, window program, other local
// programs): parsing never crashes, a parsed target holds only the characters a target may hold,
// and the link built for it names it again; a text taken as a peer is short and has no space.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/link_text.hpp"
#include "fuzz/fuzz_input.hpp"

using vq::fuzz::check;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (tolva::ui::isPeerTarget(text)) {
    check(text.size() <= 300);
    check(std::none_of(text.begin(), text.end(), [](char c) {
      return std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '\0';
    }));
  }
  const std::optional<tolva::ui::LinkTarget> link = tolva::ui::parseLinkText(text);
  if (!link) return 0;
  check(tolva::ui::isLinkText(text));
  check(!link->password || !link->password->empty());
  check(!link->tab || (*link->tab >= 0 && *link->tab <= 3));
  if (link->target.empty()) return 0;
  check(std::all_of(link->target.begin(), link->target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '[' ||
           c == ']' || c == '%' || c == '-';
  }));
  // Built again (a zone's "%" is written as it is, so such targets do not come back whole; host
  // names come back in lower case).
  if (link->target.find('%') != std::string::npos) return 0;
  const std::string again = tolva::ui::linkOfTarget(link->target, link->password.value_or(""));
  const std::optional<tolva::ui::LinkTarget> back = tolva::ui::parseLinkText(again);
  check(back && lower(back->target) == lower(link->target));
  check(back->password == link->password);
  return 0;
}
