// The clipboard history on disk and in memory: `clip_history/index.json` with the image files
// beside it, behind one mutex, and the operations the recorder, the listing, the peer service
// and the control request run on it. Every operation takes a null store as "not open".
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/clip/history_parse.hpp"
#include "tolva/core/persisted.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_clip.hpp"

namespace tolva {

inline constexpr std::size_t kHistoryMaxEntries = 300;
inline constexpr std::uint64_t kHistoryMaxImageBytes = 209715200;
inline constexpr std::size_t kHistoryMaxText = 1048576;
inline constexpr std::uint32_t kHistoryThumbSide = 160;
inline constexpr std::uint64_t kHistoryMaxPngView = 41943040;

class ClipHistory {
 public:
  ClipHistory(std::filesystem::path dir, std::vector<HistoryEntry> entries);

  std::mutex mu;
  const std::filesystem::path dir;
  std::vector<HistoryEntry> entries;  // newest first
  std::uint64_t next_id = 1;
};

// Opens `<data dir>/clip_history`. An index that exists but does not read is kept as
// `index.json.bad` before the store opens empty.
std::shared_ptr<ClipHistory> open_history(const std::filesystem::path& data_dir);

// Records a text or an image; the id of the entry holding it, or none when nothing was kept.
std::optional<std::uint64_t> store_clip(ClipHistory* h, const vq::msg::ClipContent& content,
                                        std::string_view from);
// The two halves of store_clip: the entry made without the lock, then put in under it.
struct PreparedClip {
  HistoryEntry entry;
  std::vector<std::uint8_t> png;
  std::vector<std::uint8_t> thumb;
};
// The content identity: 64 lower-case hexadecimal digits.
std::string history_sha(const vq::msg::ClipContent& content);
std::optional<PreparedClip> prepare_clip(const vq::msg::ClipContent& content, std::string sha,
                                         std::string_view from);
std::optional<std::uint64_t> commit_clip(ClipHistory* h, PreparedClip prepared);

bool history_is_on(ClipHistory* h);
vq::Result<void> set_history_on(ClipHistory* h, bool on);
void history_mark_sent(ClipHistory* h, const vq::msg::ClipContent& content, std::string_view peer);
std::size_t history_delete(ClipHistory* h, const std::vector<std::uint64_t>& ids);
std::size_t history_clear(ClipHistory* h);
// Copies, newest first; all of them for no ids.
std::vector<HistoryEntry> history_entries(ClipHistory* h, const std::vector<std::uint64_t>& ids);
std::optional<vq::msg::ClipContent> history_content(ClipHistory* h, std::uint64_t id);
// {"ok":true,"w","h","png":base64} or {"ok":false,"why"}.
nlohmann::json history_png(ClipHistory* h, std::uint64_t id);

// The longer side down to 160, each pixel the mean of at most 8×8 samples; smaller images as
// they are.
vq::msg::ClipImage make_thumbnail(const vq::msg::ClipImage& image);

// The cut of a long text: at most `max` bytes, ending on a character boundary.
std::size_t utf8_cut(std::string_view text, std::size_t max);
// Whether the text holds only Unicode White_Space (an empty text too).
bool only_white_space(std::string_view text);

}  // namespace tolva
