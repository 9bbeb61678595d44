// Settings, codec choice and the records of a desktop session.
#include "tolva/desktop/desktop_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "vq-net/json_member.hpp"
#include "vq-net/text.hpp"

namespace tolva {

using json = nlohmann::json;

namespace {

// The extra features this host offers a viewer, in the order viewers expect.
constexpr std::string_view kCaps[] = {"text", "clip_watch", "move_rel", "key_rep",
                                      "av1",  "jpeg",       "lock_view"};

std::optional<std::uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> positive(const json& v) {
  auto n = non_negative(v);
  if (n && *n == 0) return std::nullopt;
  return n;
}

std::uint32_t clamp_u32(std::uint64_t v, std::uint32_t lo, std::uint32_t hi) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, lo, hi));
}

using vq::member;

}  // namespace

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::av1:
      return "av1";
    case Codec::jpeg:
      return "jpeg";
    case Codec::h264:
      break;
  }
  return "h264";
}

std::string_view encoder_name(Codec codec) {
  switch (codec) {
    case Codec::av1:
      return "libaom";
    case Codec::jpeg:
      return "jpeg";
    case Codec::h264:
      break;
  }
  return "openh264";
}

void set_codec(CaptureConfig& config, Codec codec) {
  config.codec = codec;
  config.keyframe_interval_ms = codec == Codec::h264 ? 5000 : 0;
}

bool av1_allowed() { return std::getenv("TOLVA_NO_AV1") == nullptr; }

Codec choose_codec(const std::vector<std::string>& codecs, std::uint32_t layers, bool av1_ok) {
  // Temporal layers are an H.264 feature.
  if (layers > 1) return Codec::h264;
  for (const std::string& c : codecs) {
    if (c == "av1" && av1_ok) return Codec::av1;
    if (c == "h264") return Codec::h264;
    if (c == "jpeg") return Codec::jpeg;
  }
  return Codec::h264;
}

Codec choose_codec(const std::vector<std::string>& codecs, std::uint32_t layers) {
  return choose_codec(codecs, layers, av1_allowed());
}

CaptureConfig initial_settings(const std::string& display, const vq::msg::req::Desktop& request,
                               bool av1_ok) {
  CaptureConfig c;
  c.display = display;
  c.fps = request.fps == 0 ? 15 : std::min<std::uint32_t>(request.fps, 60);
  c.kbps = 2000;
  c.max_width = request.max_width == 0 ? 1920 : request.max_width;
  c.inflight_limit = 3;
  c.layers = request.layers == 0 ? 1 : std::min<std::uint32_t>(request.layers, 4);
  c.codec_auto = true;
  set_codec(c, choose_codec(request.codecs, c.layers, av1_ok));
  // AV1 scales well enough to send the full width unless the viewer asked for less.
  if (request.max_width == 0 && c.codec == Codec::av1) c.max_width = 0;
  return c;
}

SettingsChange read_config_message(const json& message, const CaptureConfig& current, bool av1_ok) {
  SettingsChange change;
  change.wanted = current;
  CaptureConfig& w = change.wanted;
  if (const json* v = member(message, "fps")) {
    if (auto n = positive(*v)) w.fps = clamp_u32(*n, 1, 60);
  }
  if (const json* v = member(message, "max_width")) {
    if (auto n = non_negative(*v)) w.max_width = *n == 0 ? 0 : clamp_u32(*n, 320, 7680);
  }
  if (const json* v = member(message, "kbps")) {
    if (auto n = positive(*v)) w.kbps = clamp_u32(*n, 100, 50000);
  }
  if (const json* v = member(message, "codec"); v != nullptr && v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    if (name == "av1" || name == "h264" || name == "jpeg") {
      set_codec(w, choose_codec({name}, current.layers, av1_ok));
      const json* automatic = member(message, "codec_auto");
      w.codec_auto =
          automatic != nullptr && automatic->is_boolean() ? automatic->get<bool>() : true;
      change.codec_named = true;
    }
  }
  if (const json* v = member(message, "display"); v != nullptr && v->is_string()) {
    const auto& display = v->get_ref<const std::string&>();
    if (!display.empty() && display != current.display) change.display = display;
  }
  return change;
}

