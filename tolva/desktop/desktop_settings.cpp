// Settings, codec choice and the records of a desktop session.
#include "tolva/desktop/desktop_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "vq-net/json_text.hpp"
#include "vq-net/text.hpp"

namespace tolva {

using json = nlohmann::json;

namespace {

// The extra features this host offers a viewer, in the order viewers expect.
constexpr std::string_view kCaps[] = {"text", "clip_watch", "move_rel", "key_rep",
                                      "av1",  "jpeg",       "lock_view"};

// A value that is not the record (not an object) reads as one with nothing in it.
template <class T>
T read_or_default(const json& value) {
  vq::Result<T> read = vq::rec::from_value<T>(value);
  return read ? std::move(*read) : T{};
}

std::uint32_t clamp_u32(std::uint64_t v, std::uint32_t lo, std::uint32_t hi) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, lo, hi));
}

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

SettingsChange read_config_message(const vq::msg::desk_viewer::Config& message,
                                   const CaptureConfig& current, bool av1_ok) {
  SettingsChange change;
  change.wanted = current;
  CaptureConfig& w = change.wanted;
  if (message.fps && *message.fps != 0) w.fps = clamp_u32(*message.fps, 1, 60);
  if (message.max_width) {
    w.max_width = *message.max_width == 0 ? 0 : clamp_u32(*message.max_width, 320, 7680);
  }
  if (message.kbps && *message.kbps != 0) w.kbps = clamp_u32(*message.kbps, 100, 50000);
  if (const std::optional<std::string>& name = message.codec;
      name && (*name == "av1" || *name == "h264" || *name == "jpeg")) {
    set_codec(w, choose_codec({*name}, current.layers, av1_ok));
    w.codec_auto = message.codec_auto.value_or(true);
    change.codec_named = true;
  }
  if (message.display && !message.display->empty() && *message.display != current.display) {
    change.display = *message.display;
  }
  return change;
}

SettingsChange read_config_message(const json& message, const CaptureConfig& current, bool av1_ok) {
  return read_config_message(read_or_default<vq::msg::desk_viewer::Config>(message), current,
                             av1_ok);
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

std::string record_text(const vq::msg::DeskFromHost& record) {
  return vq::msg::desk_host_text(record);
}

vq::msg::desk_host::Config build_config_reply(const CaptureConfig& settings, bool ok,
                                              std::optional<std::string> why) {
  vq::msg::desk_host::Config r;
  r.caps.assign(std::begin(kCaps), std::end(kCaps));
  r.codec = codec_name(settings.codec);
  r.codec_auto = settings.codec_auto;
  r.display = settings.display;
  r.fps = settings.fps;
  r.kbps = settings.kbps;
  r.max_width = settings.max_width;
  r.ok = ok;
  r.os = "linux";  // as the probe answer names this host
  r.why = std::move(why);
  return r;
}

vq::msg::desk_host::Displays build_displays_record(
    const std::string& current, const vq::Result<std::vector<DisplayInfo>>& listed) {
  vq::msg::desk_host::Displays r;
  if (!listed) {
    r.cur = current;
    r.why = listed.error().text();
    return r;
  }
  const std::vector<DisplayInfo>& list = *listed;
  r.cur = current;
  auto same =
      std::find_if(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == current; });
  if (same != list.end()) {
    r.cur = same->id;
  } else {
    auto primary =
        std::find_if(list.begin(), list.end(), [](const DisplayInfo& d) { return d.primary; });
    if (primary != list.end()) r.cur = primary->id;
  }
  r.list = displays_json(list);
  return r;
}

vq::msg::desk_host::Stats build_stats_record(const std::optional<vq::desktop::CaptureStats>& cap,
                                             const std::optional<vq::audio::AudioStats>& audio) {
  vq::msg::desk_host::Stats r;
  r.cap = capture_stats_json(cap);
  if (audio) r.audio = audio_stats_json(*audio);
  return r;
}

vq::msg::desk_host::Pong build_pong(const vq::msg::desk_viewer::Ping& ping, std::uint64_t now_us) {
  return vq::msg::desk_host::Pong{ping.c, now_us};
}

vq::msg::desk_host::Pong build_pong(const json& ping, std::uint64_t now_us) {
  return build_pong(read_or_default<vq::msg::desk_viewer::Ping>(ping), now_us);
}

ViewerMessage read_viewer_message(std::string_view payload) {
  const std::string text = vq::lossy_utf8(payload);
  if (auto event = vq::rec::from_json<vq::msg::InputEvent>(text)) return std::move(*event);
  json value = vq::parse_json_or_discarded(text);
  if (value.is_discarded() || !value.is_object()) return IgnoredMessage{};
  const auto t = value.find(vq::msg::DeskFromViewer::tag);
  if (t == value.end() || !t->is_string()) return IgnoredMessage{};
  ControlRecord record;
  record.t = t->get<std::string>();
  record.body = std::move(value);
  return record;
}

std::optional<vq::msg::DeskFromViewer> desk_record_of(const ControlRecord& record) {
  vq::Result<vq::msg::DeskFromViewer> known =
      vq::rec::from_value<vq::msg::DeskFromViewer>(record.body);
  if (!known) return std::nullopt;
  return std::move(*known);
}

std::optional<std::uint64_t> ack_number(const json& ack) {
  return read_or_default<vq::msg::desk_viewer::Ack>(ack).n;
}

AudioAsk read_audio_message(const vq::msg::desk_viewer::Audio& message) {
  AudioAsk ask;
  ask.on = message.on;
  if (message.sid && *message.sid <= std::numeric_limits<std::uint32_t>::max()) {
    ask.sid = static_cast<std::uint32_t>(*message.sid);
  }
  if (message.kbps) ask.kbps = clamp_u32(*message.kbps, 16, 256);
  return ask;
}

AudioAsk read_audio_message(const json& message) {
  return read_audio_message(read_or_default<vq::msg::desk_viewer::Audio>(message));
}

}  // namespace tolva
