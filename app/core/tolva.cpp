// The application state: boot and daemon hosting, settings and the ui map, the status refresh,
// the event subscription and the memory of peers.
#include "app/core/tolva.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QFile>
#include <QJSEngine>
#include <QLocale>
#include <QMetaObject>
#include <QPromise>
#include <QSaveFile>

#include "app/core/app_context.hpp"
#include "app/core/host.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/native.hpp"
#include "app/core/peer_kind.hpp"
#include "tolva/core/defaults.hpp"

namespace tolva::ui {

namespace {

// A boot step that failed, with the text the booting screen shows.
class BootFailure : public std::runtime_error {
 public:
  explicit BootFailure(const QString& text) : std::runtime_error(text.toStdString()) {}
};

const IpcReq kStatusRequest = ipc::Status{};

// The reply's why when it gives one.
std::optional<QString> whyOf(const Json& reply) {
  const Json& why = member(reply, "why");
  if (why.is_string() && !why.get_ref<const std::string&>().empty()) return asText(why);
  return std::nullopt;
}

QString idText(const Json& v) {
  if (v.is_string()) return asText(v);
  if (v.is_number()) return asText(v);
  return QString();
}

const Json& statusPeers(const std::optional<Json>& status) {
  static const Json* none = new Json(Json::array());
  if (!status) return *none;
  const Json& peers = member(*status, "peers");
  return peers.is_array() ? peers : *none;
}

bool entryNames(const Json& entry, const QString& id) { return idText(member(entry, "id")) == id; }

// A wait of at least ms: QCoro's sleep takes a coarse timer, which may fire 5 % early.
QCoro::Task<void> waitAtLeast(std::chrono::milliseconds ms) {
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setSingleShot(true);
  timer.start(ms);
  co_await timer;
}

}  // namespace

struct Tolva::UiEdit {
  QString key;
  std::function<Json(const Json&)> edit;
  QPromise<Json> done;
};

Tolva& Tolva::I() { return AppContext::I().tolva(); }

Tolva* Tolva::create(QQmlEngine*, QJSEngine* js) {
  Tolva* t = &AppContext::of(js).tolva();
  QJSEngine::setObjectOwnership(t, QJSEngine::CppOwnership);
  return t;
}

Tolva::Tolva(QObject* parent) : QObject(parent) {
  unixNow = [] { return QDateTime::currentSecsSinceEpoch(); };
}

Tolva::~Tolva() {
  // A waiting reader of the subscription goes on, finds this object gone and ends.
  if (eventsConn_) eventsConn_->close();
}

// ---- boot and hosting

QCoro::Task<Json> Tolva::req(IpcReq request) { co_return co_await ipcRequest(configDir_, request); }

QCoro::Task<void> Tolva::boot(bool attach, QString dir) {
  QPointer<Tolva> self(this);
  std::optional<QString> failure;
  try {
    if (dir.isEmpty()) dir = Host::configDir();
    configDir_ = dir;
    serviceState_ = co_await nativeServiceState();
    if (!self) co_return;
    recentDir_ = serviceState_ != 0 ? _userDir() : configDir_;

    QString startError;
    if (serviceState_ == 2 && !attach) {
      const CodeText started = co_await nativeServiceCtl(1);
      if (!self) co_return;
      if (started.code != 0) {
        startError = started.text;
      } else {
        serviceState_ = 1;
      }
    }

    Json reply = co_await req(kStatusRequest);
    if (!self) co_return;
    // A service gets 5 s to answer.
    for (int i = 0; serviceState_ == 1 && i < kServicePolls && !has(reply, "server"); ++i) {
      co_await waitAtLeast(timing.statusPoll);
      if (!self) co_return;
      reply = co_await ipcRequest(configDir_, kStatusRequest);
      if (!self) co_return;
    }

    if (!has(reply, "server")) {
      if (attach) throw BootFailure(whyOf(reply).value_or(QStringLiteral("连不上本机后台")));
      if (serviceState_ == 2) {
        throw BootFailure(QStringLiteral("tolva 系统服务没在跑，也起不来：") +
                          (startError.isEmpty()
                               ? QStringLiteral("在终端里 sudo systemctl start tolva"
                                                "（或者重装：sudo tolva service install）")
                               : startError));
      }
      if (serviceState_ == 1) {
        throw BootFailure(QStringLiteral("连不上 tolva 系统服务：") + textAt(reply, "why"));
      }
      // No service and no daemon answering: one in this process.
      _ensureConfig();
      const CodeText started = co_await nativeStart(configDir_);
      if (!self) co_return;
      if (started.code < 0) throw BootFailure(started.text);
      reply = co_await req(kStatusRequest);
      if (!self) co_return;
      const bool slow = started.code == 1 || started.code == 3;
      for (int i = 0; slow && i < kStartPolls && !has(reply, "server"); ++i) {
        co_await waitAtLeast(timing.statusPoll);
        if (!self) co_return;
        reply = co_await ipcRequest(configDir_, kStatusRequest);
        if (!self) co_return;
      }
      if (!has(reply, "server")) {
        if (std::optional<QString> why = whyOf(reply)) throw BootFailure(*why);
        throw BootFailure(slow ? QStringLiteral("后台 1 分钟还没起来：多半是这台连不上网，或者这个"
                                                "应用被限制了联网（看看系统设置里它的联网权限）")
                               : QStringLiteral("后台起来了但连不上本机命令口"));
      }
    }

    inProcess_ = Native::I().running();
    lastStatus_ = reply;
    co_await loadSettings();
    if (!self) co_return;
    _loadRecent();
    _loadKnown();
    ready_ = true;
    lastError_.reset();
    localProblem_.clear();
    // The daemon checks in the background; nothing waits for its answer.
    req(ipc::UpdateCheck{});
    startRefreshTimer();
    if (!eventsStarted_ && !attach) _eventsLoop();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  if (failure) lastError_ = failure;
  emit changed();
}

void Tolva::startRefreshTimer() {
  if (refreshTimer_ != nullptr) return;
  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(timing.refreshPeriod);
  connect(refreshTimer_, &QTimer::timeout, this, [this] { refresh(); });
  refreshTimer_->start();
}

QCoro::Task<void> Tolva::loadSettings() {
  QPointer<Tolva> self(this);
  // Built apart from the wait: GCC 12 cannot keep a braced list of literals in a co_await.
  const IpcReq request = ipc::Settings{};
  Json reply = co_await req(request);
  if (!self) co_return;
  if (isTrue(reply, "ok")) lastSettings_ = std::move(reply);
  emit changed();
}

QCoro::Task<Json> Tolva::saveSettings(Json set) {
  QPointer<Tolva> self(this);
  const IpcReq request = ipc::Settings{nlohmann::json(std::move(set))};
  Json reply = co_await req(request);
  if (!self) co_return reply;
  if (isTrue(reply, "ok")) {
    lastSettings_ = reply;
    // An exported private key goes to its caller only, never into the kept settings.
    lastSettings_.erase("key_private");
  }
  emit changed();
  co_return reply;
}

QCoro::Task<Json> Tolva::updateUi(QString key, std::function<Json(const Json&)> edit) {
  auto e = std::make_shared<UiEdit>();
  e->key = std::move(key);
  e->edit = std::move(edit);
  e->done.start();
  QFuture<Json> done = e->done.future();
  uiEdits_.push_back(e);
  if (!uiEditsRunning_) runUiEdits();
  co_return co_await done;
}

QCoro::Task<void> Tolva::runUiEdits() {
  QPointer<Tolva> self(this);
  uiEditsRunning_ = true;
  while (!uiEdits_.empty()) {
    std::shared_ptr<UiEdit> e = uiEdits_.front();
    uiEdits_.pop_front();
    Json ui = member(lastSettings_, "ui");
    if (!ui.is_object()) ui = Json::object();
    const std::string key = e->key.toStdString();
    const Json old = ui.contains(key) ? ui[key] : Json();
    ui[key] = e->edit(old);
    Json set = {{"ui", std::move(ui)}};
    Json reply = co_await saveSettings(std::move(set));
    e->done.addResult(reply);
    e->done.finish();
    if (!self) co_return;
  }
  uiEditsRunning_ = false;
}

QCoro::Task<Json> Tolva::setUi(QString key, Json value) {
  // A lambda written inside a co_await is destroyed twice by GCC 12: it is named first.
  std::function<Json(const Json&)> edit = [value](const Json&) { return value; };
  co_return co_await updateUi(std::move(key), std::move(edit));
}

QString Tolva::lang() const {
  const Json& l = member(member(lastSettings_, "ui"), "lang");
  return l.is_string() ? asText(l) : systemLang();
}

QString Tolva::systemLang() {
  return QLocale().language() == QLocale::Chinese ? QStringLiteral("zh") : QStringLiteral("en");
}

QString Tolva::closeAction() const {
  const QString a = textAt(member(lastSettings_, "ui"), "close_action");
  return a == "tray" || a == "quit" ? a : QStringLiteral("ask");
}

QCoro::Task<std::optional<QString>> Tolva::restartDaemon() {
  QPointer<Tolva> self(this);
  if (service()) {
    const IpcReq request = ipc::Restart{};
    const Json reply = co_await req(request);
    if (!self) co_return std::nullopt;
    if (!isTrue(reply, "ok")) {
      const Json& why = member(reply, "why");
      co_return why.is_string() ? asText(why) : asText(reply);
    }
    for (int i = 0; i < kRestartPolls; ++i) {
      co_await waitAtLeast(timing.restartPoll);
      if (!self) co_return std::nullopt;
      Json s = co_await ipcRequest(configDir_, kStatusRequest);
      if (!self) co_return std::nullopt;
      if (has(s, "server")) {
        lastStatus_ = std::move(s);
        emit changed();
        co_return std::nullopt;
      }
    }
    co_return QStringLiteral("服务里的后台 20 秒没重新起来");
  }
  if (!inProcess_) co_return QStringLiteral("后台不在本进程里：重启 tolva 后生效");
  const CodeText restarted = co_await nativeRestart(configDir_);
  if (!self) co_return std::nullopt;
  co_await refresh();
  if (restarted.code < 0) co_return restarted.text;
  co_return std::nullopt;
}

void Tolva::_ensureConfig() { writeDefaultConfig(configDir_, Host::deviceName()); }

QString Tolva::_userDir() const {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty()) {
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) return configDir_;
    base = home + "/.config";
  }
  const QString dir = base + "/tolva";
  std::error_code ec;
  std::filesystem::create_directories(dir.toStdString(), ec);
  return dir;
}

