// What a local client sees of a clipboard exchange with a peer: progress of an image either way,
// each content that crossed, failures and contents refused as older, as JSON records on a queue
// that a writer task drains onto the client's connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "tolva/clip/clip_sync_event.hpp"
#include "vq-asio/channel.hpp"
#include "vq-net/msg_clip.hpp"

namespace tolva {

class ClipHistory;

std::string_view clip_dir_text(ClipDir dir);

// One per exchange with one peer; used only from the exchange's task.
struct ClipTransferReporter {
  struct Slot {
    bool active = false;  // an image in this direction reported progress and has not ended
    vq::msg::ClipProgress last;
    std::uint64_t published_percent = 0;
  };
  std::array<Slot, 2> slots;  // out, in
  ClipRecordSender records;
};

// Queues an owner's own record; dropped when the writer has gone.
void publish_record(const ClipRecordSender& records, nlohmann::json record);

// A record at 0, at most one per whole percent, and at the end.
void report_progress(ClipTransferReporter& reporter, ClipDir dir, const vq::msg::ClipProgress& p);
// ClipEmpty stands for no content.
void report_done(ClipTransferReporter& reporter, ClipDir dir, const vq::msg::ClipContent& content);
void report_stale(ClipTransferReporter& reporter);
void report_failed(ClipTransferReporter& reporter, ClipDir dir, std::string why);
// Every image still in flight, out first, fails with how far it got, or with `error` itself
// when that already says so ("就断了").
void report_connection_lost(ClipTransferReporter& reporter, std::string_view error);

// The text of a connection loss for an image in flight.
std::string clip_lost_text(const vq::msg::ClipProgress& at, std::string_view error);

// The requesting side's callback: the history bookkeeping, then the records.
void clip_sync_notify(ClipTransferReporter& reporter, const std::shared_ptr<ClipHistory>& history,
                      const boost::asio::any_io_executor& blocking, std::string_view peer,
                      const ClipSyncEvent& event);

}  // namespace tolva
