// Who sits at the machine, from logind through sd-login.
#include <systemd/sd-login.h>

#include <cstdlib>
#include <memory>

#include "tolva/run/console_session.hpp"

namespace tolva {

namespace {

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

struct MonitorUnref {
  void operator()(sd_login_monitor* m) const { sd_login_monitor_unref(m); }
};

std::string session_text(int (*get)(const char*, char**), const char* id) {
  char* raw = nullptr;
  if (get(id, &raw) < 0 || raw == nullptr) return {};
  Text owned(raw);
  return std::string(raw);
}

class LogindSessions final : public ConsoleSessions {
 public:
  ConsoleView read() override {
    ConsoleView view;
    char** ids = nullptr;
    const int n = sd_get_sessions(&ids);
    for (int i = 0; i < n; ++i) {
      Text id(ids[i]);
      LoginSession s;
      s.id = id.get();
      uid_t uid = 0;
      if (sd_session_get_uid(id.get(), &uid) >= 0) s.uid = uid;
      s.klass = session_text(sd_session_get_class, id.get());
      s.display = session_text(sd_session_get_display, id.get());
      view.sessions.push_back(std::move(s));
    }
    std::free(ids);
    char* active = nullptr;
    if (sd_seat_get_active("seat0", &active, nullptr) >= 0 && active != nullptr) {
      Text owned(active);
      view.active = std::string(active);
    }
    return view;
  }

  int wake_fd() override {
    if (!monitor_) {
      sd_login_monitor* m = nullptr;
      if (sd_login_monitor_new("session", &m) < 0) return -1;
      monitor_.reset(m);
    }
    return sd_login_monitor_get_fd(monitor_.get());
  }

  void rearm() override {
    if (monitor_) sd_login_monitor_flush(monitor_.get());
  }

 private:
  std::unique_ptr<sd_login_monitor, MonitorUnref> monitor_;
};

}  // namespace

std::unique_ptr<ConsoleSessions> make_logind_sessions() {
  return std::make_unique<LogindSessions>();
}

}  // namespace tolva
