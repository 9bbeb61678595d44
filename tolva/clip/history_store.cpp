// The clipboard history store: file work under the one mutex, encoding and scaling outside it.
#include "tolva/clip/history_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tolva/core/authkeys.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/replace_file.hpp"

namespace tolva {

namespace fs = std::filesystem;
using nlohmann::json;
using vq::Error;
using vq::Result;
using vq::msg::ClipContent;
using vq::msg::ClipImage;
using vq::msg::ClipText;

namespace {

std::shared_ptr<spdlog::logger> history_store_log() { return target_logger("tolva::clip"); }

std::string sha_of(const ClipContent& content) {
  std::optional<vq::msg::ClipDigest> d = vq::msg::clip_content_hash(content);
  return d ? vq::net::hex_string(*d) : std::string();
}

std::int64_t now_ms() { return static_cast<std::int64_t>(vq::msg::now_ms()); }

fs::path png_path(const fs::path& dir, std::uint64_t id) { return dir / fmt::format("{}.png", id); }
fs::path thumb_path(const fs::path& dir, std::uint64_t id) {
  return dir / fmt::format("{}.t.png", id);
}

void remove_entry_files(const fs::path& dir, std::uint64_t id) {
  std::error_code ec;
  fs::remove(png_path(dir, id), ec);
  fs::remove(thumb_path(dir, id), ec);
}

// Under the lock; a failure leaves the old index in place.
void save_index(ClipHistory& h) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const HistoryEntry& e : h.entries) all.push_back(history_entry_json(e));
  vq::ReplaceOptions options;
  options.durability = vq::Durability::crash;
  // A text that is not UTF-8 must not stop the save.
  const std::string bytes = all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (Result<void> w = vq::replace_file(h.dir / "index.json", bytes, options); !w) {
    history_store_log()->warn("剪贴板历史存不下：{}", w.error().text());
  }
}

void prune_history(ClipHistory& h) {
  std::uint64_t images = 0;
  for (const HistoryEntry& e : h.entries) {
    if (e.kind == "image") images += e.bytes;
  }
  while (!h.entries.empty() &&
         (h.entries.size() > kHistoryMaxEntries || images > kHistoryMaxImageBytes)) {
    const HistoryEntry& last = h.entries.back();
    if (last.kind == "image") images -= last.bytes;
    remove_entry_files(h.dir, last.id);
    h.entries.pop_back();
  }
}

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why) *why = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) {
    if (why) *why = "read error";
    return std::nullopt;
  }
  return bytes;
}

// The owner's alone, as the rest of the data directory: the history holds what was copied.
bool write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return static_cast<bool>(vq::write_synced(path, text, 0600));
}

// What an older version left readable to everyone becomes the owner's alone; links are left.
void make_private(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const fs::file_status st = it->symlink_status(e);
    if (e || !fs::is_regular_file(st)) continue;
    if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
      fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, e);
    }
  }
}

// The first entry with this id, copied under the lock with the directory.
std::optional<std::pair<HistoryEntry, fs::path>> copy_entry(ClipHistory* h, std::uint64_t id) {
  if (!h) return std::nullopt;
  std::lock_guard lock(h->mu);
  for (const HistoryEntry& e : h->entries) {
    if (e.id == id) return std::make_pair(e, h->dir);
  }
  return std::nullopt;
}

// Decodes one UTF-8 sequence at `i`; a malformed byte counts as one character.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

ClipHistory::ClipHistory(fs::path d, std::vector<HistoryEntry> e)
    : dir(std::move(d)), entries(std::move(e)) {
  std::uint64_t top = 0;
  for (const HistoryEntry& x : entries) top = std::max(top, x.id);
  next_id = top + 1;
}

std::shared_ptr<ClipHistory> open_history(const fs::path& data_dir) {
  const fs::path dir = data_dir / "clip_history";
  std::error_code ec;
  if (!fs::exists(data_dir, ec)) fs::create_directories(data_dir, ec);
  static_cast<void>(::mkdir(dir.c_str(), 0700));
  make_private(dir);
  std::vector<HistoryEntry> entries;
  const fs::path index = dir / "index.json";
  if (std::optional<std::vector<std::uint8_t>> bytes = read_bytes(index, nullptr)) {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    Result<std::vector<HistoryEntry>> parsed = parse_history_index(text);
    if (parsed) {
      entries = std::move(*parsed);
    } else {
      // Kept aside, so the next save does not silently take the user's history.
      fs::copy_file(index, dir / "index.json.bad", fs::copy_options::overwrite_existing, ec);
      history_store_log()->warn(
          "剪贴板历史的 index.json 读不了（{}），留作 index.json.bad，从空的开始",
          parsed.error().text());
    }
  }
  return std::make_shared<ClipHistory>(dir, std::move(entries));
}

std::size_t utf8_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool only_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_white_space(next_char(text, i))) return false;
  }
  return true;
}

