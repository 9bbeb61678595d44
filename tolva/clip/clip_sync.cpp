// The sync loop: a reader task feeding a queue of 64, a 300 ms look at the local clipboard, and
// judging and applying under the process's apply lock.
#include "tolva/clip/clip_sync.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Error;
using vq::Result;
using vq::msg::ClipContent;
using vq::msg::ClipDigest;
using vq::msg::ClipEmpty;
using vq::msg::ClipProgress;
using vq::msg::ClipReceived;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> clip_sync_log() { return target_logger("tolva::clip"); }

constexpr std::size_t kReceiveQueue = 64;
constexpr auto kTick = std::chrono::milliseconds(300);
constexpr auto kFirstLookWithStart = std::chrono::milliseconds(1500);

struct ReadFailed {
  std::string text;
};
using ReaderItem = std::variant<ClipReceived, ClipProgress, vq::msg::ClipNotice, ReadFailed>;

// Reads record after record into the queue; stops after an error or once the loop is gone.
template <class Stream>
asio::awaitable<void> clip_stream_reader(Stream& stream, vq::aio::Sender<ReaderItem> queue,
                                         asio::any_io_executor blocking,
                                         vq::msg::ClipDecodeLimit decodes) {
  // Progress is offered without waiting: a full queue drops it.
  vq::msg::ClipProgressFn progress = [queue](const ClipProgress& p) {
    static_cast<void>(queue.try_send(ReaderItem(p)));
  };
  for (;;) {
    // A queued picture keeps its share of the decode budget until the loop is done with it.
    Result<vq::msg::ClipRead> got =
        co_await vq::msg::read_clip_body(stream, blocking, progress, decodes);
    if (!got) {
      ReaderItem failed = ReadFailed{full_text(got.error())};
      co_await queue.send(std::move(failed));
      co_return;
    }
    ReaderItem item = std::holds_alternative<ClipReceived>(*got)
                          ? ReaderItem(std::get<ClipReceived>(std::move(*got)))
                          : ReaderItem(std::get<vq::msg::ClipNotice>(std::move(*got)));
    if (!co_await queue.send(std::move(item))) co_return;
  }
}

// Set by the requesting side when its local client goes away.
struct ClipStop {
  explicit ClipStop(const asio::any_io_executor& ex) : wake(ex) {}
  std::atomic<bool> stopped{false};
  vq::aio::Notify wake;
};

template <class Stream>
class SyncLoop {
 public:
  SyncLoop(Stream& stream, ClipAccess access, ClipSyncCallback callback)
      : stream_(stream), access_(std::move(access)), callback_(std::move(callback)) {}

