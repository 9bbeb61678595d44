// What a clipboard sync loop hands its caller: its events and the queue of the records the
// client sees. Kept apart from the daemon's reporting so that the command-line client's sync
// needs no daemon header.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vq-asio/channel.hpp"
#include "vq-net/msg_clip.hpp"

namespace tolva {

// out: this daemon sends the content to the peer; in: it receives it.
enum class ClipDir : std::uint8_t { out = 0, in = 1 };

using ClipRecordSender = vq::aio::Sender<nlohmann::json>;
using ClipRecordReceiver = vq::aio::Receiver<nlohmann::json>;

// One event of a sync loop, as the loop's callback gets it.
struct ClipSyncEvent {
  enum class Kind : std::uint8_t { progress, transfer, note, older };
  Kind kind = Kind::transfer;
  ClipDir dir = ClipDir::out;
  vq::msg::ClipProgress progress;  // progress
  vq::msg::ClipContent content;    // transfer; ClipEmpty: none
  std::string text;                // note
};

}  // namespace tolva
