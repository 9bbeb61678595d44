// The list of live desktop sessions of one daemon run: who is watching this machine, told to the
// local user interfaces through the `desk` event, and each session's way to its viewer. Also
// the session's desktop controls: chat both ways, lock and reboot, input blocking, the privacy
// curtain, the clipboard watch, and the split of typed text into keys and pasted runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/desktop/desk_clipboard.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/task.hpp"
#include "vq-desktop/local_actions.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_clip.hpp"
#include "vq-net/msg_desk.hpp"

namespace tolva {

// The answer to a view-only session that asks for input.
inline constexpr std::string_view kViewOnlyRefusal = "只看的会话不能做这个";

struct AuthState;

// One entry of the list.
struct DeskViewer {
  std::string viewer_id;
  std::uint64_t number = 0;
  vq::aio::Sender<std::string> control;  // the session's queue of records for its viewer
};

// The list itself, owned by the daemon run and shared by its sessions' registrations.
struct DeskSessions {
  std::mutex mutex;
  std::vector<DeskViewer> entries;
  std::uint64_t last_number = 0;  // numbers are never reused within a run
};

// A session's registration. Dropping it removes the session's entries and tells the user
// interfaces that the viewer left, exactly once.
class DeskViewerGuard {
 public:
  DeskViewerGuard() = default;
  DeskViewerGuard(std::shared_ptr<DeskSessions> sessions, std::shared_ptr<AuthState> auth,
                  std::string from, std::string name, std::uint64_t number)
      : sessions_(std::move(sessions)),
        auth_(std::move(auth)),
        from_(std::move(from)),
        name_(std::move(name)),
        number_(number) {}
  DeskViewerGuard(DeskViewerGuard&& o) noexcept
      : sessions_(std::move(o.sessions_)),
        auth_(std::move(o.auth_)),
        from_(std::move(o.from_)),
        name_(std::move(o.name_)),
        number_(std::exchange(o.number_, 0)) {}
  DeskViewerGuard& operator=(DeskViewerGuard&& o) noexcept {
    if (this != &o) {
      release();
      sessions_ = std::move(o.sessions_);
      auth_ = std::move(o.auth_);
      from_ = std::move(o.from_);
      name_ = std::move(o.name_);
      number_ = std::exchange(o.number_, 0);
    }
    return *this;
  }
  DeskViewerGuard(const DeskViewerGuard&) = delete;
  DeskViewerGuard& operator=(const DeskViewerGuard&) = delete;
  ~DeskViewerGuard() { release(); }

  std::uint64_t number() const { return number_; }
  const std::string& viewer_id() const { return from_; }
  const std::string& viewer_name() const { return name_; }
  // The events of the run that serves the session go through its state.
  const AuthState* auth() const { return auth_.get(); }

 private:
  void release();

  std::shared_ptr<DeskSessions> sessions_;
  std::shared_ptr<AuthState> auth_;
  std::string from_;
  std::string name_;
  std::uint64_t number_ = 0;  // 0: nothing held
};

// Adds the session to the list under the next number (the first is 1) and publishes
// {"ev":"desk","from","name","on":true,"view_only"}.
DeskViewerGuard register_desk_viewer(std::shared_ptr<DeskSessions> sessions,
                                     std::shared_ptr<AuthState> auth, std::string viewer_id,
                                     std::string name, bool view_only,
                                     vq::aio::Sender<std::string> control);

// Removes every entry of `number` and publishes {"ev":"desk","from","name","on":false}, whether
// or not an entry was found.
void release_desk_viewer(DeskSessions& sessions, const AuthState* auth, const std::string& from,
                         const std::string& name, std::uint64_t number);

// The viewer id and number of every live entry, in list order.
std::vector<std::pair<std::string, std::uint64_t>> live_desk_viewers(DeskSessions& sessions);

// ---- desktop controls ----------------------------------------------------------------------

// What the controls do to this machine; tests replace pieces.
struct DeskControls {
  std::function<vq::Result<vq::desktop::MessageThreadGuard>()> block_input;
  std::function<vq::Result<vq::desktop::MessageThreadGuard>()> curtain;
  std::function<vq::Result<std::string>(bool dry_run)> lock;  // blocking
  // Blocking: a program through PATH, waited for.
  std::function<vq::Result<void>(const std::string&, const std::vector<std::string>&)> run;
};
// This machine's input blocking, curtain, session lock and child processes.
DeskControls local_desk_controls();

// One session's controls. Dropping it lets local input go and takes the curtain down when this
// session had set them, then drops the registration.
class DeskCtl {
 public:
  DeskCtl(DeskViewerGuard registration, bool view_only,
          DeskControls controls = local_desk_controls());
  DeskCtl(const DeskCtl&) = delete;
  DeskCtl& operator=(const DeskCtl&) = delete;
  ~DeskCtl();

  bool view_only() const { return view_only_; }
  const std::string& viewer_id() const { return registration_.viewer_id(); }
  const std::string& viewer_name() const { return registration_.viewer_name(); }
  const AuthState* auth() const { return registration_.auth(); }
  bool input_blocked() const { return input_block_.has_value() || input_block_rehearsed_; }
  bool curtain_up() const { return curtain_.has_value() || curtain_rehearsed_; }

