// The two-way clipboard sync that both ends of a `clip` "sync" stream run, the one-off reply of
// the current content, the requesting side's wrapper that ends with the local client, and the
// writer of the records the client sees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/clip/clip_sync_event.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-desktop/clipboard.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_clip.hpp"

namespace tolva {

struct PasteState;

// The clipboard as a sync uses it.
struct ClipAccess {
  std::shared_ptr<vq::desktop::Clipboard> clip;
  // The clipboard's change counter; none: unavailable, and the clipboard is read at every tick.
  std::function<std::optional<std::uint32_t>()> seq;
  boost::asio::any_io_executor blocking;  // PNG work of image records
  // Whether paste typing of the run put a content of that digest on the clipboard lately: those
  // are not sent on. Empty: none.
  std::function<bool(const vq::msg::ClipDigest&)> own_recently;
  // How pictures from the peer are decoded; no gate: without limits (a local client's).
  vq::msg::ClipDecodeLimit decodes;
};

// The process's clipboard handle with the system's change counter; fails as `clipboard` does.
// Daemon side (clip_access.cpp): the handle follows the process's role.
vq::Result<ClipAccess> process_clip_access(const boost::asio::any_io_executor& blocking,
                                           std::shared_ptr<PasteState> paste);
// The same for a program that is only ever a user's own process: the X11 worker, started here.
vq::Result<ClipAccess> x11_clip_access(const boost::asio::any_io_executor& blocking);
// The text of a clipboard that did not start: "<device>：<why>（DISPLAY=…）".
vq::Error clip_start_error(const vq::Error& why);

// Where an always-sync session starts: whether a local content is known, and its digest. With
// one, the loop reads nothing at its start and takes its first look 1.5 s later.
struct ClipStartPoint {
  bool known = false;
  vq::msg::ClipDigest digest{};
};

// Called on the loop's task for every event.
using ClipSyncCallback = std::function<void(const ClipSyncEvent&)>;

// Runs until the sync ends; it never ends well on its own: the error says why it stopped
// ("对方关了" when the peer went away). `stream` is read and written; it must outlive the call.
template <class Stream>
boost::asio::awaitable<vq::Result<void>> clip_apply_incoming(Stream& stream, ClipAccess access,
                                                             std::optional<ClipStartPoint> start,
                                                             ClipSyncCallback callback);

// Stamps the content and writes it once, with no progress.
template <class Stream>
boost::asio::awaitable<vq::Result<void>> clip_reply_current(Stream& stream,
                                                            const vq::msg::ClipContent& content,
                                                            boost::asio::any_io_executor blocking);

// The loop beside a read of the local client's connection: the loop's result when it ends first;
// success when the client's connection ends or fails first, which stops the sync.
template <class Stream>
boost::asio::awaitable<vq::Result<void>> clip_sync_until_closed(Stream& stream, ClipAccess access,
                                                                ClipSyncCallback callback,
                                                                CtlStream& client);

// Writes each record as one message frame until the queue is closed and empty, or a write fails.
boost::asio::awaitable<void> clip_record_writer(ClipRecordReceiver records, CtlStream& client);

}  // namespace tolva
