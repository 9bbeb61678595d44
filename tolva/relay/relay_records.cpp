// What the meeting relay reads of its peers, apart from the tasks that read it.
#include "tolva/relay/relay_records.hpp"

#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "vq-desktop/wire.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg_call.hpp"

namespace tolva {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool valid_room_name(std::string_view room) {
  // Requests arrive as parsed JSON, so the text is valid UTF-8: lead bytes count the characters.
  std::size_t chars = 0;
  for (unsigned char c : room) {
    if (c == ':') return false;
    if ((c & 0xC0) != 0x80) ++chars;
  }
  // A character takes four bytes at most, whatever bytes a caller hands in.
  return chars >= 1 && chars <= 64 && room.size() <= 64 * 4;
}

std::string relay_source_key(std::string_view room, std::string_view id, std::string_view kind) {
  return fmt::format("relay:{}:{}:{}", room, id, kind);
}

std::optional<WatchTarget> parse_watch_display(std::string_view display) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t colon = display.find(':', at);
    parts.push_back(display.substr(at, colon == std::string_view::npos ? colon : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (parts.size() < 3 || parts[0] != "relay") return std::nullopt;
  std::string kind = "camera";
  std::size_t end = parts.size();
  if (end > 3 && parts[end - 1] == "screen") {
    kind = "screen";
    --end;
  }
  // A member known by its fingerprint is named "fp:" and the digits, with a colon of its own.
  std::string member;
  if (end == 3) {
    member = parts[2];
  } else if (end == 4 && parts[2] == "fp") {
    member = fmt::format("fp:{}", parts[3]);
  } else {
    return std::nullopt;
  }
  return WatchTarget{std::string(parts[1]), std::move(member), std::move(kind)};
}

bool relay_key_due(const KeyframeNeed& need, bool pending, std::optional<Clock::time_point> last,
                   Clock::time_point now) {
  Clock::duration gap{};
  if (need.new_viewer_waiting) {
    gap = kRelayKeyGapUrgent;
  } else if (need.viewer_waiting || pending) {
    gap = kRelayKeyGap;
  } else {
    return false;
  }
  return !last || now - *last >= gap;
}

std::optional<RelayedFrame> parse_relayed_frame(std::span<const std::uint8_t> payload) {
  if (payload.size() < vq::desktop::frame_header_len + 1 || payload[0] != 1) return std::nullopt;
  std::optional<vq::desktop::FrameHeader> h = vq::desktop::parse_frame_header(payload);
  if (!h) return std::nullopt;
  RelayedFrame f;
  f.seq = h->seq;
  f.width = h->width;
  f.height = h->height;
  f.capture_us = h->capture_us;
  f.ready_us = h->capture_us + h->encode_us;
  f.key = (h->flags & 1) != 0;
  std::tie(f.layer, f.layers) = vq::desktop::frame_layers(h->flags);
  f.picture = payload.subspan(vq::desktop::frame_header_len);
  return f;
}

std::optional<json> relayed_capability(std::span<const std::uint8_t> payload) {
  json record = vq::parse_json_or_discarded(payload);
  if (!record.is_object() || record.value("t", json()) != "stats") return std::nullopt;
  auto it = record.find("cap");
  json cap = it == record.end() ? json() : *it;
  if (cap.is_object()) {
    for (const char* own : {"backend", "source", "w", "h", "viewers"}) cap.erase(own);
  }
  return cap;
}

std::optional<json> meet_state_record(std::span<const std::uint8_t> payload) {
  const json record = vq::parse_json_or_discarded(payload);
  if (record.is_discarded()) return std::nullopt;
  vq::Result<vq::msg::MeetFromMember> read = vq::rec::from_value<vq::msg::MeetFromMember>(record);
  if (!read) return std::nullopt;
  return std::move(std::get<vq::msg::call_record::State>(*read).state);
}

}  // namespace tolva
