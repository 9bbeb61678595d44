// Paste runs through the clipboard, the paste lock, the delayed restore, and the record of the
// contents the run put on the clipboard.
#include "tolva/desktop/desk_text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tolva/core/daemon_log.hpp"
#include "tolva/desktop/desk_ctl.hpp"
#include "vq-asio/async_mutex.hpp"
#include "vq-asio/task.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace ie = vq::msg::input_event;
using vq::Result;
using vq::aio::AsyncMutex;
using vq::msg::ClipContent;

namespace {

std::shared_ptr<spdlog::logger> desk_text_log() { return target_logger("tolva::desk_text"); }

constexpr auto kAfterSet = std::chrono::milliseconds(60);
constexpr auto kAfterChord = std::chrono::milliseconds(150);
constexpr auto kRestoreDelay = std::chrono::milliseconds(1200);
constexpr auto kOwnContentAge = std::chrono::seconds(30);

// What the clipboard held before a paste run: nothing (empty or unreadable), a file list, or a
// text or an image.
using SavedClipboard = vq::desktop::ClipPaste;

struct PendingRestore {
  std::string typed;  // the text the last paste run left on the clipboard
  SavedClipboard saved;
  vq::aio::Task<Result<void>> task;
  std::uint64_t generation = 0;
};

struct OwnContent {
  vq::msg::ClipDigest identity;
  std::chrono::steady_clock::time_point at;
};

struct OwnContents {
  std::mutex mutex;
  std::vector<OwnContent> entries;
};

}  // namespace

struct PasteState {
  // Serialises every paste run and clipboard restore of the run.
  AsyncMutex lock;
  // Only touched while holding the lock.
  std::optional<PendingRestore> slot;
  std::atomic<std::uint64_t> restore_generation{0};
  OwnContents own;
};

std::shared_ptr<PasteState> make_paste_state() { return std::make_shared<PasteState>(); }

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

Result<void> inject_text(vq::desktop::Injector& target, std::string text) {
  // The injector turns TAB into the Tab key and LF or CR into Enter.
  const vq::msg::InputEvent event(ie::Text{std::move(text)});
  return target.inject(event);
}

asio::awaitable<bool> clipboard_holds_text(DeskClipboard& clip, const std::string& text) {
  Result<ClipContent> content = co_await clip.clip_get();
  if (!content) co_return false;
  const auto* held = std::get_if<vq::msg::ClipText>(&*content);
  co_return held != nullptr && held->text == text;
}

// True when it restored. Someone else's copy since the paste run is left alone.
asio::awaitable<bool> put_back_clipboard(PasteState& paste, DeskClipboard& clip,
                                         const std::string& typed, SavedClipboard saved) {
  if (!co_await clipboard_holds_text(clip, typed)) co_return false;
  Result<void> put;
  if (auto* files = std::get_if<std::vector<std::string>>(&saved)) {
    put = co_await clip.clip_set_files(std::move(*files));
  } else if (auto* content = std::get_if<ClipContent>(&saved)) {
    note_own_clipboard(paste, *content);
    put = co_await clip.clip_set(std::move(*content));
  } else {
    co_return false;  // it was empty: the typed text stays
  }
  if (!put) {
    desk_text_log()->warn("粘贴打字：剪贴板放不回原来的：{}", put.error().text());
    co_return false;
  }
  desk_text_log()->info("粘贴打字：剪贴板放回原来的了");
  co_return true;
}

// Holds the state weakly: the state owns this task through its slot.
asio::awaitable<Result<void>> delayed_paste_restore(std::weak_ptr<PasteState> weak,
                                                    std::shared_ptr<DeskClipboard> clip,
                                                    std::uint64_t generation) {
  co_await sleep_for(kRestoreDelay);
  std::shared_ptr<PasteState> paste = weak.lock();
  if (!paste) co_return Result<void>{};
  AsyncMutex::Guard held = co_await paste->lock.lock();
  std::optional<PendingRestore>& slot = paste->slot;
  // A later paste run or an early restore took it over.
  if (!slot || slot->generation != generation) co_return Result<void>{};
  PendingRestore pending = std::move(*slot);
  slot.reset();
  if (co_await put_back_clipboard(*paste, *clip, pending.typed, std::move(pending.saved))) {
    co_await sleep_for(kAfterChord);
  }
  co_return Result<void>{};
}

vq::msg::InputEvent chord_key(const char* code, const char* key, bool down) {
  return vq::msg::InputEvent(ie::Key{code, key, down, std::nullopt});
}