  asio::awaitable<Result<void>> run(std::optional<ClipStartPoint> start,
                                    std::shared_ptr<ClipStop> stop) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = vq::aio::make_channel<ReaderItem>(kReceiveQueue);
    vq::aio::Task<> reader = vq::aio::Task<>::spawn(
        ex, clip_stream_reader(stream_, std::move(tx), access_.blocking, access_.decodes));
    Result<void> result = co_await body(rx, start, stop);
    // The reader holds the stream: it ends before the stream may go.
    reader.cancel();
    rx = vq::aio::Receiver<ReaderItem>();
    co_await reader.join();
    co_return result;
  }

 private:
  void emit(ClipSyncEvent event) {
    if (callback_) callback_(event);
  }

  std::optional<std::uint32_t> seq() const {
    return access_.seq ? access_.seq() : std::optional<std::uint32_t>();
  }

  asio::awaitable<Result<void>> body(vq::aio::Receiver<ReaderItem>& rx,
                                     std::optional<ClipStartPoint> start,
                                     const std::shared_ptr<ClipStop>& stop) {
    auto ex = co_await asio::this_coro::executor;
    const Clock::time_point began = Clock::now();
    if (!start) {
      Result<ClipContent> now = co_await access_.clip->clip_get();
      if (!now) co_return now.error();
      if (std::optional<ClipDigest> digest = vq::msg::clip_content_hash(*now)) {
        {
          vq::msg::ClipStateGuard g = vq::msg::lock_clip_state();
          if (!g.state.known) {
            // Found, never announced: version 0, so that a reply stamps it afresh.
            g.state.known = true;
            g.state.hash = *digest;
            g.state.version = 0;
            g.state.origin = g.state.own_origin;
          }
        }
        last_digest_ = *digest;
      }
      last_seq_ = seq();
    } else if (start->known) {
      last_digest_ = start->digest;
    }
    vq::msg::Ver opening;
    {
      vq::msg::ClipStateGuard g = vq::msg::lock_clip_state();
      opening = vq::msg::clip_version_now(g.state, vq::msg::now_ms());
    }
    const vq::msg::ClipMsg hello = vq::msg::clip_msg::Empty{opening};
    if (Result<void> w = co_await vq::msg::write_msg(stream_, hello); !w) co_return w;

    Clock::time_point next_tick = start ? began + kFirstLookWithStart : began;
    asio::steady_timer timer(ex);
    for (;;) {
      if (stop && stop->stopped) co_return Result<void>{};
      if (Clock::now() >= next_tick) {
        next_tick += kTick;
        if (next_tick <= Clock::now()) next_tick = Clock::now() + kTick;
        if (Result<void> checked = co_await local_check(); !checked) co_return checked;
        continue;
      }
      vq::aio::Receiver<ReaderItem>::Taken taken = rx.try_receive();
      if (taken.item) {
        std::optional<Result<void>> end = co_await handle(std::move(*taken.item));
        if (end) co_return std::move(*end);
        continue;
      }
      if (taken.closed) co_return Error::io(vq::IoKind::unexpected_eof, "对方关了");
      timer.expires_at(next_tick);
      if (stop) {
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || rx.wait() ||
                  stop->wake.wait());
      } else {
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || rx.wait());
      }
    }
  }

  // A local change since the last look is stamped and sent.
  asio::awaitable<Result<void>> local_check() {
    const std::optional<std::uint32_t> now_seq = seq();
    if (now_seq && last_seq_ && *now_seq == *last_seq_) co_return Result<void>{};
    last_seq_ = now_seq;
    Result<ClipContent> got = co_await access_.clip->clip_get();
    if (!got) co_return got.error();
    std::optional<ClipDigest> digest = vq::msg::clip_content_hash(*got);
    if (!digest) co_return Result<void>{};
    if (access_.own_recently && access_.own_recently(*digest)) co_return Result<void>{};
    const bool unchanged = last_digest_ && *last_digest_ == *digest;
    vq::msg::Ver stamp;
    {
      vq::msg::ClipStateGuard g = vq::msg::lock_clip_state();
      if (unchanged && !g.state.known) {
        // Held since the start point and never announced: a fresh stamp taken now would make it
        // beat a copy the peer made after the sync began. Version 0, as the start read records.
        vq::msg::clip_version_record(g.state, *digest, vq::msg::Ver{0, g.state.own_origin});
        co_return Result<void>{};
      }
      stamp = vq::msg::clip_version_stamp(g.state, *digest, vq::msg::now_ms());
    }
    if (unchanged) co_return Result<void>{};
    last_digest_ = *digest;
    vq::msg::ClipProgressFn progress = [this](const ClipProgress& p) {
      emit(ClipSyncEvent{ClipSyncEvent::Kind::progress, ClipDir::out, p, ClipEmpty{}, {}});
    };
    const ClipContent& content = *got;
    Result<void> written =
        co_await vq::msg::write_clip_body(stream_, stamp, content, access_.blocking, progress);
    if (!written) co_return written;
    emit(ClipSyncEvent{ClipSyncEvent::Kind::transfer, ClipDir::out, {}, std::move(*got), {}});
    co_return Result<void>{};
  }

  // None: the sync goes on.
  asio::awaitable<std::optional<Result<void>>> handle(ReaderItem item) {
    if (auto* progress = std::get_if<ClipProgress>(&item)) {
      emit(ClipSyncEvent{ClipSyncEvent::Kind::progress, ClipDir::in, *progress, ClipEmpty{}, {}});
      co_return std::nullopt;
    }
    if (auto* notice = std::get_if<vq::msg::ClipNotice>(&item)) {
      emit(ClipSyncEvent{
          ClipSyncEvent::Kind::note, ClipDir::in, {}, ClipEmpty{}, std::move(notice->text)});
      co_return std::nullopt;
    }
    if (auto* failed = std::get_if<ReadFailed>(&item)) {
      co_return Result<void>(Error::msg(std::move(failed->text)));
    }
    ClipReceived& received = std::get<ClipReceived>(item);
    std::optional<ClipDigest> digest = vq::msg::clip_content_hash(received.content);
    if (!digest) {
      // The peer's clipboard is empty: only its clock counts; ours is never cleared.
      if (received.v) {
        vq::msg::ClipStateGuard g = vq::msg::lock_clip_state();
        vq::msg::clip_version_seen(g.state, received.v->t);
      }
      co_return std::nullopt;
    }
    if (Result<void> checked = co_await local_check(); !checked) co_return checked;
    vq::aio::AsyncMutex::Guard applying = co_await vq::msg::clip_apply_lock().lock();
    vq::msg::ClipVerdict verdict;
    {
      vq::msg::ClipStateGuard g = vq::msg::lock_clip_state();
      verdict = vq::msg::clip_version_accept(g.state, *digest, received.v, vq::msg::now_ms());
    }
    switch (verdict.kind) {
      case vq::msg::ClipVerdictKind::older:
        clip_sync_log()->info("剪贴板：收到的一份比本机现在的旧，没放");
        emit(ClipSyncEvent{ClipSyncEvent::Kind::older, ClipDir::in, {}, ClipEmpty{}, {}});
        break;
      case vq::msg::ClipVerdictKind::same:
        last_digest_ = *digest;
        emit(ClipSyncEvent{
            ClipSyncEvent::Kind::transfer, ClipDir::in, {}, std::move(received.content), {}});
        break;
      case vq::msg::ClipVerdictKind::accept: {
        ClipContent copy = received.content;
        Result<void> put = co_await access_.clip->clip_set(std::move(copy));
        if (!put) {
          emit(ClipSyncEvent{
              ClipSyncEvent::Kind::note, ClipDir::in, {}, ClipEmpty{}, full_text(put.error())});
          break;
        }
        {
          vq::msg::ClipStateGuard g = vq::msg::lock_clip_state();
          vq::msg::clip_version_record(g.state, *digest, verdict.stamp);
        }
        last_digest_ = *digest;
        emit(ClipSyncEvent{
            ClipSyncEvent::Kind::transfer, ClipDir::in, {}, std::move(received.content), {}});
        break;
      }
    }
    co_return std::nullopt;
  }

  Stream& stream_;
  ClipAccess access_;
  ClipSyncCallback callback_;
  std::optional<ClipDigest> last_digest_;
  std::optional<std::uint32_t> last_seq_;
};

