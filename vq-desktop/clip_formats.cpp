// Latin-1 text and file URI lists as other programs' clipboard owners offer them.
#include "vq-desktop/clip_formats.hpp"

#include <cstring>

namespace vq::desktop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr);
}

}  // namespace

std::string latin1_to_utf8(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  for (std::uint8_t c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n == 2 && i + 1 < in.size() && (static_cast<unsigned char>(in[i + 1]) & 0xC0) == 0x80) {
      const std::uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu);
      out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
    } else {
      out.push_back('?');
    }
    // A character's continuation bytes go with it; a stray one is a character of its own.
    std::size_t k = 1;
    while (k < n && i + k < in.size() && (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80)
      ++k;
    i += k;
  }
  return out;
}

std::string uri_of_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

std::optional<std::string> path_of_uri(std::string_view uri) {
  if (!uri.starts_with("file://")) return std::nullopt;
  uri.remove_prefix(7);
  if (!uri.starts_with('/')) {
    const std::size_t slash = uri.find('/');  // file://host/path
    if (slash == std::string_view::npos) return std::nullopt;
    uri.remove_prefix(slash);
  }
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      const int hi = hex_value(uri[i + 1]);
      const int lo = hex_value(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(uri[i]);
  }
  return out;
}

std::optional<std::vector<std::string>> paths_of_uri_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    std::optional<std::string> path = path_of_uri(line);
    if (!path) return std::nullopt;
    out.push_back(std::move(*path));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> paths_of_gnome_files(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  const std::string_view verb = text.substr(0, nl);
  if (verb != "copy" && verb != "cut") return std::nullopt;
  return paths_of_uri_list(text.substr(nl + 1));
}

}  // namespace vq::desktop
