// Who sits at the machine: the portable part and the test file's backend.
#include "tolva/run/console_session.hpp"

#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/session_id.hpp"
#include "vq-net/json_text.hpp"

namespace tolva {

namespace fs = std::filesystem;

namespace {

class FileSessions final : public ConsoleSessions {
 public:
  explicit FileSessions(fs::path path) : path_(std::move(path)) {}
  ConsoleView read() override {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_console_file(text).value_or(ConsoleView{});
  }
  int wake_fd() override { return -1; }
  void rearm() override {}

 private:
  fs::path path_;
};

const LoginSession* find_session(const ConsoleView& view, std::string_view id) {
  for (const LoginSession& s : view.sessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<ConsoleSessions> make_file_sessions(fs::path path) {
  return std::make_unique<FileSessions>(std::move(path));
}

std::unique_ptr<ConsoleSessions> make_console_sessions() {
  if (const char* file = std::getenv("TOLVA_TEST_CONSOLE"); file != nullptr && *file != '\0') {
    return make_file_sessions(file);
  }
  return make_logind_sessions();
}

std::optional<ConsoleView> parse_console_file(std::string_view text) {
  const nlohmann::json value = vq::parse_json_or_discarded(text);
  if (!value.is_object()) return std::nullopt;
  ConsoleView view;
  if (auto active = value.find("active"); active != value.end() && active->is_string()) {
    view.active = active->get<std::string>();
  }
  auto list = value.find("sessions");
  if (list == value.end()) return view;
  if (!list->is_array()) return std::nullopt;
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) return std::nullopt;
    LoginSession s;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) return std::nullopt;
    s.id = id->get<std::string>();
    if (auto uid = item.find("uid"); uid != item.end()) {
      if (!uid->is_number_unsigned() || uid->get<std::uint64_t>() > 0xFFFFFFFEu) {
        return std::nullopt;
      }
      s.uid = uid->get<unsigned>();
    }
    if (auto klass = item.find("class"); klass != item.end() && klass->is_string()) {
      s.klass = klass->get<std::string>();
    }
    if (auto display = item.find("display"); display != item.end() && display->is_string()) {
      s.display = display->get<std::string>();
    }
    view.sessions.push_back(std::move(s));
  }
  return view;
}

std::vector<SessionEvent> session_diffs(const ConsoleView& before, const ConsoleView& after) {
  std::vector<SessionEvent> out;
  const auto add = [&out](std::uint32_t event, std::string_view id) {
    if (std::optional<std::uint32_t> n = session_number(id)) out.push_back({event, *n});
  };
  for (const LoginSession& s : after.sessions) {
    if (find_session(before, s.id) == nullptr) add(kSessionCreate, s.id);
  }
  for (const LoginSession& s : before.sessions) {
    if (find_session(after, s.id) == nullptr) add(kSessionTerminate, s.id);
  }
  if (before.active != after.active) {
    if (before.active) add(kConsoleDisconnect, *before.active);
    if (after.active) add(kConsoleConnect, *after.active);
  }
  return out;
}

std::optional<std::uint32_t> console_session_number(const ConsoleView& view) {
  if (!view.active) return std::nullopt;
  return session_number(*view.active);
}

std::optional<fs::path> console_user_home(const ConsoleView& view) {
  if (!view.active) return std::nullopt;
  const LoginSession* s = find_session(view, *view.active);
  if (s == nullptr || s->klass != "user") return std::nullopt;
  // getpwuid_r: other threads may look users up at the same time.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(s->uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

}  // namespace tolva