ClipImage make_thumbnail(const ClipImage& image) {
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  const std::uint64_t m = std::max(w, h);
  if (w == 0 || h == 0 || m <= kHistoryThumbSide || image.rgba.size() / 4 / w < h) return image;
  const std::uint64_t tw = std::max<std::uint64_t>(w * kHistoryThumbSide / m, 1);
  const std::uint64_t th = std::max<std::uint64_t>(h * kHistoryThumbSide / m, 1);
  ClipImage out;
  out.width = tw;
  out.height = th;
  out.rgba.resize(tw * th * 4);
  auto step_of = [](std::uint64_t span) { return span < 8 ? std::uint64_t{1} : span / 8; };
  for (std::uint64_t y = 0; y < th; ++y) {
    const std::uint64_t y0 = y * h / th;
    const std::uint64_t y1 = std::max((y + 1) * h / th, y0 + 1);
    const std::uint64_t ys = step_of(y1 - y0);
    for (std::uint64_t x = 0; x < tw; ++x) {
      const std::uint64_t x0 = x * w / tw;
      const std::uint64_t x1 = std::max((x + 1) * w / tw, x0 + 1);
      const std::uint64_t xs = step_of(x1 - x0);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      std::uint64_t n = 0;
      for (std::uint64_t sy = y0; sy < y1; sy += ys) {
        for (std::uint64_t sx = x0; sx < x1; sx += xs) {
          const std::uint8_t* p = &image.rgba[(sy * w + sx) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
          ++n;
        }
      }
      std::uint8_t* q = &out.rgba[(y * tw + x) * 4];
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>(sum[c] / n);
    }
  }
  return out;
}

namespace {

// An entry of the same content: moved to the front with a new time when `touch`; `from` fills
// only an empty one. Under the lock.
std::optional<std::uint64_t> renew_entry(ClipHistory& h, const std::string& sha,
                                         std::string_view from, bool touch) {
  auto it = std::find_if(h.entries.begin(), h.entries.end(),
                         [&](const HistoryEntry& e) { return e.sha == sha; });
  if (it == h.entries.end()) return std::nullopt;
  const std::uint64_t id = it->id;
  bool changed = false;
  if (!from.empty() && it->from.empty()) {
    it->from = std::string(from);
    changed = true;
  }
  if (touch) {
    HistoryEntry e = std::move(*it);
    h.entries.erase(it);
    e.t = now_ms();
    h.entries.insert(h.entries.begin(), std::move(e));
    changed = true;
  }
  if (changed) save_index(h);
  return id;
}

}  // namespace

std::string history_sha(const ClipContent& content) { return sha_of(content); }

std::optional<PreparedClip> prepare_clip(const ClipContent& content, std::string sha,
                                         std::string_view from) {
  PreparedClip p;
  HistoryEntry& entry = p.entry;
  entry.sha = std::move(sha);
  entry.from = std::string(from);
  if (const auto* text = std::get_if<ClipText>(&content)) {
    // A password manager's offer is never kept: peers may list the history.
    if (text->secret || only_white_space(text->text)) return std::nullopt;
    entry.kind = "text";
    entry.bytes = text->text.size();
    const std::size_t cut = utf8_cut(text->text, kHistoryMaxText);
    entry.text = text->text.substr(0, cut);
    entry.truncated = cut < text->text.size();
    return p;
  }
  const auto* image = std::get_if<ClipImage>(&content);
  if (!image) return std::nullopt;
  Result<std::vector<std::uint8_t>> png =
      vq::msg::encode_png_rgba(image->width, image->height, image->rgba);
  if (!png) return std::nullopt;
  const ClipImage small = make_thumbnail(*image);
  Result<std::vector<std::uint8_t>> small_png =
      vq::msg::encode_png_rgba(small.width, small.height, small.rgba);
  if (!small_png) return std::nullopt;
  p.png = std::move(*png);
  p.thumb = std::move(*small_png);
  entry.kind = "image";
  entry.bytes = p.png.size();
  entry.w = static_cast<std::uint32_t>(image->width);
  entry.h = static_cast<std::uint32_t>(image->height);
  return p;
}

std::optional<std::uint64_t> commit_clip(ClipHistory* h, PreparedClip p) {
  if (!h) return std::nullopt;
  std::lock_guard lock(h->mu);
  HistoryEntry& entry = p.entry;
  // Another path recorded the same content meanwhile: that entry holds it.
  if (std::optional<std::uint64_t> id = renew_entry(*h, entry.sha, entry.from, false)) return id;
  entry.id = h->next_id++;
  if (entry.kind == "image") {
    // Without its thumbnail the picture would be a file no entry lists.
    if (!write_bytes(png_path(h->dir, entry.id), p.png) ||
        !write_bytes(thumb_path(h->dir, entry.id), p.thumb)) {
      remove_entry_files(h->dir, entry.id);
      return std::nullopt;
    }
  }
  entry.t = now_ms();
  const std::uint64_t id = entry.id;
  h->entries.insert(h->entries.begin(), std::move(entry));
  prune_history(*h);
  save_index(*h);
  return id;
}

std::optional<std::uint64_t> store_clip(ClipHistory* h, const ClipContent& content,
                                        std::string_view from) {
  if (!h || std::holds_alternative<vq::msg::ClipEmpty>(content)) return std::nullopt;
  std::string sha = sha_of(content);
  {
    std::lock_guard lock(h->mu);
    if (fs::exists(h->dir / "off")) return std::nullopt;
    if (std::optional<std::uint64_t> id = renew_entry(*h, sha, from, true)) return id;
  }
  std::optional<PreparedClip> prepared = prepare_clip(content, std::move(sha), from);
  if (!prepared) return std::nullopt;
  return commit_clip(h, std::move(*prepared));
}

bool history_is_on(ClipHistory* h) {
  if (!h) return false;
  std::lock_guard lock(h->mu);
  return !fs::exists(h->dir / "off");
}

Result<void> set_history_on(ClipHistory* h, bool on) {
  if (!h) return Error::msg("剪贴板历史没起来");
  std::lock_guard lock(h->mu);
  const fs::path marker = h->dir / "off";
  if (on) {
    std::error_code ec;
    fs::remove(marker, ec);
    return Result<void>{};
  }
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::msg(fmt::format("建不了 {}：{}", marker.string(),
                                  std::error_code(errno, std::generic_category()).message()));
  }
  ::close(fd);
  return Result<void>{};
}

