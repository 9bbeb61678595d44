// The browser viewer gateway's reading of request heads and page records, and its small rules.
#include "tolva/web/web_request.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vq-net/json_text.hpp"
#include "vq-net/text.hpp"

namespace tolva::web {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The words of the head are split at any Unicode white space, as the line is text.
std::string second_word(std::string_view text) {
  std::size_t i = 0;
  int word = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!vq::decode_utf8(text, i, cp, len)) len = 1;
    const bool white = (len == 1 && ascii_space(text[i])) || (len > 1 && vq::is_white_space(cp));
    if (white) {
      i += len;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size()) {
      if (!vq::decode_utf8(text, i, cp, len)) len = 1;
      if ((len == 1 && ascii_space(text[i])) || (len > 1 && vq::is_white_space(cp))) break;
      i += len;
    }
    if (++word == 2) return std::string(text.substr(start, i - start));
  }
  return {};
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool line_asks_upgrade(std::string_view line) {
  const std::string lower = ascii_lower(line);
  return lower.starts_with("upgrade:") && lower.find("websocket") != std::string::npos;
}

// The value of a header line named `name` (lower case, with its colon), without the blanks
// around it; none for a line of another name.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  if (line.size() < name.size() || ascii_lower(line.substr(0, name.size())) != name) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

bool head_complete(std::string_view peeked) {
  return peeked.size() >= kHeadPeekBytes || peeked.find(kBlankLine) != std::string_view::npos;
}

std::size_t head_length(std::string_view peeked) {
  const std::size_t blank = peeked.find(kBlankLine);
  return blank == std::string_view::npos ? peeked.size() : blank + kBlankLine.size();
}

RequestHead parse_request_head(std::string_view peeked) {
  const std::string text = vq::lossy_utf8(peeked);
  RequestHead head;
  head.target = second_word(text);
  std::string_view rest(text);
  bool first = true;
  bool in_head = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!head.upgrade) head.upgrade = line_asks_upgrade(line);
    if (line.empty()) in_head = false;
    if (in_head && !first) {
      if (std::optional<std::string> host = header_value(line, "host:")) {
        head.hosts.push_back(std::move(*host));
      }
      if (std::optional<std::string> origin = header_value(line, "origin:")) {
        head.origins.push_back(std::move(*origin));
      }
    }
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return head;
}

bool from_own_page(const RequestHead& head, std::uint16_t port) {
  if (head.hosts.size() != 1 || head.origins.size() > 1) return false;
  const std::string host = ascii_lower(head.hosts.front());
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) {
    return false;
  }
  if (head.origins.empty()) return true;
  const std::string origin = ascii_lower(head.origins.front());
  return origin == fmt::format("http://127.0.0.1:{}", port) ||
         origin == fmt::format("http://localhost:{}", port);
}

Route route_request(const RequestHead& head, std::string_view token, std::uint16_t port) {
  if (!from_own_page(head, port)) return Route::forbidden;
  const std::string prefix = fmt::format("/{}/", token);
  if (head.upgrade) return head.target == prefix + "ws" ? Route::websocket : Route::not_found;
  return head.target.starts_with(prefix) ? Route::page : Route::not_found;
}

std::string answer_head(std::string_view status, std::size_t body_bytes) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
      status, body_bytes);
}

std::string with_audio_sid(std::string text, std::uint32_t sid, bool datagrams) {
  if (!datagrams) return text;
  nlohmann::json record = vq::parse_json_or_discarded(text);
  if (!record.is_object()) return text;
  const auto t = record.find("t");
  const auto on = record.find("on");
  if (t == record.end() || *t != "audio" || on == record.end() || *on != true) return text;
  const auto via = record.find("via");
  if (via != record.end() && *via == "stream") return text;
  record["sid"] = sid;
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string close_reason(std::string_view error_text) {
  const std::string text = vq::lossy_utf8(error_text);
  std::size_t end = 0;
  std::size_t chars = 0;
  while (end < text.size() && chars < kCloseReasonChars) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!vq::decode_utf8(text, end, cp, len)) len = 1;
    if (end + len > kCloseReasonBytes) break;
    end += len;
    ++chars;
  }
  return text.substr(0, end);
}

std::string page_address(std::uint16_t port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/{}/?ws=ws://127.0.0.1:{}/{}/ws", port, token, port,
                     token);
}

std::string hex_token(const std::uint8_t* bytes, std::size_t n) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

IdleVerdict idle_verdict(const Activity& activity, bool seen_open,
                         std::chrono::steady_clock::time_point now) {
  IdleVerdict v;
  v.seen_open = seen_open || activity.sessions > 0;
  if (activity.sessions > 0) return v;
  const auto limit = v.seen_open ? std::chrono::steady_clock::duration(kIdleAfterSession)
                                 : std::chrono::steady_clock::duration(kIdleNeverOpened);
  v.stop = now - activity.last_change > limit;
  return v;
}

}  // namespace tolva::web
