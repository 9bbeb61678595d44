// Deep links: the authority and path rules of the link forms, and the percent encodings.
#include "app/core/link_text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolva::ui {

namespace {

bool isAsciiAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" becomes a blank in query parts. None for a broken escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The code point starting at s[i] and its length in bytes; invalid bytes count as one unit.
std::pair<std::uint32_t, std::size_t> codePointAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

// White space as Unicode counts it (and the byte-order mark, which trimming also drops).
bool isWhite(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

std::string_view trimWhite(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, n] = codePointAt(s, begin);
    if (!isWhite(cp)) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto [cp, n] = codePointAt(s, i);
    i += n;
    if (!isWhite(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string removeWhite(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = codePointAt(s, i);
    if (!isWhite(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool isSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct UriParts {
  std::string authority;  // host lower-cased, with its port
  std::string path;
  std::string query;
};

// RFC 3986's split into scheme, authority, path and query; none where the text is no URI: no
// scheme, or an authority whose port is not a number or whose bracketed address is broken.
std::optional<UriParts> splitUri(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !isSchemeText(text.substr(0, colon))) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  UriParts parts;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
      host = host.substr(at + 1);
    }
    std::string_view port;
    if (host.starts_with("[")) {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view after = host.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
      if (!after.empty()) port = after.substr(1);
    } else if (const std::size_t c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
    }
    if (!port.empty() && !allDigits(port)) return std::nullopt;
    // Host names are case-insensitive; the authority is compared in lower case.
    parts.authority = lower(authority);
  }
  parts.path = std::string(rest);
  return parts;
}

constexpr std::array<std::pair<std::string_view, int>, 5> kTabAuthorities{{
    {"connect", 0},
    {"play", 0},
    {"terminal", 1},
    {"file-transfer", 2},
    {"port-forward", 3},
}};

bool targetChar(char c) {
  return isAsciiAlnum(c) || c == '.' || c == ':' || c == '[' || c == ']' || c == '%' || c == '-';
}

std::string percentEncode(std::string_view text, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = isAsciiAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '*' ||
                      (!query && (ch == '!' || ch == '~' || ch == '\'' || ch == '(' || ch == ')'));
    if (keep) {
      out.push_back(ch);
    } else if (query && ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool isHostTarget(std::string_view t) {
  std::string_view host = t;
  if (const std::size_t c = t.find(':'); c != std::string_view::npos) {
    if (!allDigits(t.substr(c + 1))) return false;
    host = t.substr(0, c);
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
    return isAsciiAlnum(ch) || ch == '.' || ch == '-';
  });
}

bool isBracketTarget(std::string_view t) {
  if (!t.starts_with("[")) return false;
  const std::size_t close = t.find(']');
  if (close == std::string_view::npos || close == 1) return false;
  const std::string_view inside = t.substr(1, close - 1);
  const bool hexish = std::all_of(inside.begin(), inside.end(), [](char ch) {
    return std::isxdigit(static_cast<unsigned char>(ch)) || ch == ':' || ch == '.' || ch == '%';
  });
  const std::string_view after = t.substr(close + 1);
  return hexish && (after.empty() || (after[0] == ':' && allDigits(after.substr(1))));
}

}  // namespace

bool isLinkText(std::string_view text) { return lower(text.substr(0, 6)) == "tolva:"; }

bool isPeerTarget(std::string_view t) {
  constexpr std::size_t kMaxIdDigits = 20;
  constexpr std::size_t kFingerprintDigits = 64;
  constexpr std::size_t kMaxHost = 253;
  if (allDigits(t)) return t.size() <= kMaxIdDigits;
  if (t.starts_with("fp:")) {
    const std::string_view fp = t.substr(3);
    return fp.size() == kFingerprintDigits && std::all_of(fp.begin(), fp.end(), [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
  }
  const auto isPort = [](std::string_view p) {
    if (p.starts_with('+')) p.remove_prefix(1);
    if (!allDigits(p)) return false;
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    return p.size() <= 5 && std::stoul(std::string(p)) <= 65535;
  };
  const auto isAddress = [](std::string_view a, int family) {
    if (a.empty() || a.size() >= INET6_ADDRSTRLEN || a.find('\0') != std::string_view::npos) {
      return false;
    }
    unsigned char out[sizeof(in6_addr)];
    return inet_pton(family, std::string(a).c_str(), out) == 1;
  };
  if (isAddress(t, AF_INET) || isAddress(t, AF_INET6)) return true;
  if (t.starts_with('[')) {
    const std::size_t close = t.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inside = t.substr(1, close - 1);
    const std::string_view after = t.substr(close + 1);
    const std::size_t zone = inside.find('%');
    // A zone names a link of this machine: only with a port, as the daemon reads it.
    if (zone != std::string_view::npos) {
      const std::string_view name = inside.substr(zone + 1);
      if (after.empty() || name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return isAsciiAlnum(c) || c == '.' || c == '-' || c == '_';
          })) {
        return false;
      }
      inside = inside.substr(0, zone);
    }
    if (!isAddress(inside, AF_INET6)) return false;
    return after.empty() || (after.starts_with(':') && isPort(after.substr(1)));
  }
  const std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = t.substr(0, colon);
  return host.size() <= kMaxHost && isPort(t.substr(colon + 1)) &&
         std::all_of(host.begin(), host.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; });
}

std::optional<LinkTarget> parseLinkText(std::string_view text) {
  if (!isLinkText(text)) return std::nullopt;
  std::optional<UriParts> uri = splitUri(trimWhite(text));
  if (!uri) return std::nullopt;

  std::optional<std::string> password;
  std::string_view query = uri->query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::optional<std::string> name = percentDecode(pair.substr(0, eq), true);
    std::optional<std::string> value = percentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    // The last parameter of a name wins.
    if (lower(*name) == "password") password = value->empty() ? std::nullopt : value;
  }

  std::string_view path = uri->path;
  while (path.starts_with("/")) path.remove_prefix(1);
  while (path.ends_with("/")) path.remove_suffix(1);
  const std::string& authority = uri->authority;
  if (authority.empty() && path.empty()) return LinkTarget{};

  std::string_view raw;
  std::optional<int> tab;
  if (authority == "connection" && path.starts_with("new/")) {
    raw = path.substr(4);
  } else if (auto it = std::find_if(kTabAuthorities.begin(), kTabAuthorities.end(),
                                    [&](const auto& a) { return a.first == authority; });
             it != kTabAuthorities.end()) {
    tab = it->second;
    raw = path;
  } else {
    raw = authority;
  }
  std::optional<std::string> decoded = percentDecode(raw, false);
  if (!decoded) return std::nullopt;
  std::string target = removeWhite(*decoded);
  if (target.empty() || !std::all_of(target.begin(), target.end(), targetChar)) return std::nullopt;
  return LinkTarget{std::move(target), std::move(password), tab};
}

std::string encodeComponent(std::string_view text) { return percentEncode(text, false); }
std::string encodeQueryComponent(std::string_view text) { return percentEncode(text, true); }

std::string linkOfTarget(std::string_view target, std::string_view password) {
  const std::string query =
      password.empty() ? std::string() : "?password=" + encodeQueryComponent(password);
  // A host named like one of the fixed authorities would open that tab with no target.
  const bool tabName = std::any_of(kTabAuthorities.begin(), kTabAuthorities.end(),
                                   [&](const auto& a) { return a.first == lower(target); });
  if ((isHostTarget(target) && !tabName) || isBracketTarget(target)) {
    return "tolva://" + std::string(target) + query;
  }
  return "tolva://connect/" + encodeComponent(target) + query;
}

}  // namespace tolva::ui
