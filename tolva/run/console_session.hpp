// Who sits at the machine: the login sessions, seat0's active one and its user, read from logind
// (sd-login) or, in tests, from the file that TOLVA_TEST_CONSOLE names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva {

struct LoginSession {
  std::string id;  // logind's id ("2", "c1")
  unsigned uid = 0;
  std::string klass;    // "user", "greeter", …
  std::string display;  // the X display, empty when none

  bool operator==(const LoginSession&) const = default;
};

struct ConsoleView {
  std::vector<LoginSession> sessions;
  std::optional<std::string> active;  // seat0's active session

  bool operator==(const ConsoleView&) const = default;
};

class ConsoleSessions {
 public:
  virtual ~ConsoleSessions() = default;
  // A fresh read; any thread, one caller at a time.
  virtual ConsoleView read() = 0;
  // A descriptor that turns readable when the view may have changed; -1: read again on a timer.
  virtual int wake_fd() = 0;
  // After a wake, before the next read.
  virtual void rearm() = 0;
};

std::unique_ptr<ConsoleSessions> make_logind_sessions();
// The test file: {"active": id, "sessions": [{"id", "uid", "class", "display"}, …]}; a file
// that is missing or does not parse reads as no sessions.
std::unique_ptr<ConsoleSessions> make_file_sessions(std::filesystem::path path);
// The test file when TOLVA_TEST_CONSOLE names one, else logind.
std::unique_ptr<ConsoleSessions> make_console_sessions();

std::optional<ConsoleView> parse_console_file(std::string_view text);

// The session-change codes the agent manager is told (the system's numbering).
inline constexpr std::uint32_t kConsoleConnect = 1;
inline constexpr std::uint32_t kConsoleDisconnect = 2;
inline constexpr std::uint32_t kSessionCreate = 10;
inline constexpr std::uint32_t kSessionTerminate = 11;

struct SessionEvent {
  std::uint32_t event = 0;
  std::uint32_t session = 0;

  bool operator==(const SessionEvent&) const = default;
};

// What changed from one view to the next: each new session, each session gone, then the old
// active session's disconnect and the new one's connect. Ids without a number are left out.
std::vector<SessionEvent> session_diffs(const ConsoleView& before, const ConsoleView& after);

// The number of seat0's active session; none when there is none.
std::optional<std::uint32_t> console_session_number(const ConsoleView& view);
// The home directory of the user of seat0's active session (a greeter has none).
std::optional<std::filesystem::path> console_user_home(const ConsoleView& view);

}  // namespace tolva