// Reads the client's connection in small chunks until it ends or fails, then stops the sync.
asio::awaitable<void> watch_client(CtlStream& client, std::shared_ptr<ClipStop> stop) {
  std::array<std::uint8_t, 64> scratch{};
  for (;;) {
    auto [ec, n] =
        co_await client.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  stop->stopped = true;
  stop->wake.notify();
}

}  // namespace

std::shared_ptr<vq::msg::ClipDecodeGate> make_clip_decode_gate() {
  return std::make_shared<vq::msg::ClipDecodeGate>();
}

Error clip_start_error(const Error& why) {
  const char* display = std::getenv("DISPLAY");
  return Error::msg(device_name() + "：" + full_text(why) +
                    "（DISPLAY=" + (display ? display : "") + "）");
}

Result<ClipAccess> x11_clip_access(const asio::any_io_executor& blocking) {
  Result<std::shared_ptr<vq::desktop::Clipboard>> clip = vq::desktop::start_clip_thread();
  if (!clip) return clip_start_error(clip.error());
  return ClipAccess{
      std::move(*clip), [] { return vq::desktop::x11_clip_changes(); }, blocking, {}, {}};
}

template <class Stream>
asio::awaitable<Result<void>> clip_apply_incoming(Stream& stream, ClipAccess access,
                                                  std::optional<ClipStartPoint> start,
                                                  ClipSyncCallback callback) {
  SyncLoop<Stream> loop(stream, std::move(access), std::move(callback));
  co_return co_await loop.run(start, nullptr);
}

template <class Stream>
asio::awaitable<Result<void>> clip_reply_current(Stream& stream, const ClipContent& content,
                                                 asio::any_io_executor blocking) {
  std::optional<vq::msg::Ver> stamp;
  if (std::optional<ClipDigest> digest = vq::msg::clip_content_hash(content)) {
    vq::msg::ClipStateGuard g = vq::msg::lock_clip_state();
    stamp = vq::msg::clip_reply_stamp(g.state, *digest, vq::msg::now_ms());
  }
  co_return co_await vq::msg::write_clip_body(stream, stamp, content, std::move(blocking));
}

template <class Stream>
asio::awaitable<Result<void>> clip_sync_until_closed(Stream& stream, ClipAccess access,
                                                     ClipSyncCallback callback, CtlStream& client) {
  auto ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<ClipStop>(ex);
  vq::aio::Task<> watcher = vq::aio::Task<>::spawn(ex, watch_client(client, stop));
  SyncLoop<Stream> loop(stream, std::move(access), std::move(callback));
  Result<void> result = co_await loop.run(std::nullopt, stop);
  watcher.cancel();
  co_await watcher.join();
  co_return result;
}

asio::awaitable<void> clip_record_writer(ClipRecordReceiver records, CtlStream& client) {
  for (;;) {
    std::optional<nlohmann::json> record = co_await records.receive();
    if (!record) co_return;
    const std::string body = vq::json_text(*record);
    if (Result<void> w = co_await vq::msg::write_msg_body(client, body); !w) co_return;
  }
}

template asio::awaitable<Result<void>> clip_apply_incoming<vq::net::Stream>(
    vq::net::Stream&, ClipAccess, std::optional<ClipStartPoint>, ClipSyncCallback);
template asio::awaitable<Result<void>> clip_apply_incoming<CtlStream>(CtlStream&, ClipAccess,
                                                                      std::optional<ClipStartPoint>,
                                                                      ClipSyncCallback);
template asio::awaitable<Result<void>> clip_reply_current<vq::net::Stream>(vq::net::Stream&,
                                                                           const ClipContent&,
                                                                           asio::any_io_executor);
template asio::awaitable<Result<void>> clip_reply_current<CtlStream>(CtlStream&, const ClipContent&,
                                                                     asio::any_io_executor);
template asio::awaitable<Result<void>> clip_sync_until_closed<vq::net::Stream>(vq::net::Stream&,
                                                                               ClipAccess,
                                                                               ClipSyncCallback,
                                                                               CtlStream&);
template asio::awaitable<Result<void>> clip_sync_until_closed<CtlStream>(CtlStream&, ClipAccess,
                                                                         ClipSyncCallback,
                                                                         CtlStream&);

}  // namespace tolva
