// The gamepad relay's rules without any I/O: packets, datagram bodies, clock samples, the stale
// rule and the JSON messages of the relay stream.
#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tolva/joy/joy.hpp"
#include "vq-net/json_text.hpp"

namespace tolva::joy {

// Decodes and builds the relay's datagrams, judges their age and reads or writes its JSON
// messages, each from its arguments alone except for ClockSamples. A received body is split by
// parse_joy_datagram and its data tested by is_joy_packet. ClockSamples then moves its send time
// to the local clock, and is_stale compares that with now.
bool is_joy_packet(std::span<const std::uint8_t> bytes) {
  return bytes.size() == kPacketLen && std::memcmp(bytes.data(), "FJOY", 4) == 0;
}

// Byte 0 is the sub-kind, bytes 1 to 8 the time with the highest byte first, the rest data. Nine
// bytes give empty data. The data is a view into body, so body must outlive the result.
std::optional<JoyDatagram> parse_joy_datagram(std::span<const std::uint8_t> body) {
  if (body.size() <= 8) return std::nullopt;
  std::uint64_t time = 0;
  for (std::size_t i = 1; i < 9; ++i) time = (time << 8) | body[i];
  return JoyDatagram{body[0], time, body.subspan(9)};
}

std::vector<std::uint8_t> build_joy_datagram(std::uint8_t sub, std::uint64_t time,
                                             std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(9 + data.size());
  out[0] = sub;
  // Writes the lowest byte at index 8 and works down, the order the parser reads: time 258 leaves
  // 1 in out[7] and 2 in out[8].
  for (int i = 8; i >= 1; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(time);
    time >>= 8;
  }
  std::copy(data.begin(), data.end(), out.begin() + 9);
  return out;
}

void ClockSamples::push_sample(std::int64_t offset_us, std::uint64_t rtt_us) {
  std::lock_guard lock(mutex);
  filter.add({offset_us, rtt_us});
}

std::optional<std::int64_t> ClockSamples::best_offset() {
  std::lock_guard lock(mutex);
  return filter.offset();
}

std::optional<std::uint64_t> ClockSamples::to_local_time(std::uint64_t peer_time) {
  std::lock_guard lock(mutex);
  // Asks the filter directly, since best_offset would lock the same non-recursive mutex again and
  // deadlock.
  if (!filter.offset()) return std::nullopt;
  return filter.to_local(peer_time, 0);
}

bool is_stale(std::optional<std::uint64_t> local_time, std::uint64_t now) {
  // Until a first clock sample exists no age can be told, so packets pass.
  if (!local_time) return false;
  // A local time ahead of now counts as age 0; the unsigned subtraction would otherwise wrap to a
  // huge age.
  const std::uint64_t age = now > *local_time ? now - *local_time : 0;
  return age >= kStaleUs;
}

std::int64_t pong_offset(std::uint64_t c, std::uint64_t s, std::uint64_t now) {
  // With c 1000, s 5500 and now 1200 this is (11000 − 2200) / 2 = 4400, s minus the midpoint 1100.
  // The cast comes before the halving so that a negative difference keeps its sign.
  return static_cast<std::int64_t>((s + s) - (c + now)) / 2;
}

std::string stats_text(std::uint32_t relayed, std::uint32_t stale, std::uint32_t acks,
                       std::optional<std::int64_t> offset_us) {
  nlohmann::json j = {{"t", "stats"}, {"relayed", relayed}, {"stale", stale}, {"acks", acks}};
  j["offset_ms"] = offset_us ? nlohmann::json(static_cast<double>(*offset_us) / 1000.0)
                             : nlohmann::json(nullptr);
  return j.dump();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_pong(std::string_view payload,
                                                                  std::uint64_t now) {
  const nlohmann::json j = vq::parse_json_or_discarded(payload);
  if (!j.is_object()) return std::nullopt;
  auto t = j.find("t");
  if (t == j.end() || !t->is_string() || t->get_ref<const std::string&>() != "pong") {
    return std::nullopt;
  }
  auto c = j.find("c");
  auto s = j.find("s");
  if (c == j.end() || s == j.end() || !c->is_number_unsigned() || !s->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto cv = c->get<std::uint64_t>();
  // Lets now − c be taken unsigned without wrapping.
  if (cv > now) return std::nullopt;
  return std::pair{cv, s->get<std::uint64_t>()};
}

std::optional<std::string> pong_for(std::string_view ping_payload, std::uint64_t now) {
  const nlohmann::json j = vq::parse_json_or_discarded(ping_payload);
  if (!j.is_object()) return std::nullopt;
  auto t = j.find("t");
  if (t == j.end() || !t->is_string() || t->get_ref<const std::string&>() != "ping") {
    return std::nullopt;
  }
  auto c = j.find("c");
  nlohmann::json pong = {{"t", "pong"}, {"s", now}};
  pong["c"] = c == j.end() ? nlohmann::json(nullptr) : *c;
  return pong.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // For "[::1]:9000" close is 4, the host is the 3 characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = text.substr(close + 2);
    if (port.empty()) return std::nullopt;
    return std::pair{std::string(text.substr(1, close - 1)), std::string(port)};
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // A bare IPv6 address has colons of its own and no port that can be told apart.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

}  // namespace tolva::joy