void writeDefaultConfig(const QString& dir, const QString& deviceName,
                        const std::function<void()>& beforeLink) {
  namespace fs = std::filesystem;
  const fs::path folder = dir.toStdString();
  const fs::path path = folder / "tolva.json";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("建 " + folder.string() + "：" + ec.message());

  const Json config = {{"server", kDefaultServer},
                       {"server_fp", kDefaultServerFp},
                       {"name", deviceName.toStdString()},
                       {"auth", "password"},
                       {"accept_click", true},
                       {"accept_otp", true},
                       {"allow", Json::object()}};
  const std::string text = config.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

  // Written aside and linked into place, which never replaces a file that appeared meanwhile.
  std::random_device random;
  const fs::path temp = folder / (".tolva.json." + std::to_string(::getpid()) + "." +
                                  std::to_string(random()) + ".tmp");
  auto fileError = [](const fs::path& p, int err) {
    return std::runtime_error("写 " + p.string() + "：" + std::strerror(err));
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw fileError(path, errno);
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && beforeLink) beforeLink();
  if (err == 0 && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = errno;
  ::unlink(temp.c_str());
  if (err != 0) throw fileError(path, err);
}

// ---- status, events and peers

QCoro::Task<void> Tolva::refresh() {
  QPointer<Tolva> self(this);
  if (configDir_.isEmpty()) co_return;
  Json reply = co_await req(kStatusRequest);
  if (!self) co_return;
  if (has(reply, "server")) {
    lastStatus_ = std::move(reply);
    lastError_.reset();
    localProblem_.clear();
  } else {
    lastStatus_.reset();
    const Json& why = member(reply, "why");
    lastError_ = why.is_string() ? std::optional<QString>(asText(why)) : std::nullopt;
    localProblem_ = isTrue(reply, "no_answer")   ? QStringLiteral("not_answering")
                    : isTrue(reply, "no_daemon") ? QStringLiteral("not_running")
                                                 : QString();
  }
  _loadKnown();
  _fillRecentNames();
  _recheckDropped();
  emit changed();
}

QString Tolva::myId() const {
  return lastStatus_ ? idText(member(member(*lastStatus_, "server"), "id")) : QString();
}

QString Tolva::runningName() const {
  return lastStatus_ ? textAt(*lastStatus_, "name") : QString();
}

bool Tolva::serverUp() const {
  return lastStatus_ && isTrue(member(*lastStatus_, "server"), "connected");
}

QString Tolva::otp() const { return lastStatus_ ? textAt(*lastStatus_, "otp") : QString(); }

bool Tolva::authPassword() const {
  if (!lastStatus_) return false;
  const Json& accept = member(*lastStatus_, "accept_password");
  if (accept.is_boolean()) return accept.get<bool>();
  return textAt(*lastStatus_, "auth_mode") == "password";
}

bool Tolva::service() const {
  return (lastStatus_ && !member(*lastStatus_, "service").is_null()) || serviceState_ != 0;
}

QStringList Tolva::lanAddrs() const {
  QStringList out;
  if (!lastStatus_) return out;
  const Json& candidates = member(*lastStatus_, "candidates");
  if (!candidates.is_array()) return out;
  for (const Json& c : candidates) {
    const QString a = asText(c);
    bool keep = a.startsWith("10.") || a.startsWith("192.168.");
    if (!keep && a.startsWith("172.")) {
      const qsizetype dot = a.indexOf('.', 4);
      bool number = false;
      const int second = dot > 4 ? a.mid(4, dot - 4).toInt(&number) : -1;
      keep = number && second >= 16 && second <= 31 && a.mid(4, dot - 4).size() <= 2;
    }
    if (keep) out.append(a);
  }
  return out;
}

std::optional<Json> Tolva::peer(const QString& id) const {
  for (const Json& p : statusPeers(lastStatus_)) {
    if (entryNames(p, id)) return p;
    const Json& via = member(p, "via");
    if (via.is_array()) {
      for (const Json& v : via) {
        if (idText(v) == id) return p;
      }
    }
  }
  return std::nullopt;
}

std::optional<Tolva::PathInfo> Tolva::pathOf(const QString& id) const {
  const std::optional<Json> p = peer(id);
  if (!p) return std::nullopt;
  const Json& paths = member(*p, "paths");
  if (!paths.is_array()) return std::nullopt;
  for (const Json& path : paths) {
    if (!isTrue(path, "selected")) continue;
    PathInfo info{textAt(path, "kind"), std::nullopt};
    const Json& rtt = member(path, "rtt_ms");
    if (rtt.is_number()) info.rtt = rtt.get<double>();
    return info;
  }
  return std::nullopt;
}

bool Tolva::onLan(const QString& id) const {
  if (!lastStatus_) return false;
  const Json& lan = member(*lastStatus_, "lan");
  if (!lan.is_array()) return false;
  for (const Json& e : lan) {
    if (entryNames(e, id)) return true;
  }
  return false;
}

QString Tolva::presence(const QString& id) const {
  if (peer(id)) return QStringLiteral("connected");
  if (onLan(id)) return QStringLiteral("lan");
  auto it = probeReplies_.find(id);
  if (it == probeReplies_.end()) return QStringLiteral("unknown");
  return isTrue(*it, "online") ? QStringLiteral("online") : QStringLiteral("offline");
}

QCoro::Task<void> Tolva::probe(QString id) {
  QPointer<Tolva> self(this);
  if (probing_.contains(id)) co_return;
  probing_.insert(id);
  const IpcReq request = ipc::Probe{id.toStdString()};
  Json reply = co_await req(request);
  if (!self) co_return;
  probing_.erase(id);
  probeReplies_.insert(id, reply);
  probedAt_.insert(id, steadyNow());
  // Kept in the preferences so that offline peers and the next run know the device too.
  PeerKind::remember(*this, id, std::move(reply));
  emit changed();
}

bool Tolva::probeStale(const QString& id) const {
  auto it = probedAt_.find(id);
  return it == probedAt_.end() || steadyNow() - *it > std::chrono::seconds(55);
}

QString Tolva::nameOf(const QString& id) const {
  if (const std::optional<Json> p = peer(id)) return textAt(*p, "name");
  if (lastStatus_) {
    const Json& lan = member(*lastStatus_, "lan");
    if (lan.is_array()) {
      for (const Json& e : lan) {
        if (entryNames(e, id)) return textAt(e, "name");
      }
    }
  }
  if (const QString known = knownNames_.value(id); !known.isEmpty()) return known;
  for (const Json& r : recent_) {
    if (entryNames(r, id)) return textAt(r, "name");
  }
  for (const Json& f : favorites()) {
    if (entryNames(f, id)) return textAt(f, "name");
  }
  return QString();
}

QStringList Tolva::macsOf(const QString& id) const {
  QStringList out;
  if (!lastStatus_) return out;
  const Json& macs = member(*lastStatus_, "macs");
  const Json* list = nullptr;
  if (has(macs, id.toStdString())) {
    list = &member(macs, id.toStdString());
  } else if (const std::optional<Json> p = peer(id)) {
    const std::string pid = idText(member(*p, "id")).toStdString();
    if (has(macs, pid)) list = &member(macs, pid);
  }
  if (list != nullptr && list->is_array()) {
    for (const Json& m : *list) out.append(asText(m));
  }
  return out;
}

QString Tolva::claimedOf(const QString& id) const {
  const std::optional<Json> p = peer(id);
  return p ? asText(member(*p, "claimed")) : QString();
}

QString Tolva::_recentFile() const {
  return (recentDir_.isEmpty() ? configDir_ : recentDir_) + "/app_recent.json";
}

void Tolva::_loadRecent() {
  recent_ = Json::array();
  QFile file(_recentFile());
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  try {
    Json list = readJson(std::string_view(bytes.constData(), bytes.size()));
    if (!list.is_array()) return;
    for (const Json& e : list) {
      if (!e.is_object()) return;
    }
    recent_ = std::move(list);
  } catch (const WireError&) {
  }
}

void Tolva::writeRecent() const {
  // Written beside and renamed over the old one, so that a crash or a full disk never leaves a
  // torn list; a failure leaves the list in memory and the old file as it was.
  QSaveFile file(_recentFile());
  if (!file.open(QIODevice::WriteOnly)) return;
  const std::string text = recent_.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (file.write(text.data(), static_cast<qint64>(text.size())) !=
      static_cast<qint64>(text.size())) {
    file.cancelWriting();
  }
  file.commit();
}

void Tolva::addRecent(const QString& id, const QString& name) {
  Json out = Json::array();
  out.push_back(Json{{"id", js(id)}, {"name", js(name)}, {"at", unixNow()}});
  for (const Json& r : recent_) {
    if (!entryNames(r, id) && static_cast<int>(out.size()) < kMaxRecent) out.push_back(r);
  }
  recent_ = std::move(out);
  writeRecent();
  emit changed();
}

void Tolva::removeRecent(const QString& id) {
  Json out = Json::array();
  for (const Json& r : recent_) {
    if (!entryNames(r, id)) out.push_back(r);
  }
  recent_ = std::move(out);
  writeRecent();
  emit changed();
}

Json Tolva::favorites() const {
  Json out = Json::array();
  const Json& list = member(member(lastSettings_, "ui"), "favorites");
  if (!list.is_array()) return out;
  for (const Json& f : list) {
    if (f.is_object()) out.push_back(f);
  }
  return out;
}

bool Tolva::isFavorite(const QString& id) const {
  for (const Json& f : favorites()) {
    if (entryNames(f, id)) return true;
  }
  return false;
}

QCoro::Task<void> Tolva::setFavorite(QString id, QString name, bool on) {
  std::function<Json(const Json&)> edit = [id, name, on](const Json& old) {
    Json out = Json::array();
    if (on) out.push_back(Json{{"id", js(id)}, {"name", js(name)}});
    if (old.is_array()) {
      for (const Json& f : old) {
        if (f.is_object() && !entryNames(f, id)) out.push_back(f);
      }
    }
    return out;
  };
  co_await updateUi(QStringLiteral("favorites"), std::move(edit));
}

QCoro::Task<Json> Tolva::login(QString peer, QString password) {
  QPointer<Tolva> self(this);
  const IpcReq request = ipc::Auth{peer.toStdString(), password.toStdString()};
  Json reply = co_await req(request);
  if (self && isTrue(reply, "ok") && onLogin) onLogin(peer);
  co_return reply;
}

QCoro::Task<Json> Tolva::answer(qint64 id, bool allow, bool remember) {
  const IpcReq request = ipc::Answer{static_cast<std::uint64_t>(id), allow, remember};
  co_return co_await req(request);
}

QCoro::Task<std::pair<QString, std::optional<QString>>> Tolva::logTail(int lines) {
  const IpcReq request = ipc::LogTail{static_cast<std::uint64_t>(lines)};
  const Json reply = co_await req(request);
  if (isTrue(reply, "ok"))
    co_return std::make_pair(textAt(reply, "text"), std::optional<QString>());
  const Json& why = member(reply, "why");
  co_return std::make_pair(QString(),
                           std::optional<QString>(why.is_string() ? asText(why) : asText(reply)));
}

QCoro::Task<Json> Tolva::wake(QString peer) {
  const IpcReq request = ipc::Wake{peer.toStdString()};
  co_return co_await req(request);
}

QCoro::Task<void> Tolva::refreshOtp() {
  QPointer<Tolva> self(this);
  const IpcReq request = ipc::Settings{nlohmann::json{{"otp", "refresh"}}};
  co_await req(request);
  if (!self) co_return;
  co_await refresh();
}

void Tolva::_loadKnown() {
  if (service()) {
    const Clock::time_point now = steadyNow();
    if (knownFetchedAt_ && now - *knownFetchedAt_ < std::chrono::seconds(30)) return;
    knownFetchedAt_ = now;
    fetchKnown();
    return;
  }
  QFile file(configDir_ + "/peers.json");
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  try {
    const Json peers = readJson(std::string_view(bytes.constData(), bytes.size()));
    if (!peers.is_object()) return;
    QHash<QString, QString> names;
    for (const auto& [id, entry] : peers.items()) {
      if (!entry.is_object()) return;
      names.insert(qs(id), textAt(entry, "name"));
    }
    knownNames_ = std::move(names);
  } catch (const WireError&) {
  }
}

QCoro::Task<void> Tolva::fetchKnown() {
  QPointer<Tolva> self(this);
  const IpcReq request = ipc::Known{};
  const Json reply = co_await req(request);
  if (!self || !isTrue(reply, "ok")) co_return;
  QHash<QString, QString> names;
  const Json& known = member(reply, "known");
  if (known.is_object()) {
    for (const auto& [id, name] : known.items()) names.insert(qs(id), textAt(known, id));
  }
  knownNames_ = std::move(names);
  emit changed();
}

void Tolva::_fillRecentNames() {
  bool filled = false;
  for (Json& r : recent_) {
    if (!textAt(r, "name").isEmpty()) continue;
    const std::optional<Json> p = peer(idText(member(r, "id")));
    if (!p) continue;
    const QString name = textAt(*p, "name");
    if (name.isEmpty()) continue;
    r["name"] = js(name);
    filled = true;
  }
  if (filled) writeRecent();
}

void Tolva::_recheckDropped() {
  std::set<QString> now;
  for (const Json& p : statusPeers(lastStatus_)) now.insert(idText(member(p, "id")));
  std::vector<QString> dropped;
  for (const QString& id : lastConnected_) {
    if (!now.contains(id)) dropped.push_back(id);
  }
  lastConnected_ = std::move(now);
  for (const QString& id : dropped) {
    probeReplies_.remove(id);
    probedAt_.remove(id);
    probe(id);
  }
}

QCoro::Task<void> Tolva::_eventsLoop() {
  QPointer<Tolva> self(this);
  eventsStarted_ = true;
  for (;;) {
    std::shared_ptr<IpcConn> conn;
    try {
      conn = co_await IpcConn::open(configDir_);
    } catch (const Refused&) {
    }
    if (!self) co_return;
    if (conn) {
      eventsConn_ = conn;
      conn->send(ipc::Events{});
      try {
        for (;;) {
          std::optional<Json> event = co_await conn->msg();
          if (!self) co_return;
          if (!event) break;
          _onEvent(*event);
        }
      } catch (const std::exception&) {
        // A broken message or a malformed event ends this subscription; a new one follows.
      }
      if (!self) co_return;
      conn->close();
      eventsConn_.reset();
    }
    // The new subscription hears of the requests still pending again.
    if (!pendingAsks_.empty()) {
      pendingAsks_.clear();
      emit changed();
    }
    co_await waitAtLeast(timing.eventsRetry);
    if (!self) co_return;
  }
}

void Tolva::_onEvent(const Json& event) {
  const QString ev = textAt(event, "ev");
  if (ev == "ask" || ev == "ask_done") {
    const Json& id = member(event, "id");
    // A malformed request is dropped alone: the subscription and every later prompt go on.
    if (!id.is_number_integer()) return;
    if (ev == "ask") {
      pendingAsks_[id.get<qint64>()] = event;
    } else {
      pendingAsks_.erase(id.get<qint64>());
      loadSettings();
    }
  }
  emit changed();
  // Listeners hear of the event after the state took it in, in the order of arrival.
  const QVariantMap published = toVariant(event).toMap();
  QMetaObject::invokeMethod(
      this, [this, published] { emit eventArrived(published); }, Qt::QueuedConnection);
}

}  // namespace tolva::ui