void history_mark_sent(ClipHistory* h, const ClipContent& content, std::string_view peer) {
  if (!h || std::holds_alternative<vq::msg::ClipEmpty>(content)) return;
  const std::string sha = sha_of(content);
  std::lock_guard lock(h->mu);
  for (HistoryEntry& e : h->entries) {
    if (e.sha != sha) continue;
    if (std::find(e.sent_to.begin(), e.sent_to.end(), peer) == e.sent_to.end()) {
      e.sent_to.emplace_back(peer);
      save_index(*h);
    }
    return;
  }
}

std::size_t history_delete(ClipHistory* h, const std::vector<std::uint64_t>& ids) {
  if (!h) return 0;
  std::lock_guard lock(h->mu);
  std::vector<HistoryEntry> kept;
  std::size_t dropped = 0;
  for (HistoryEntry& e : h->entries) {
    if (std::find(ids.begin(), ids.end(), e.id) != ids.end()) {
      remove_entry_files(h->dir, e.id);
      ++dropped;
    } else {
      kept.push_back(std::move(e));
    }
  }
  h->entries = std::move(kept);
  if (dropped > 0) save_index(*h);
  return dropped;
}

std::size_t history_clear(ClipHistory* h) {
  if (!h) return 0;
  std::lock_guard lock(h->mu);
  const std::size_t n = h->entries.size();
  for (const HistoryEntry& e : h->entries) remove_entry_files(h->dir, e.id);
  h->entries.clear();
  save_index(*h);
  return n;
}

std::vector<HistoryEntry> history_entries(ClipHistory* h, const std::vector<std::uint64_t>& ids) {
  std::vector<HistoryEntry> out;
  if (!h) return out;
  std::lock_guard lock(h->mu);
  for (const HistoryEntry& e : h->entries) {
    if (ids.empty() || std::find(ids.begin(), ids.end(), e.id) != ids.end()) out.push_back(e);
  }
  return out;
}

std::optional<ClipContent> history_content(ClipHistory* h, std::uint64_t id) {
  std::optional<std::pair<HistoryEntry, fs::path>> found = copy_entry(h, id);
  if (!found) return std::nullopt;
  const HistoryEntry& e = found->first;
  if (e.kind == "text") return ClipContent(ClipText{e.text, false});
  std::optional<std::vector<std::uint8_t>> bytes = read_bytes(png_path(found->second, id), nullptr);
  if (!bytes) return std::nullopt;
  Result<ClipImage> image = vq::msg::decode_png_rgba(*bytes);
  if (!image) return std::nullopt;
  image->width = e.w;
  image->height = e.h;
  if (image->rgba.size() != std::uint64_t{e.w} * e.h * 4) return std::nullopt;
  return ClipContent(std::move(*image));
}

json history_png(ClipHistory* h, std::uint64_t id) {
  auto failure = [](std::string why) { return json{{"ok", false}, {"why", std::move(why)}}; };
  std::optional<std::pair<HistoryEntry, fs::path>> found = copy_entry(h, id);
  if (!found) return failure(fmt::format("没有第 {} 条", id));
  const HistoryEntry& e = found->first;
  if (e.kind != "image") return failure(fmt::format("第 {} 条不是图片", id));
  if (e.bytes > kHistoryMaxPngView) {
    return failure(fmt::format("第 {} 条图片太大（{} MB），这里看不了：放进剪贴板以后贴出来看", id,
                               e.bytes / 1048576));
  }
  std::string why;
  std::optional<std::vector<std::uint8_t>> bytes = read_bytes(png_path(found->second, id), &why);
  if (!bytes) return failure(fmt::format("第 {} 条的图片读不了：{}", id, why));
  return json{{"ok", true}, {"w", e.w}, {"h", e.h}, {"png", base64_encode(*bytes)}};
}

}  // namespace tolva