asio::awaitable<Result<void>> paste_run(std::shared_ptr<PasteState> paste, const std::string& text,
                                        vq::desktop::Injector& target) {
  AsyncMutex::Guard held = co_await paste->lock.lock();
  Result<std::shared_ptr<DeskClipboard>> got = desk_clipboard();
  if (!got) co_return got.error();
  std::shared_ptr<DeskClipboard> clip = std::move(*got);

  std::optional<PendingRestore> pending = std::exchange(paste->slot, std::nullopt);
  SavedClipboard saved;
  if (pending) {
    pending->task.cancel();
    // Runs in a row keep the clipboard from before the first of them.
    if (co_await clipboard_holds_text(*clip, pending->typed)) {
      saved = std::move(pending->saved);
    } else {
      saved = co_await vq::desktop::clip_files_with_paste(*clip);
    }
    pending.reset();
  } else {
    saved = co_await vq::desktop::clip_files_with_paste(*clip);
  }

  ClipContent content(vq::msg::ClipText{text});
  note_own_clipboard(*paste, content);
  if (Result<void> put = co_await clip->clip_set(std::move(content)); !put) co_return put;
  co_await sleep_for(kAfterSet);

  desk_text_log()->info("粘贴打字：{} 个字，经{}放剪贴板，{}", char_count(text), "X 的剪贴板",
                        "看不出焦点在哪：Ctrl+V");
  const vq::msg::InputEvent chord[] = {chord_key("ControlLeft", "Control", true),
                                       chord_key("KeyV", "v", true), chord_key("KeyV", "v", false),
                                       chord_key("ControlLeft", "Control", false)};
  for (const vq::msg::InputEvent& e : chord) {
    if (Result<void> sent = target.inject(e); !sent) co_return sent;
  }
  co_await sleep_for(kAfterChord);

  const std::uint64_t generation = paste->restore_generation.fetch_add(1);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  vq::aio::Task<Result<void>> task =
      vq::aio::Task<Result<void>>::spawn(ex, delayed_paste_restore(paste, clip, generation));
  PendingRestore next;
  next.typed = text;
  next.saved = std::move(saved);
  next.task = std::move(task);
  next.generation = generation;
  paste->slot.emplace(std::move(next));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> paste_typing(std::shared_ptr<PasteState> paste, std::string text,
                                           vq::desktop::Injector& target) {
  co_return co_await paste_typing(std::move(paste), std::move(text), target,
                                  paste_typing_test_mode());
}

asio::awaitable<Result<void>> paste_typing(std::shared_ptr<PasteState> paste, std::string text,
                                           vq::desktop::Injector& target, bool test_mode) {
  std::vector<TypingRun> runs = split_typing_runs(text, test_mode, test_mode);
  const bool any_paste =
      std::any_of(runs.begin(), runs.end(), [](const TypingRun& r) { return r.paste; });
  if (!any_paste) co_return inject_text(target, std::move(text));
  for (TypingRun& run : runs) {
    Result<void> done;
    if (run.paste) {
      done = co_await paste_run(paste, run.text, target);
    } else {
      done = inject_text(target, std::move(run.text));
    }
    if (!done) co_return done;
  }
  co_return Result<void>{};
}

Result<void> paste_typing_blocking(std::shared_ptr<PasteState> paste,
                                   const asio::any_io_executor& ex, std::string text,
                                   vq::desktop::Injector& target) {
  auto typed = paste_typing(std::move(paste), std::move(text), target);
  return asio::co_spawn(ex, std::move(typed), asio::use_future).get();
}

asio::awaitable<void> finish_paste_restore(std::shared_ptr<PasteState> paste) {
  AsyncMutex::Guard held = co_await paste->lock.lock();
  std::optional<PendingRestore> pending = std::exchange(paste->slot, std::nullopt);
  if (!pending) co_return;
  pending->task.cancel();
  Result<std::shared_ptr<DeskClipboard>> clip = desk_clipboard();
  if (!clip) co_return;
  if (co_await put_back_clipboard(*paste, **clip, pending->typed, std::move(pending->saved))) {
    co_await sleep_for(kAfterChord);
  }
}

void note_own_clipboard(PasteState& paste, const ClipContent& content) {
  note_own_clipboard(paste, content, std::chrono::steady_clock::now());
}

void note_own_clipboard(PasteState& paste, const ClipContent& content,
                        std::chrono::steady_clock::time_point now) {
  const std::optional<vq::msg::ClipDigest> identity = vq::msg::clip_content_hash(content);
  if (!identity) return;
  OwnContents& list = paste.own;
  std::lock_guard lock(list.mutex);
  std::erase_if(list.entries, [&](const OwnContent& e) {
    return e.identity == *identity ||
           std::chrono::duration_cast<std::chrono::seconds>(now - e.at).count() > 29;
  });
  list.entries.push_back(OwnContent{*identity, now});
}

bool clip_seen_recently(PasteState& paste, const vq::msg::ClipDigest& identity) {
  return clip_seen_recently(paste, identity, std::chrono::steady_clock::now());
}

bool clip_seen_recently(PasteState& paste, const vq::msg::ClipDigest& identity,
                        std::chrono::steady_clock::time_point now) {
  OwnContents& list = paste.own;
  std::lock_guard lock(list.mutex);
  return std::any_of(list.entries.begin(), list.entries.end(), [&](const OwnContent& e) {
    return e.identity == identity && now - e.at < kOwnContentAge;
  });
}

}  // namespace tolva
