// What the browser viewer gateway reads and decides without a socket: the request head it peeks
// at, its answer head, the page's audio request that gets the session id, the reason of a refused
// session's close, the page address and the idle rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::web {

// The most of a request head the gateway looks at.
inline constexpr std::size_t kHeadPeekBytes = 8192;
// What the page's WebSocket close reason may hold at most (the protocol's limit).
inline constexpr std::size_t kCloseReasonBytes = 123;
inline constexpr std::size_t kCloseReasonChars = 100;
inline constexpr std::uint16_t kCloseRefused = 4002;
inline constexpr std::string_view kNotFoundBody = "没有这个";
inline constexpr std::string_view kForbiddenBody = "只认本机地址上这个页面发来的请求";

// A head is complete once it holds a blank line, or once it fills the whole peek buffer.
bool head_complete(std::string_view peeked);
// The bytes of the head up to and including its blank line; all of them when there is none.
std::size_t head_length(std::string_view peeked);

struct RequestHead {
  std::string target;  // the second word of the head; empty when there is none
  bool upgrade = false;
  std::vector<std::string> hosts;    // the values of its Host lines
  std::vector<std::string> origins;  // the values of its Origin lines
};
// Any bytes: invalid UTF-8 is read with replacement characters.
RequestHead parse_request_head(std::string_view peeked);

// One Host, naming the gateway as 127.0.0.1:<port> or localhost:<port>, and no Origin but the
// page's own: a page of another site (or one reached through a name that resolves here) is
// not served.
bool from_own_page(const RequestHead& head, std::uint16_t port);

enum class Route { page, websocket, not_found, forbidden };
// Forbidden unless the request comes from the gateway's own page; then the page below
// "/<token>/", the WebSocket only at "/<token>/ws" exactly, and an upgrade anywhere else is not
// found.
Route route_request(const RequestHead& head, std::string_view token, std::uint16_t port);

std::string answer_head(std::string_view status, std::size_t body_bytes);

// The page's text as it goes to the peer: with datagrams usable, a sound-on request that does not
// ask for the stream carries the session id; everything else, text that is not JSON included,
// goes unchanged.
std::string with_audio_sid(std::string text, std::uint32_t sid, bool datagrams);

// The first 100 characters of the error text, then cut at a character boundary to what a close
// frame can carry.
std::string close_reason(std::string_view error_text);

std::string page_address(std::uint16_t port, std::string_view token);
std::string hex_token(const std::uint8_t* bytes, std::size_t n);

// The gateway's idle rule, looked at on each tick: the sessions open and when that number last
// changed (the gateway's start at first).
struct Activity {
  std::uint32_t sessions = 0;
  std::chrono::steady_clock::time_point last_change;
};
struct IdleVerdict {
  bool stop = false;
  bool seen_open = false;  // carried to the next tick
};
inline constexpr std::chrono::seconds kIdleNeverOpened{300};
inline constexpr std::chrono::seconds kIdleAfterSession{60};
IdleVerdict idle_verdict(const Activity& activity, bool seen_open,
                         std::chrono::steady_clock::time_point now);

}  // namespace tolva::web
