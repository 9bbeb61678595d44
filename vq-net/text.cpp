// UTF-8 checks, trimming and quoting.
#include "vq-net/text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace vq {

// Text is walked here one code point at a time: decode_utf8 judges the bytes at an index, and its
// callers move on by the length it reports. That length is set only on success, so on failure each
// caller picks its own step: the checks and the trimming stop, the others go one byte further and
// drop, replace, keep or write out the bad byte. The index must be below the size, because the
// first byte is read before any check. append_utf8 goes the other way, from code point to bytes,
// and debug_quoted works on bytes without decoding.
bool decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    len = 1;
    return true;
  }
  const std::size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return false;
  cp = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return false;
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  len = n;
  return true;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!decode_utf8(s, i, cp, len)) return false;
    i += len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Works on a view, so the result points into the caller's bytes and lives no longer than they do.
// Text that is all white space ends with begin at the size and gives an empty view.
std::string_view trim_white(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!decode_utf8(s, begin, cp, len) || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t len = 0;
    // The length check matters when stray continuation bytes follow a space: for 20 80 the step
    // back lands on 20, which decodes with length 1 and ends before the end, so trimming stops
    // instead of cutting the bad byte along with the space.
    if (!decode_utf8(s, start, cp, len) || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The value's range picks one to four bytes; U+202E, for example, becomes E2 80 AE. Nothing is
// checked here, so the caller must pass a valid code point that is not a surrogate.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (decode_utf8(bytes, i, cp, len)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // One byte only, so that a good character right after a broken sequence is still found: E4
      // B8 41 gives two replacement characters and then A.
      ++i;
    }
  }
  return out;
}

bool is_unsafe_in_line(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string clean_claimed_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!decode_utf8(text, i, cp, len)) {
      ++i;
      continue;
    }
    if (!is_unsafe_in_line(cp)) {
      out.append(text.substr(i, len));
      // Only kept characters count towards the limit: ESC [ 2 J after an a, with a limit of 3,
      // gives a[2, while cut_chars counts the ESC too.
      ++kept;
    }
    i += len;
  }
  return out;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t kept = 0; i < text.size() && kept < max_chars; ++kept) {
    char32_t cp = 0;
    std::size_t len = 0;
    i += decode_utf8(text, i, cp, len) ? len : 1;
  }
  return std::string(text.substr(0, i));
}

std::string escape_controls(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  });
  // A backslash counts as plain and is never doubled, which is why text already escaped comes
  // through a second pass unchanged.
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!decode_utf8(text, i, cp, len)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (!is_unsafe_in_line(cp)) {
      out.append(text.substr(i, len));
    } else if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(cp));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  // The text is valid UTF-8 here: C1 controls arrive as the two bytes C2 80..C2 9F.
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // This continues the for loop, not the switch, so the general rules below are skipped for
        // a character already written.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace vq
