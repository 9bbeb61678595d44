// The settings of a desktop session and the records it answers with: codec choice, the settings
// a request starts with, the viewer's `config` message, and the `config`, `displays`, `stats`
// and `pong` records (declared in vq-net/msg_desk.hpp); `record_text` writes one compact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/desktop/desktop_stats.hpp"
#include "vq-desktop/audio/audio.hpp"
#include "vq-desktop/lib.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_desk.hpp"
#include "vq-net/msg_input.hpp"
#include "vq-net/msg_req.hpp"

namespace tolva {

using vq::desktop::CaptureConfig;
using vq::desktop::Codec;

// "h264", "av1", "jpeg": the names of records and log lines.
std::string_view codec_name(Codec codec);
// What the running encoder calls itself in its statistics.
std::string_view encoder_name(Codec codec);

// Sets the codec and the key-frame interval that goes with it: 5 s for H.264, none otherwise.
void set_codec(CaptureConfig& config, Codec codec);

// TOLVA_NO_AV1 set to anything, even empty, takes AV1 out of every choice.
bool av1_allowed();
// More than one layer needs H.264; else the first of the viewer's codecs that this host has.
Codec choose_codec(const std::vector<std::string>& codecs, std::uint32_t layers, bool av1_ok);
Codec choose_codec(const std::vector<std::string>& codecs, std::uint32_t layers);

// The settings of a new session for the resolved display.
CaptureConfig initial_settings(const std::string& display, const vq::msg::req::Desktop& request,
                               bool av1_ok);

// The viewer's `config` message applied to a copy of the current settings. Members of the wrong
// type or value are ignored.
struct SettingsChange {
  CaptureConfig wanted;
  bool codec_named = false;  // the running encoder has to be checked against `wanted.codec`
  std::optional<std::string> display;  // another display, still to be looked up
};
SettingsChange read_config_message(const vq::msg::desk_viewer::Config& message,
                                   const CaptureConfig& current, bool av1_ok);
SettingsChange read_config_message(const nlohmann::json& message, const CaptureConfig& current,
                                   bool av1_ok);
// Whether the running encoder is not the one the codec needs; never without a pipeline.
bool encoder_mismatch(Codec codec, const std::optional<vq::desktop::CaptureStats>& stats);
// Equal in everything a restart of the pipeline would change.
bool same_pipeline(const CaptureConfig& a, const CaptureConfig& b);

// ---- records ---------------------------------------------------------------------------------

std::string record_text(const vq::msg::DeskFromHost& record);

vq::msg::desk_host::Config build_config_reply(const CaptureConfig& settings, bool ok,
                                              std::optional<std::string> why);
// The displays record from a listing or its failure.
vq::msg::desk_host::Displays build_displays_record(
    const std::string& current, const vq::Result<std::vector<DisplayInfo>>& listed);
// `audio` is left out while no audio runs.
vq::msg::desk_host::Stats build_stats_record(const std::optional<vq::desktop::CaptureStats>& cap,
                                             const std::optional<vq::audio::AudioStats>& audio);
// `c` is the ping's own value, null when it had none.
vq::msg::desk_host::Pong build_pong(const vq::msg::desk_viewer::Ping& ping, std::uint64_t now_us);
vq::msg::desk_host::Pong build_pong(const nlohmann::json& ping, std::uint64_t now_us);

// ---- the viewer's messages ------------------------------------------------------------------

// One 0x11 payload: an input event, a control record with a text tag, or nothing to act on.
struct ControlRecord {
  std::string t;
  nlohmann::json body;
};
struct IgnoredMessage {};
using ViewerMessage = std::variant<vq::msg::InputEvent, ControlRecord, IgnoredMessage>;
ViewerMessage read_viewer_message(std::string_view payload);
// The control record as this host knows it; nothing for a tag it does not know.
std::optional<vq::msg::DeskFromViewer> desk_record_of(const ControlRecord& record);

// An `ack`'s frame number: a non-negative integer.
std::optional<std::uint64_t> ack_number(const nlohmann::json& ack);

struct AudioAsk {
  bool on = false;
  std::optional<std::uint32_t> sid;
  std::uint32_t kbps = 64;
};
AudioAsk read_audio_message(const vq::msg::desk_viewer::Audio& message);
AudioAsk read_audio_message(const nlohmann::json& message);

}  // namespace tolva
