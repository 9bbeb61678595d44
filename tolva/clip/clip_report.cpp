// The records of a clipboard exchange and the sync loop's events turned into them.
#include "tolva/clip/clip_report.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nettle/sha2.h>

#include "tolva/clip/clip_history.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/text.hpp"

namespace tolva {

using nlohmann::json;
using vq::msg::ClipContent;
using vq::msg::ClipImage;
using vq::msg::ClipProgress;
using vq::msg::ClipText;

namespace {

ClipTransferReporter::Slot& slot(ClipTransferReporter& r, ClipDir dir) {
  return r.slots[static_cast<std::size_t>(dir)];
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!vq::decode_utf8(text, i, cp, len)) len = 1;
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::string rgba_sha256(const ClipImage& image) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, image.rgba.size(), image.rgba.data());
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return vq::net::hex_string(digest);
}

}  // namespace

std::string_view clip_dir_text(ClipDir dir) { return dir == ClipDir::out ? "out" : "in"; }

void publish_record(const ClipRecordSender& records, json record) {
  static_cast<void>(records.try_send(std::move(record)));
}

void report_progress(ClipTransferReporter& reporter, ClipDir dir, const ClipProgress& p) {
  const std::uint64_t percent = p.total == 0 ? 100 : p.done * 100 / p.total;
  ClipTransferReporter::Slot& s = slot(reporter, dir);
  s.active = true;
  s.last = p;
  if (p.done != 0 && p.done != p.total && percent == s.published_percent) return;
  s.published_percent = percent;
  publish_record(reporter.records, json{{"ev", "progress"},
                                        {"dir", clip_dir_text(dir)},
                                        {"w", p.width},
                                        {"h", p.height},
                                        {"done", p.done},
                                        {"total", p.total}});
}

void report_done(ClipTransferReporter& reporter, ClipDir dir, const ClipContent& content) {
  ClipTransferReporter::Slot& s = slot(reporter, dir);
  const bool was_active = s.active;
  s.active = false;
  json record = {{"ev", "done"}, {"dir", clip_dir_text(dir)}};
  if (const auto* text = std::get_if<ClipText>(&content)) {
    record["kind"] = "text";
    record["bytes"] = text->text.size();
    record["text"] = first_chars(text->text, 200);
  } else if (const auto* image = std::get_if<ClipImage>(&content)) {
    record["kind"] = "image";
    record["w"] = image->width;
    record["h"] = image->height;
    record["bytes"] = was_active ? s.last.total : 0;
    record["rgba"] = image->rgba.size();
    record["sha256"] = rgba_sha256(*image);
  } else {
    record["kind"] = "empty";
  }
  publish_record(reporter.records, std::move(record));
}

void report_stale(ClipTransferReporter& reporter) {
  slot(reporter, ClipDir::in).active = false;
  publish_record(reporter.records, json{{"ev", "done"}, {"dir", "in"}, {"kind", "stale"}});
}

void report_failed(ClipTransferReporter& reporter, ClipDir dir, std::string why) {
  slot(reporter, dir).active = false;
  publish_record(reporter.records,
                 json{{"ev", "failed"}, {"dir", clip_dir_text(dir)}, {"why", std::move(why)}});
}

std::string clip_lost_text(const ClipProgress& at, std::string_view error) {
  if (error.find("就断了") != std::string_view::npos) return std::string(error);
  return fmt::format("图片 {}×{} 传到 {} / {} 停了：{}", at.width, at.height,
                     vq::msg::fmt_bytes(at.done), vq::msg::fmt_bytes(at.total), error);
}

void report_connection_lost(ClipTransferReporter& reporter, std::string_view error) {
  for (ClipDir dir : {ClipDir::out, ClipDir::in}) {
    const ClipTransferReporter::Slot& s = slot(reporter, dir);
    if (!s.active) continue;
    report_failed(reporter, dir, clip_lost_text(s.last, error));
  }
}

void clip_sync_notify(ClipTransferReporter& reporter, const std::shared_ptr<ClipHistory>& history,
                      const boost::asio::any_io_executor& blocking, std::string_view peer,
                      const ClipSyncEvent& event) {
  switch (event.kind) {
    case ClipSyncEvent::Kind::transfer:
      if (!std::holds_alternative<vq::msg::ClipEmpty>(event.content)) {
        if (event.dir == ClipDir::out) {
          history_mark_sent(history, event.content, peer);
        } else {
          record_clip_history(history, blocking, event.content, std::string(peer));
        }
      }
      report_done(reporter, event.dir, event.content);
      break;
    case ClipSyncEvent::Kind::progress:
      report_progress(reporter, event.dir, event.progress);
      break;
    case ClipSyncEvent::Kind::note:
      report_failed(reporter, event.dir, event.text);
      break;
    case ClipSyncEvent::Kind::older:
      report_stale(reporter);
      break;
  }
}

}  // namespace tolva
