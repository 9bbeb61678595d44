// Reading the viewer's records of an app desktop session and writing its video frame messages.
#include "tolva/desktop/app_records.hpp"

#include <algorithm>
#include <limits>

#include "vq-desktop/wire.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg_call.hpp"

namespace tolva {

using nlohmann::json;

namespace {

template <class T>
void put_be(std::vector<std::uint8_t>& out, T v) {
  for (int s = static_cast<int>(sizeof(T)) - 1; s >= 0; --s) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * s)));
  }
}

bool non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

json value_or_null(const json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? json(nullptr) : *it;
}

}  // namespace

ViewerRecord parse_viewer_record(const vq::msg::TaggedFrame& frame, bool room) {
  namespace r = viewer_record;
  if (frame.kind != vq::msg::kFrameControl) return r::Ignored{};
  const std::string text(frame.payload.begin(), frame.payload.end());
  json record = vq::parse_json_or_discarded(text);
  if (record.is_discarded()) return r::Ignored{};
  const auto t = record.is_object() ? record.find("t") : record.end();
  if (t == record.end() || !t->is_string()) return r::Input{text};
  const std::string& kind = t->get_ref<const std::string&>();
  if (kind == "key") return r::Key{};
  if (kind == "ack") {
    auto n = record.find("n");
    if (n == record.end() || !non_negative_integer(*n)) return r::Ignored{};
    return r::Ack{n->get<std::uint64_t>()};
  }
  if (kind == "ping") return r::Ping{value_or_null(record, "c")};
  if (kind == "room" && room) {
    r::Room out;
    vq::Result<vq::msg::CallRoom> read = vq::rec::from_value<vq::msg::CallRoom>(record);
    // Every member is read leniently, so a known tag always reads.
    if (read) {
      auto& got = std::get<vq::msg::call_record::Room>(*read);
      out.members = std::move(got.members);
      out.state = std::move(got.state);
      out.relay = got.relay ? std::move(*got.relay) : json(nullptr);
    } else {
      out.state = nullptr;
      out.relay = nullptr;
    }
    return out;
  }
  if (kind == "audio") {
    auto on = record.find("on");
    return r::Audio{on != record.end() && on->is_boolean() && on->get<bool>()};
  }
  return r::Input{text};
}

std::vector<std::uint8_t> app_frame_message(std::uint64_t seq, std::uint32_t width,
                                            std::uint32_t height, bool key, std::uint8_t layer,
                                            std::uint8_t layers,
                                            std::span<const std::uint8_t> payload,
                                            std::uint64_t capture_us, std::uint64_t ready_us) {
  std::vector<std::uint8_t> out;
  out.reserve(vq::desktop::frame_header_len + payload.size());
  out.push_back(1);
  std::uint8_t flags = key ? vq::desktop::frame_flag::key : 0;
  if (contains_sps(payload)) flags |= vq::desktop::frame_flag::param_set;
  flags |= vq::desktop::layer_flags(layer, layers);
  out.push_back(flags);
  put_be(out, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 65535)));
  put_be(out, static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 65535)));
  put_be(out, seq);
  put_be(out, capture_us);
  const std::uint64_t encode = ready_us > capture_us ? ready_us - capture_us : 0;
  put_be(out, static_cast<std::uint32_t>(
                  std::min<std::uint64_t>(encode, std::numeric_limits<std::uint32_t>::max())));
  put_be(out, vq::desktop::unix_time_us());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool contains_sps(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i + 3 < b.size()) {
    std::size_t start = 0;
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      start = 3;
    } else if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
      start = 4;
    }
    if (start == 0) {
      ++i;
      continue;
    }
    i += start;
    if (i < b.size() && (b[i] & 0x1f) == 7) return true;
  }
  return false;
}

}  // namespace tolva