 private:
  friend vq::msg::desk_host::Action run_desk_action(DeskCtl& ctl, std::string_view name);
  friend vq::msg::DeskFromHost set_block_input(DeskCtl& ctl, bool on, std::string_view display);
  friend vq::msg::DeskFromHost set_privacy_curtain(DeskCtl& ctl, bool on, std::string_view display);

  DeskViewerGuard registration_;
  bool view_only_ = false;
  DeskControls controls_;
  std::optional<vq::desktop::MessageThreadGuard> input_block_;
  std::optional<vq::desktop::MessageThreadGuard> curtain_;
  bool input_block_rehearsed_ = false;
  bool curtain_rehearsed_ = false;
};

// The first look at a viewer's control record: the answer for the viewer, or none when the
// record is not a desktop control and the session handles it itself. Blocking for `action`.
std::optional<vq::msg::DeskFromHost> handle_desk_record(DeskCtl& ctl,
                                                        const vq::msg::DeskFromViewer& record,
                                                        std::string_view display);
std::optional<vq::msg::DeskFromHost> handle_desk_record(DeskCtl& ctl, const nlohmann::json& record,
                                                        std::string_view display);

// A viewer's chat: its `chat_ack`; the text (cut to 4000 characters) goes to the user
// interfaces as the `chat` event.
vq::msg::desk_host::ChatAck receive_chat(const AuthState* auth, const std::string& viewer_id,
                                         const std::string& viewer_name,
                                         const vq::msg::desk_viewer::Chat& record);
vq::msg::desk_host::ChatAck receive_chat(const AuthState* auth, const std::string& viewer_id,
                                         const std::string& viewer_name,
                                         const nlohmann::json& record);

// The local user's chat to every live session of the viewer, without waiting: the number of
// sessions whose queue took it.
std::size_t post_chat(DeskSessions& sessions, const std::string& viewer_id,
                      const std::string& text);

// `lock` or `reboot`; blocking (both wait for a child process).
vq::msg::desk_host::Action run_desk_action(DeskCtl& ctl, std::string_view name);
vq::msg::DeskFromHost set_block_input(DeskCtl& ctl, bool on, std::string_view display);
vq::msg::DeskFromHost set_privacy_curtain(DeskCtl& ctl, bool on, std::string_view display);

// TOLVA_ACTION_DRYRUN: rehearse lock and reboot; unless it is "power", input blocking and the
// curtain too. Read on every call.
bool action_dry_run();
bool input_dry_run();

// Tells the viewer about files copied on this machine. Holds the files the viewer itself last
// put on the clipboard, so those are not reported back. Dropping it stops the watching task.
class ClipWatch {
 public:
  struct Shared;  // the viewer files, shared with the watching task

  ClipWatch() = default;
  ClipWatch(ClipWatch&& o) noexcept = default;
  ClipWatch& operator=(ClipWatch&& o) noexcept;
  ClipWatch(const ClipWatch&) = delete;
  ClipWatch& operator=(const ClipWatch&) = delete;
  ~ClipWatch() { task_.cancel(); }

  void note_viewer_clip_files(const std::vector<std::string>& paths);
  std::vector<std::string> viewer_files() const;

 private:
  friend vq::Result<ClipWatch> start_clip_watch(const boost::asio::any_io_executor& ex,
                                                boost::asio::any_io_executor blocking,
                                                vq::aio::Sender<std::string> control);
  std::shared_ptr<Shared> shared_;
  vq::aio::Task<vq::Result<void>> task_;
};
// Polls the clipboard's file list every 500 ms on `ex` and queues a `clip_copied` record for
// every new non-empty list the viewer did not put there itself; files are counted on
// `blocking`. Fails with the clipboard's error when there is none.
vq::Result<ClipWatch> start_clip_watch(const boost::asio::any_io_executor& ex,
                                       boost::asio::any_io_executor blocking,
                                       vq::aio::Sender<std::string> control);

// Total size and number of the files under `paths`, without following links; at most 100 000
// paths are looked at. Blocking.
std::pair<std::uint64_t, std::uint64_t> count_files(const std::vector<std::string>& paths);

// ---- typing ---------------------------------------------------------------------------------

// TOLVA_TEST_PASTE_TYPING == "1", read once per process.
bool paste_typing_test_mode();
// Whether a character goes as a key event rather than by pasting.
bool types_as_key(char32_t c);
bool types_as_key(char32_t c, bool test_mode);

struct TypingRun {
  bool paste = false;
  std::string text;  // never empty
  bool operator==(const TypingRun&) const = default;
};
// The maximal runs of neighbouring characters that are typed alike. With `paste_all` every
// character but TAB, LF and CR is pasted; otherwise what types_as_key refuses is.
std::vector<TypingRun> split_typing_runs(std::string_view text, bool paste_all);
std::vector<TypingRun> split_typing_runs(std::string_view text, bool paste_all, bool test_mode);

}  // namespace tolva