bool encoder_mismatch(Codec codec, const std::optional<vq::desktop::CaptureStats>& stats) {
  if (!stats) return false;
  const std::string& enc = stats->encoder;
  switch (codec) {
    case Codec::jpeg:
      return enc != "jpeg";
    case Codec::av1:
      return enc != "libaom";
    case Codec::h264:
      break;
  }
  return enc == "jpeg" || enc == "libaom";
}

bool same_pipeline(const CaptureConfig& a, const CaptureConfig& b) {
  return a.fps == b.fps && a.max_width == b.max_width && a.kbps == b.kbps &&
         a.display == b.display && a.codec == b.codec;
}

std::string record_text(const json& record) {
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

json build_config_reply(const CaptureConfig& settings, bool ok, std::optional<std::string> why) {
  json caps = json::array();
  for (std::string_view c : kCaps) caps.push_back(std::string(c));
  json r = json::object();
  r["t"] = "config";
  r["ok"] = ok;
  r["why"] = why ? json(std::move(*why)) : json(nullptr);
  r["fps"] = settings.fps;
  r["max_width"] = settings.max_width;
  r["kbps"] = settings.kbps;
  r["display"] = settings.display;
  r["codec"] = std::string(codec_name(settings.codec));
  r["codec_auto"] = settings.codec_auto;
  r["os"] = "windows";
  r["caps"] = std::move(caps);
  return r;
}

json build_displays_record(const std::string& current,
                           const vq::Result<std::vector<DisplayInfo>>& listed) {
  json r = json::object();
  r["t"] = "displays";
  if (!listed) {
    r["list"] = json::array();
    r["cur"] = current;
    r["why"] = listed.error().text();
    return r;
  }
  const std::vector<DisplayInfo>& list = *listed;
  std::string cur = current;
  auto same =
      std::find_if(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == current; });
  if (same != list.end()) {
    cur = same->id;
  } else {
    auto primary =
        std::find_if(list.begin(), list.end(), [](const DisplayInfo& d) { return d.primary; });
    if (primary != list.end()) cur = primary->id;
  }
  r["list"] = displays_json(list);
  r["cur"] = std::move(cur);
  return r;
}

json build_stats_record(const std::optional<vq::desktop::CaptureStats>& cap,
                        const std::optional<vq::audio::AudioStats>& audio) {
  json r = json::object();
  r["t"] = "stats";
  r["cap"] = capture_stats_json(cap);
  if (audio) r["audio"] = audio_stats_json(*audio);
  return r;
}

json build_pong(const json& ping, std::uint64_t now_us) {
  json r = json::object();
  r["t"] = "pong";
  const json* c = member(ping, "c");
  r["c"] = c != nullptr ? *c : json(nullptr);
  r["s"] = now_us;
  return r;
}

ViewerMessage read_viewer_message(std::string_view payload) {
  const std::string text = vq::lossy_utf8(payload);
  if (auto event = vq::rec::from_json<vq::msg::InputEvent>(text)) return std::move(*event);
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return IgnoredMessage{};
  const json* t = member(value, "t");
  if (t == nullptr || !t->is_string()) return IgnoredMessage{};
  ControlRecord record;
  record.t = t->get<std::string>();
  record.body = std::move(value);
  return record;
}

std::optional<std::uint64_t> ack_number(const json& ack) {
  const json* n = member(ack, "n");
  if (n == nullptr) return std::nullopt;
  return non_negative(*n);
}

AudioAsk read_audio_message(const json& message) {
  AudioAsk ask;
  const json* on = member(message, "on");
  ask.on = on != nullptr && on->is_boolean() && on->get<bool>();
  if (const json* sid = member(message, "sid")) {
    if (auto n = non_negative(*sid); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
      ask.sid = static_cast<std::uint32_t>(*n);
    }
  }
  if (const json* kbps = member(message, "kbps")) {
    if (auto n = non_negative(*kbps)) ask.kbps = clamp_u32(*n, 16, 256);
  }
  return ask;
}

}  // namespace tolva
