// The call model: members, room records, the relay move and the own camera share.
#include "app/core/call.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>

#include <QCoro/QCoroTimer>
#include <QJSEngine>
#include <QPointer>
#include <QTextBoundaryFinder>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

namespace share_control = vq::msg::share_control;

// The frame kind for member records on the relay connection, in both directions: _broadcast sends
// with it and _meetLoop skips frames of other kinds.
constexpr int kMeetKind = 17;
// A relayed viewer that is open but brings no media is adopted after this wait, since a member
// with camera and microphone off may have none to send.
constexpr auto kPendingAdopt = std::chrono::seconds(3);
// How long a member whose relayed viewer was dropped may stay without a new one before _poll
// removes it.
constexpr auto kLostFor = std::chrono::seconds(20);

// The slot of the live call, and whether ensure made it (then it goes some time after its end).
Call* gLive = nullptr;

class RealViewer : public CallViewer {
 public:
  explicit RealViewer(std::unique_ptr<RemoteViewer> v) : v_(std::move(v)) {}
  Json stats() override { return v_->stats(); }
  void input(const vq::msg::ShareControl& record) override { v_->input(record); }
  void input(const vq::msg::CallRoom& record) override { v_->input(record); }
  void close() override { v_->close(); }
  // A closed viewer gives 0, so the page is not handed the handle of a picture that has ended.
  qint64 handle() const override { return v_->closed() ? 0 : v_->handle(); }

 private:
  std::unique_ptr<RemoteViewer> v_;
};

class RealMeet : public MeetLink {
 public:
  explicit RealMeet(std::shared_ptr<IpcConn> c) : c_(std::move(c)) {}
  QCoro::Task<std::optional<std::pair<int, QByteArray>>> readFrame() override {
    // A share held in the frame keeps the connection alive through the wait, even if this wrapper
    // is dropped meanwhile.
    std::shared_ptr<IpcConn> c = c_;
    co_return co_await c->readFrame();
  }
  bool frame(int kind, const QByteArray& payload) override { return c_->frame(kind, payload); }
  void close() override { c_->close(); }
  bool isClosed() const override { return c_->isClosed(); }

 private:
  std::shared_ptr<IpcConn> c_;
};

qint64 count(const Json& stats, std::string_view key) {
  const Json& v = member(stats, key);
  return v.is_number() ? v.get<qint64>() : 0;
}

bool hasMedia(const Json& stats) {
  // Either kind is enough: a member with sound but no picture counts as connected too.
  return count(stats, "frames") + count(stats, "audio_packets") > 0;
}

QString stateOf(const Json& stats) { return textAt(stats, "state"); }

int intOf(const Json& v) {
  if (!v.is_number()) return 0;
  const double d = v.get<double>();
  // Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinity become 0 because
  // converting them to int is undefined.
  return std::isfinite(d) ? static_cast<int>(std::trunc(d)) : 0;
}

// Does nothing on an empty pointer and leaves an empty one behind, so it can be called twice.
void closeViewer(std::unique_ptr<CallViewer>& v) {
  if (!v) return;
  v->close();
  v.reset();
}

}  // namespace

CallDeps CallDeps::real() {
  CallDeps d;
  d.openViewer = [](const QString& peer,
                    const ViewerOptions& options) -> std::unique_ptr<CallViewer> {
    return std::make_unique<RealViewer>(RemoteViewer::open(Tolva::I().configDir(), peer, options));
  };
  d.openMeet = [](QString node, Json req) -> QCoro::Task<std::shared_ptr<MeetLink>> {
    std::shared_ptr<IpcConn> c =
        co_await IpcConn::service(Tolva::I().configDir(), std::move(node), std::move(req));
    co_return std::make_shared<RealMeet>(std::move(c));
  };
  d.now = [] { return Clock::now(); };
  d.myId = [] { return Tolva::I().myId(); };
  d.ui = [] { return member(Tolva::I().lastSettings(), "ui"); };
  d.nameOf = [](const QString& id) { return Tolva::I().nameOf(id); };
  d.events = &Tolva::I();
  return d;
}

bool Call::Member::cameraOn() const {
  const Json& v = ui::member(published, "camera");
  // On unless the member published a plain false. Before the first record arrives the camera
  // therefore counts as on; micOn follows the same rule.
  return !(v.is_boolean() && !v.get<bool>());
}
bool Call::Member::micOn() const {
  const Json& v = ui::member(published, "mic");
  return !(v.is_boolean() && !v.get<bool>());
}
bool Call::Member::screenSource() const {
  return textAt(published, "source") == QLatin1String("screen");
}
// The opposite default to the camera's: without a published true, no screen viewer is opened.
bool Call::Member::sharing() const { return isTrue(published, "screen"); }
void Call::Member::close() {
  closeViewer(viewer);
  closeViewer(pending);
  closeViewer(screenViewer);
}

Call::Call(CallDeps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  QString error;
  // A failure does not stop the call. It goes on without the own picture, and _sendLocal then
  // drops its records.
  local_ = _open(QStringLiteral("local"), ViewerOptions{QStringLiteral("camera")}, &error);
  if (!local_) localError_ = error;
  if (deps_.events) {
    eventSub_ = connect(deps_.events, &Tolva::eventArrived, this,
                        [this](const QVariantMap& event) { _onEvent(fromVariant(event)); });
  }
  if (deps_.pollMs > 0) {
    connect(&pollTimer_, &QTimer::timeout, this, &Call::_poll);
    pollTimer_.start(deps_.pollMs);
  }
}

Call::~Call() {
  // The slot may already hold a newer call, so it is cleared just when it still points here.
  if (gLive == this) gLive = nullptr;
  if (relayConn_) relayConn_->close();
  for (auto& m : members_) m->close();
  closeViewer(local_);
}

// Returns the stored function itself, so assigning to the result changes what later calls are made
// with. A call that is already live keeps its own dependencies.
std::function<CallDeps()>& Call::depsMaker() {
  static std::function<CallDeps()> maker = &CallDeps::real;
  return maker;
}

Call* Call::ensure() { return ensure(depsMaker()); }

Call* Call::ensure(const std::function<CallDeps()>& deps) {
  // A live call is shared by whoever asks. One that has ended is replaced in the slot, while the
  // old object lives on until its own delayed deletion.
  if (gLive && !gLive->ended_) return gLive;
  gLive = new Call(deps());
  QJSEngine::setObjectOwnership(gLive, QJSEngine::CppOwnership);
  gLive->ownedBySlot_ = true;
  gLive->notify();
  return gLive;
}

Call* Call::live() { return gLive && !gLive->ended_ ? gLive : nullptr; }

bool Call::supported() { return RemoteViewer::supported(); }

int Call::meshMax(const Json& ui) {
  const Json& v = ui::member(ui, "meet_mesh_max");
  if (!v.is_number()) return 3;
  const double n = v.get<double>();
  // Must come before the clamp, which lets NaN through. Other values are cut and limited: 1 gives
  // 2, 5.7 gives 5, 40 gives 16.
  if (std::isnan(n)) return 3;
  return static_cast<int>(std::clamp(std::trunc(n), 2.0, 16.0));
}

QString Call::relayDefault(const Json& ui) {
  // No built-in relay: a device we named would carry every member's camera.
  const Json& v = ui::member(ui, "meet_relay");
  return v.is_string() ? asText(v) : QString();
}

QString Call::newRoomName() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full. The 16 bytes become 32 hex digits.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

std::pair<int, int> Call::grid(int n, bool wide) {
  int cols = 1;
  if (n > 1) cols = wide ? std::min(n, 3) : (n <= 2 ? 1 : 2);
  // Rounds up. Five members on a wide page take 3 columns and (5+2)/3 = 2 rows; on a narrow one 2
  // columns and 3 rows. With nobody there are no rows but still one column.
  const int rows = n <= 0 ? 0 : (n + cols - 1) / cols;
  return {cols, rows};
}

QString Call::clockText(std::chrono::seconds since) {
  // A negative span shows as 00:00. Minutes do not roll over into hours: 3725 s gives 62:05.
  const qint64 s = std::max<qint64>(0, since.count());
  return QStringLiteral("%1:%2")
      .arg(s / 60, 2, 10, QLatin1Char('0'))
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString Call::cleanId(const QString& text) {
  QString out;
  // Drops blanks inside the text as well as at its ends: "123 456" gives "123456".
  for (const QChar c : text) {
    if (!c.isSpace()) out.append(c);
  }
  return out;
}

void Call::notify() {
  // The rows come before the signal, because what is read again on changed, such as screenAt,
  // looks at the model's rows.
  membersModel_.update(rows());
  emit changed();
}

// Adding members does not move a Member, as the list holds pointers, but _remove destroys it.
// Callers therefore look the id up again after a step that may remove someone.
Call::Member* Call::member(const QString& id) const {
  for (const auto& m : members_) {
    if (m->id == id) return m.get();
  }
  return nullptr;
}

const Json* Call::rosterEntry(const QString& id) const {
  for (const auto& [rid, entry] : roster_) {
    if (rid == id) return &entry;
  }
  return nullptr;
}

bool Call::inRoster(const QString& id) const { return rosterEntry(id) != nullptr; }

std::unique_ptr<CallViewer> Call::_open(const QString& peer, const ViewerOptions& options,
                                        QString* error) {
  // Just ViewerError becomes a null result with its text; other exceptions pass to the caller.
  try {
    return deps_.openViewer(peer, options);
  } catch (const ViewerError& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return nullptr;
  }
}

// Names a member's stream within the relay's room. For room R and member 7 it gives "relay:R:7",
// and "relay:R:7:screen" for the shared screen.
QString Call::_relayDisplay(const QString& id, bool screen) const {
  QString d = QStringLiteral("relay:") + relayRoom_.value_or(QString()) + QLatin1Char(':') + id;
  if (screen) d += QStringLiteral(":screen");
  return d;
}

// The own share is told by "source"; the "screen" flag goes out as false whatever screenOn_ says.
nlohmann::json Call::_state() const {
  return {{"camera", camera_},
          {"mic", mic_},
          {"screen", false},
          {"source", screenOn_ ? "screen" : "camera"}};
}

// Lists this side and the members, so those who receive it can add whoever they lack. The relay
// goes in while one is set, which is how the others learn where to move.
vq::msg::CallRoom Call::_roomRecord() const {
  vq::msg::call_record::Room room;
  const QString me = deps_.myId();
  if (!me.isEmpty()) room.members.push_back(me.toStdString());
  for (const auto& m : members_) {
    if (!m->id.isEmpty()) room.members.push_back(m->id.toStdString());
  }
  room.state = _state();
  if (relayRoom_) {
    room.relay = nlohmann::json{{"node", relayNode_.value_or(QString()).toStdString()},
                                {"room", relayRoom_->toStdString()}};
  }
  return room;
}

QCoro::Task<void> Call::add(QString id) {
  // There is no co_await in here, so the work is finished when the call returns and callers need
  // not wait for it. A repeated id, the own id and an empty one are ignored.
  if (ended_ || id.isEmpty() || id == deps_.myId() || member(id)) co_return;
  members_.push_back(std::make_unique<Member>());
  Member& m = *members_.back();
  m.id = id;
  notify();
  const Json* entry = rosterEntry(id);
  // A member the relay already lists is viewed through it from the start; otherwise a direct
  // viewer is opened.
  if (!entry || !relayRoom_) {
    QString error;
    m.viewer = _open(id, ViewerOptions{QStringLiteral("camera"), false, true}, &error);
    // The member stays in the call with made-up statistics, so its row shows "closed" with the
    // reason instead of connecting without end.
    if (!m.viewer) m.stats = {{"state", "closed"}, {"error", js(error)}};
  } else {
    m.listed = true;
    const Json& state = ui::member(*entry, "state");
    if (state.is_object()) m.published = state;
    _openRelay(id);
  }
  const Json ui = deps_.ui();
  const QString relay = relayDefault(ui);
  // The +1 is this side. With a limit of 3, the third other member makes 4 and the call moves to a
  // new room on the relay. Without a relay in the settings it stays direct.
  if (!relayRoom_ && static_cast<int>(members_.size()) + 1 > meshMax(ui) && !relay.isEmpty())
    _joinRelay(relay, newRoomName());
  if (ended_) co_return;
  _broadcast();
  notify();
}

void Call::_onEvent(const Json& event) {
  if (ended_ || textAt(event, "ev") != QLatin1String("room")) return;
  const QString from = asText(ui::member(event, "from"));
  // Just a sender who is already in the call may change its state, its relay or its members.
  if (!member(from)) return;
  const Json& state = ui::member(event, "state");
  if (state.is_object()) member(from)->published = state;
  const Json& relay = ui::member(event, "relay");
  if (relay.is_object() && ui::member(relay, "node").is_string() &&
      ui::member(relay, "room").is_string()) {
    const QString node = textAt(relay, "node");
    const QString room = textAt(relay, "room");
    // Two sides may choose different rooms at the same moment. Both take the lesser name, so with
    // "3a" and "b1" the one in "b1" moves and the other stays.
    if (!relayRoom_ || (room != *relayRoom_ && room < *relayRoom_)) _joinRelay(node, room);
  }
  if (ended_) return;
  // While the relay works, its roster decides who is in the call. The senders' own lists count
  // just without a relay or after it has failed.
  if (!relayRoom_ || !relayError_.isEmpty()) {
    const Json& list = ui::member(event, "members");
    const QString me = deps_.myId();
    if (list.is_array()) {
      for (const Json& v : list) {
        const QString id = asText(v);
        if (id == me || id.isEmpty() || member(id)) continue;
        add(id);
      }
    }
  }
  // Looked up again, because the steps above may have changed the member list.
  if (Member* m = member(from)) _syncScreen(*m);
  notify();
}

QCoro::Task<void> Call::_joinRelay(QString node, QString room) {
  // Repeated records name the same relay and room. Returning here keeps the connection and starts
  // no second loop for it.
  if (ended_ || (relayNode_ == node && relayRoom_ == room)) co_return;
  // Has to come before the new values are set, since it clears the node and the room.
  _leaveRelay();
  relayNode_ = node;
  relayRoom_ = room;
  relayError_.clear();
  // Sent over the direct viewers that are still open, so the other members hear of the room before
  // the relay connection exists.
  _broadcast();
  notify();
  co_await _meetLoop(node, room);
}

void Call::_leaveRelay() {
  // Closing ends the old loop's wait for a frame, and clearing the node and room tells that loop
  // not to connect again.
  if (relayConn_) relayConn_->close();
  relayConn_.reset();
  relayNode_.reset();
  relayRoom_.reset();
  roster_.clear();
  const Clock::time_point now = deps_.now();
  for (auto& m : members_) {
    closeViewer(m->pending);
    m->pendingAt.reset();
    m->listed = false;
    // A relayed viewer goes with its relay, but the member stays: lostAt starts the grace time
    // that _poll measures. Direct viewers are left open.
    if (m->relayed) {
      closeViewer(m->viewer);
      closeViewer(m->screenViewer);
      m->relayed = false;
      m->lostAt = now;
    }
  }
}

void Call::_openRelay(const QString& id) {
  if (ended_ || !relayNode_ || !relayRoom_) return;
  Member* m = member(id);
  // A member has at most one relayed viewer, whether waiting or in use.
  if (!m || m->pending || m->relayed) return;
  QString error;
  std::unique_ptr<CallViewer> v =
      _open(*relayNode_, ViewerOptions{_relayDisplay(id, false), false, true}, &error);
  const Clock::time_point now = deps_.now();
  if (!v) {
    relayError_ = error;
    // The delay is taken from the count before it is raised, so the first failure waits 3 s and
    // the second 6 s.
    m->retryAt = now + _backoff(m->failures);
    ++m->failures;
    notify();
    return;
  }
  // The present viewer still works, so the relayed one waits beside it and the picture does not
  // break off. _poll swaps them once the new one is ready.
  if (m->viewer && stateOf(m->stats) != QLatin1String("closed")) {
    m->pending = std::move(v);
    m->pendingAt = now;
    notify();
    return;
  }
  closeViewer(m->viewer);
  m->viewer = std::move(v);
  m->relayed = true;
  m->lostAt.reset();
  // This one came by the direct path. Once it is closed, _syncScreen can open the screen through
  // the relay.
  closeViewer(m->screenViewer);
  notify();
}

QCoro::Task<void> Call::_meetLoop(QString node, QString room) {
  QPointer<Call> self(this);
  // True while the call lives and still wants this very relay and room. It is asked again after
  // each wait, as either may have changed by then.
  auto current = [&] {
    return self && !self->ended_ && self->relayNode_ == node && self->relayRoom_ == room;
  };
  // Copied into the frame, so the function in use does not vanish with the call during a wait.
  const auto openMeet = deps_.openMeet;
  const auto pause = deps_.retryPause;
  Json req = Json::object();
  req["svc"] = "meet";
  req["room"] = js(room);
  while (current()) {
    std::shared_ptr<MeetLink> conn;
    try {
      conn = co_await openMeet(node, req);
      // The call ended or moved on while this connection was being opened. Nobody else holds it,
      // so it is closed here.
      if (!current()) {
        conn->close();
        co_return;
      }
      relayConn_ = conn;
      relayError_.clear();
      // Gives the relay this side's state as soon as the connection stands, without waiting for
      // the next periodic record.
      _broadcast();
      notify();
      for (;;) {
        std::optional<std::pair<int, QByteArray>> f = co_await conn->readFrame();
        if (!f || !current()) break;
        if (f->first != kMeetKind) continue;
        const Json v = readJson(std::string_view(f->second.constData(), f->second.size()));
        if (!v.is_object() || textAt(v, "t") != QLatin1String("members")) continue;
        const Json& list = ui::member(v, "members");
        // A missing list counts as empty. A value of another type ends this connection through the
        // handler below, and the loop tries again after the pause.
        if (!list.is_null() && !list.is_array()) throw std::runtime_error("members is not a list");
        _onRelayMembers(list.is_array() ? list : Json::array());
      }
      // A text here also lets _onEvent go back to the members' own lists while the relay is away.
      if (current()) relayError_ = QStringLiteral("closed");
    } catch (const Refused& e) {
      if (current()) relayError_ = e.why;
    } catch (const std::exception& e) {
      if (current()) relayError_ = QString::fromUtf8(e.what());
    }
    if (conn) conn->close();
    if (!self) co_return;
    // Compared first, so that the connection of a newer loop is not dropped.
    if (conn && relayConn_ == conn) relayConn_.reset();
    notify();
    co_await QCoro::sleepFor(pause);
  }
}

void Call::_onRelayMembers(const Json& list) {
  std::vector<std::pair<QString, Json>> roster;
  const QString me = deps_.myId();
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    const QString id = asText(ui::member(e, "id"));
    if (id.isEmpty() || id == me) continue;
    auto it =
        std::find_if(roster.begin(), roster.end(), [&](const auto& r) { return r.first == id; });
    // If an id comes twice, the later entry replaces the earlier one but keeps its place.
    if (it != roster.end())
      it->second = e;
    else
      roster.emplace_back(id, e);
  }
  roster_ = std::move(roster);
  // A copy, since a nested step that leaves the relay clears roster_ while this loop would be
  // running over it.
  const std::vector<std::pair<QString, Json>> entries = roster_;
  for (const auto& [id, entry] : entries) {
    if (ended_) return;
    Member* m = member(id);
    if (!m) {
      add(id);
      continue;
    }
    m->listed = true;
    const Json& state = ui::member(entry, "state");
    if (state.is_object()) m->published = state;
    if (!m->relayed && !m->pending) _openRelay(id);
    if ((m = member(id))) _syncScreen(*m);
  }
  QStringList gone;
  for (const auto& m : members_) {
    // Just members the relay has listed before can leave by missing from the list. One still
    // reached directly, and not yet in the room, stays.
    if (m->listed && !inRoster(m->id)) gone << m->id;
  }
  for (const QString& id : gone) {
    if (ended_) return;
    _remove(id);
  }
  notify();
}

std::chrono::seconds Call::_backoff(int n) {
  // Doubles from 3 s: 3, 6, 12, 24, then 48 cut to 30. Limiting n to 0..4 keeps the shift in range
  // however many failures there were.
  return std::chrono::seconds(std::min(3 << std::min(std::max(n, 0), 4), 30));
}

void Call::_swap(Member& m) {
  std::unique_ptr<CallViewer> old = std::move(m.viewer);
  m.viewer = std::move(m.pending);
  m.pendingAt.reset();
  // Read from the new viewer at once, so the member is not judged by the old viewer's last state,
  // which may be "closed".
  m.stats = m.viewer ? m.viewer->stats() : Json::object();
  if (!m.stats.is_object()) m.stats = Json::object();
  m.relayed = true;
  m.failures = 0;
  m.lostAt.reset();
  // The old viewer is closed after the new one has taken its place.
  closeViewer(old);
  if (m.screenViewer) {
    // It was opened by the direct path. As relayed is now set, _syncScreen opens it again through
    // the relay.
    closeViewer(m.screenViewer);
    _syncScreen(m);
  }
}

// Brings the screen viewer in line with what the member published. An open that fails leaves none
// and reports nothing; the next record from the member tries again.
void Call::_syncScreen(Member& m) {
  if (isTrue(m.published, "screen") && !m.screenViewer) {
    ViewerOptions o;
    o.viewOnly = true;
    if (m.relayed && relayNode_) {
      o.display = _relayDisplay(m.id, true);
      m.screenViewer = _open(*relayNode_, o, nullptr);
    } else {
      m.screenViewer = _open(m.id, o, nullptr);
    }
  } else if (!m.sharing() && m.screenViewer) {
    closeViewer(m.screenViewer);
  }
  notify();
}

void Call::_poll() {
  if (ended_) return;
  const Clock::time_point now = deps_.now();
  if (local_) {
    const Json st = local_->stats();
    const Json& peer = ui::member(st, "peer");
    rotation_ = intOf(ui::member(peer, "rotation"));
    const Json& n = ui::member(peer, "screen_error_n");
    if (n.is_number()) {
      const int value = intOf(n);
      // The first count seen is the starting point, so a failure from before this call is not
      // shown. If 4 comes first it is silent, and a later 5 is reported.
      if (shareErrorSeen_ < 0) {
        shareErrorSeen_ = value;
      } else if (value > shareErrorSeen_) {
        shareErrorSeen_ = value;
        shareError_ = asText(ui::member(peer, "screen_error"));
        // setSharing sets the flag before the share has answered. If the source is still not the
        // screen, the flag is taken back and the others are told.
        if (screenOn_ && textAt(peer, "source") != QLatin1String("screen")) {
          screenOn_ = false;
          _broadcast();
        }
      }
    }
  }
  // Goes over ids instead of the members themselves, because the steps below may change the list.
  // Those to be removed are gathered and taken out after the loop.
  QStringList ids;
  for (const auto& m : members_) ids << m->id;
  QStringList gone;
  for (const QString& id : ids) {
    Member* m = member(id);
    if (!m) continue;
    if (m->viewer) {
      m->stats = m->viewer->stats();
      if (!m->stats.is_object()) m->stats = Json::object();
    }
    m->screenStats = m->screenViewer ? m->screenViewer->stats() : Json::object();
    if (!m->screenStats.is_object()) m->screenStats = Json::object();
    QString s = stateOf(m->stats);
    // An open connection alone is not enough: the member counts as connected once frames or sound
    // have arrived.
    if (s == QLatin1String("open") && hasMedia(m->stats)) {
      m->connected = true;
      if (m->relayed) m->failures = 0;
    }
    if (m->pending) {
      const Json ps = m->pending->stats();
      const QString pst = stateOf(ps);
      if (pst == QLatin1String("open") &&
          (hasMedia(ps) || (m->pendingAt && now - *m->pendingAt > kPendingAdopt))) {
        _swap(*m);
        // The adopted viewer is the one judged below.
        s = stateOf(m->stats);
      } else if (pst == QLatin1String("closed")) {
        relayError_ = asText(ui::member(ps, "error"));
        closeViewer(m->pending);
        m->pendingAt.reset();
        // The current viewer stays as it is; just the next try through the relay is put off.
        m->retryAt = now + _backoff(m->failures);
        ++m->failures;
      }
    }
    const bool due = !m->retryAt || *m->retryAt <= now;
    if (!m->relayed) {
      if (relayRoom_ && m->listed && !m->pending && due) _openRelay(id);
      m = member(id);
      if (!m) continue;
      // A direct member who was connected and then closed has left, unless the relay lists it. One
      // who never connected stays, with its error showing. The second case is a member without a
      // viewer whose grace time has run out.
      if (!m->relayed && m->connected && s == QLatin1String("closed") && !inRoster(id))
        gone << id;
      else if (!m->viewer && !m->pending && m->lostAt && now - *m->lostAt > kLostFor)
        gone << id;
    } else if (s == QLatin1String("closed") && inRoster(id) && due) {
      closeViewer(m->viewer);
      // Cleared so that _openRelay does not return at once. The member is still in the roster, so
      // just its view was lost.
      m->relayed = false;
      m->retryAt = now + _backoff(m->failures);
      ++m->failures;
      _openRelay(id);
      m = member(id);
      if (!m) continue;
    }
    if (m->screenViewer && stateOf(m->screenStats) == QLatin1String("closed"))
      closeViewer(m->screenViewer);
  }
  // Set once, by the first member who connects, and not moved by later ones. The clock in
  // statusText counts from here.
  if (!connectedAt_ &&
      std::any_of(members_.begin(), members_.end(), [](const auto& m) { return m->connected; }))
    connectedAt_ = now;
  for (const QString& id : gone) {
    // Removing the last member can hang up, after which nothing more may be done.
    if (ended_) return;
    _remove(id);
  }
  if (ended_) return;
  ++ticks_;
  // Repeated on each tenth poll, so a member who missed a record catches up.
  if (ticks_ % 10 == 0) _broadcast();
  notify();
}

void Call::_broadcast() {
  const vq::msg::CallRoom record = _roomRecord();
  for (const auto& m : members_) {
    // Relayed members are left out here, as they get the state through the relay.
    if (!m->relayed && m->viewer) m->viewer->input(record);
  }
  if (relayConn_ && !relayConn_->isClosed()) {
    // Carries the state alone, without a member list, because the relay sends the list itself.
    const vq::msg::MeetFromMember state = vq::msg::call_record::State{_state()};
    if (vq::Result<std::string> body = vq::rec::to_json(state))
      relayConn_->frame(kMeetKind, QByteArray(body->data(), static_cast<qsizetype>(body->size())));
  }
}

void Call::_remove(const QString& id) {
  auto it =
      std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m->id == id; });
  if (it == members_.end()) return;
  std::unique_ptr<Member> m = std::move(*it);
  // Taken out of the list before it is closed, so the record and the rows that follow no longer
  // include it.
  members_.erase(it);
  m->close();
  _broadcast();
  notify();
  // The last one leaving ends the call if somebody had connected. Before that, an empty call stays
  // open.
  if (members_.empty() && connectedAt_) hangup();
}

void Call::_sendLocal(const vq::msg::ShareControl& record) {
  if (local_) local_->input(record);
}

void Call::setCamera(bool on) {
  // Here, and in setMic and setSharing, the flag is set first because the record that _broadcast
  // sends is built from it.
  camera_ = on;
  _sendLocal(share_control::Camera{on, std::nullopt});
  _broadcast();
  notify();
}

void Call::setMic(bool on) {
  mic_ = on;
  _sendLocal(share_control::Mic{on});
  _broadcast();
  notify();
}

void Call::setSharing(bool on, const QString& display) {
  screenOn_ = on;
  share_control::Screen record{on, std::nullopt};
  // The display goes along just when sharing starts; a stop names none.
  if (on) record.display = display.toStdString();
  _sendLocal(record);
  _broadcast();
  notify();
}

void Call::flip() { _sendLocal(share_control::Flip{}); }

Json Call::screens() const {
  Json out = Json::array();
  if (!local_) return out;
  // The displays come from the own share's report, so the list is empty without a local viewer or
  // before the share has reported.
  const Json st = local_->stats();
  const Json& list = ui::member(ui::member(st, "peer"), "screens");
  if (!list.is_array()) return out;
  for (const Json& s : list) {
    if (s.is_object()) out.push_back(s);
  }
  return out;
}

void Call::showShareError() {
  if (!shareError_) return;
  const QString why = *shareError_;
  // Cleared before the notice, so one failure is shown once.
  shareError_.reset();
  toast(ui::tr(QStringLiteral("call_share_failed"), {{QStringLiteral("why"), why}}), true);
}

QVariantList Call::screensQml() const { return toVariant(screens()).toList(); }

QCoro::Task<void> Call::hangup() {
  if (ended_) co_return;
  QPointer<Call> self(this);
  // Set first, so that a second hangup and the steps started below return early instead of
  // changing a call that is closing.
  ended_ = true;
  pollTimer_.stop();
  disconnect(eventSub_);
  // Closes the relay connection and relayed viewers first; the direct ones go with the members
  // below.
  _leaveRelay();
  for (auto& m : members_) m->close();
  members_.clear();
  notify();
  if (local_) {
    // Switches the share's microphone and camera on, whatever was last sent to it. The flags mic_
    // and camera_ keep their values.
    _sendLocal(share_control::Mic{true});
    _sendLocal(share_control::Camera{true, std::nullopt});
    if (screenOn_) _sendLocal(share_control::Screen{false, std::nullopt});
    // The share drops every viewer of it, the members' too; the input only queues, so the
    // session closes once the share has taken the record.
    _sendLocal(share_control::Hangup{});
    // Reads the real clock, not deps_.now, because the sleeps below take real time; a replaced
    // clock that stands still would never reach the end.
    const Clock::time_point until = Clock::now() + deps_.hangupWait;
    while (self && local_ && stateOf(local_->stats()) != QLatin1String("closed") &&
           Clock::now() < until)
      co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    if (!self) co_return;
    closeViewer(local_);
  }
  screenOn_ = false;
  // A newer call may have taken the slot during the wait, and it must stay there.
  if (gLive == this) gLive = nullptr;
  notify();
  // The page shows the end for a moment; the call made by ensure goes after it.
  if (ownedBySlot_) QTimer::singleShot(std::chrono::seconds(10), this, &QObject::deleteLater);
}

QString Call::label(const QString& id) const {
  const QString name = deps_.nameOf ? deps_.nameOf(id) : QString();
  return name.isEmpty() ? fmtId(id) : name;
}

QString Call::titleText() const {
  if (members_.empty()) return ui::tr(QStringLiteral("call_start"));
  QStringList labels;
  for (const auto& m : members_) labels << label(m->id);
  return labels.join(QStringLiteral("、"));
}

// An ended call shows just that, and one nobody has joined yet shows ringing. After that come the
// clock and the notes that apply. The number of people includes this side: two members make 3.
QString Call::statusText() const {
  if (ended_) return ui::tr(QStringLiteral("call_ended"));
  if (!connectedAt_) return ui::tr(QStringLiteral("call_ringing"));
  const QString sep = QStringLiteral("  ·  ");
  QString s =
      clockText(std::chrono::duration_cast<std::chrono::seconds>(deps_.now() - *connectedAt_));
  if (members_.size() >= 2)
    s += sep + ui::tr(QStringLiteral("call_people"),
                      {{QStringLiteral("n"), static_cast<int>(members_.size()) + 1}});
  if (relayConn_ && !relayConn_->isClosed()) s += sep + ui::tr(QStringLiteral("call_via_relay"));
  if (screenOn_) s += sep + ui::tr(QStringLiteral("call_sharing_me"));
  return s;
}

QString Call::relayFailedText() const {
  // Shown just between attempts: not while a connection stands, nor before the first failure.
  if (!relayRoom_ || relayConn_ || relayError_.isEmpty()) return QString();
  return ui::tr(QStringLiteral("call_relay_failed"), {{QStringLiteral("why"), relayError_}});
}

std::vector<CallMemberRow> Call::rows() const {
  std::vector<CallMemberRow> out;
  out.reserve(members_.size());
  for (const auto& m : members_) {
    CallMemberRow r;
    r.id = m->id;
    r.label = label(m->id);
    // Takes the first whole character as a reader sees it. An emoji may fill two or more QChars,
    // and left(1) would cut it apart.
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, r.label);
    const qsizetype end = f.toNextBoundary();
    r.initial = end > 0 ? r.label.left(end) : r.label.left(1);
    const QString state = has(m->stats, "state") ? stateOf(m->stats) : QStringLiteral("connecting");
    // A camera switched off explains the missing picture by itself, so it wins over a closed
    // connection and its error.
    if (!m->cameraOn()) {
      r.note = ui::tr(QStringLiteral("call_camera_off"));
    } else if (state == QLatin1String("closed")) {
      r.note = ui::tr(QStringLiteral("call_no_video"));
      if (has(m->stats, "error"))
        r.note += QLatin1Char('\n') + asText(ui::member(m->stats, "error"));
    } else {
      r.note = ui::tr(QStringLiteral("call_connecting"));
    }
    r.w = intOf(ui::member(m->stats, "w"));
    r.h = intOf(ui::member(m->stats, "h"));
    const int rot = intOf(ui::member(ui::member(m->stats, "peer"), "rotation"));
    r.handle = m->viewer ? m->viewer->handle() : 0;
    // Needs a known size as well, so the page shows the note until the first dimensions arrive.
    r.picture = m->viewer && r.w > 0 && r.h > 0 && m->cameraOn();
    // Brings the quarter turns into 0..3, also for negative angles: -90 gives -1, then 3; 450
    // gives 5, then 1.
    r.quarters = ((rot / 90) % 4 + 4) % 4;
    r.micOn = m->micOn();
    r.cameraOn = m->cameraOn();
    r.screenBadge = m->screenSource() && m->cameraOn();
    r.screenOpen = m->screenViewer != nullptr;
    r.screenHandle = m->screenViewer ? m->screenViewer->handle() : 0;
    r.screenW = intOf(ui::member(m->screenStats, "w"));
    r.screenH = intOf(ui::member(m->screenStats, "h"));
    r.sharingOf = ui::tr(QStringLiteral("call_sharing_of"), {{QStringLiteral("name"), r.label}});
    out.push_back(std::move(r));
  }
  return out;
}

// The first row with an open screen wins if several members share. It reads the model as of the
// last notify, and the index fits that list.
int Call::screenAt() const {
  const std::vector<CallMemberRow>& list = membersModel_.rows();
  const auto it =
      std::find_if(list.begin(), list.end(), [](const CallMemberRow& r) { return r.screenOpen; });
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

QVariantMap Call::screenMember() const {
  const int at = screenAt();
  return at < 0 ? QVariantMap() : membersModel_.get(at);
}

QVariant CallMembers::data(const QModelIndex& index, int role) const {
  const CallMemberRow* r = rowAt(index);
  if (r == nullptr) return {};
  switch (role) {
    case IdRole:
      return r->id;
    case LabelRole:
      return r->label;
    case InitialRole:
      return r->initial;
    case NoteRole:
      return r->note;
    case HandleRole:
      return r->handle;
    case PictureRole:
      return r->picture;
    case WRole:
      return r->w;
    case HRole:
      return r->h;
    case QuartersRole:
      return r->quarters;
    case MicOnRole:
      return r->micOn;
    case CameraOnRole:
      return r->cameraOn;
    case ScreenBadgeRole:
      return r->screenBadge;
    case ScreenOpenRole:
      return r->screenOpen;
    case ScreenHandleRole:
      return r->screenHandle;
    case ScreenWRole:
      return r->screenW;
    case ScreenHRole:
      return r->screenH;
    case SharingOfRole:
      return r->sharingOf;
    default:
      return {};
  }
}

QHash<int, QByteArray> CallMembers::roleNames() const {
  // "id" cannot name a delegate's property in QML.
  return {{IdRole, "memberId"},
          {LabelRole, "label"},
          {InitialRole, "initial"},
          {NoteRole, "note"},
          {HandleRole, "handle"},
          {PictureRole, "picture"},
          {WRole, "w"},
          {HRole, "h"},
          {QuartersRole, "quarters"},
          {MicOnRole, "micOn"},
          {CameraOnRole, "cameraOn"},
          {ScreenBadgeRole, "screenBadge"},
          {ScreenOpenRole, "screenOpen"},
          {ScreenHandleRole, "screenHandle"},
          {ScreenWRole, "screenW"},
          {ScreenHRole, "screenH"},
          {SharingOfRole, "sharingOf"}};
}

// Gives the row under the same names a delegate sees; a row out of range gives an empty map.
QVariantMap CallMembers::get(int row) const {
  QVariantMap out;
  if (row < 0 || row >= count()) return out;
  const QHash<int, QByteArray> names = roleNames();
  for (auto it = names.begin(); it != names.end(); ++it)
    out.insert(QString::fromLatin1(it.value()), data(index(row), it.key()));
  return out;
}

// A new field needs its line here as well as in data and roleNames; without it a change to that
// field is not reported. The id is not compared.
QList<int> CallMembers::changedRoles(const CallMemberRow& old, const CallMemberRow& now) const {
  QList<int> roles;
  auto check = [&](bool differ, int role) {
    if (differ) roles << role;
  };
  check(old.label != now.label, LabelRole);
  check(old.initial != now.initial, InitialRole);
  check(old.note != now.note, NoteRole);
  check(old.handle != now.handle, HandleRole);
  check(old.picture != now.picture, PictureRole);
  check(old.w != now.w, WRole);
  check(old.h != now.h, HRole);
  check(old.quarters != now.quarters, QuartersRole);
  check(old.micOn != now.micOn, MicOnRole);
  check(old.cameraOn != now.cameraOn, CameraOnRole);
  check(old.screenBadge != now.screenBadge, ScreenBadgeRole);
  check(old.screenOpen != now.screenOpen, ScreenOpenRole);
  check(old.screenHandle != now.screenHandle, ScreenHandleRole);
  check(old.screenW != now.screenW, ScreenWRole);
  check(old.screenH != now.screenH, ScreenHRole);
  check(old.sharingOf != now.sharingOf, SharingOfRole);
  return roles;
}

CallPages* CallPages::create(QQmlEngine*, QJSEngine* js) {
  CallPages* p = &AppContext::of(js).callPages();
  QJSEngine::setObjectOwnership(p, QJSEngine::CppOwnership);
  return p;
}

void CallPages::push(const QString& peer) {
  pages_.append(peer);
  emit changed();
}

void CallPages::pop() {
  if (pages_.isEmpty()) return;
  pages_.removeLast();
  emit changed();
}

void CallPages::start(const QString& peer) { startCall(peer); }

Call* CallPages::open(const QString& peer) {
  // Joins the live call if there is one, so opening a page for another peer adds that peer to it.
  Call* call = Call::ensure();
  call->add(peer);
  return call;
}

QVariantList CallPages::grid(int n, bool wide) const {
  const auto [cols, rows] = Call::grid(n, wide);
  return {cols, rows};
}

QString CallPages::screenLabel(const QVariantMap& display, int i) {
  const QString size = display.value(QStringLiteral("width")).toString() + QStringLiteral("×") +
                       display.value(QStringLiteral("height")).toString();
  // The entry for the whole desktop has no number or name, just its size.
  if (display.value(QStringLiteral("all")).toBool())
    return ui::tr(QStringLiteral("desk_display_all")) + QStringLiteral("（") + size +
           QStringLiteral("）");
  // i counts from 0 and the label from 1, so the first display reads as 1.
  QString out = ui::tr(QStringLiteral("desk_display_n"), {{QStringLiteral("n"), i + 1}}) +
                QLatin1Char(' ') + display.value(QStringLiteral("name")).toString() +
                QStringLiteral("（") + size;
  if (display.value(QStringLiteral("primary")).toBool())
    out += QStringLiteral("，") + ui::tr(QStringLiteral("desk_display_primary"));
  return out + QStringLiteral("）");
}

void startCall(const QString& peer) {
  // Checked before a page is pushed, so an unsupported system shows a notice and makes no call.
  if (!Call::supported()) {
    toast(tr(QStringLiteral("call_unsupported")));
    return;
  }
  // A page already shown takes the peer into its call; no second page piles up over it.
  CallPages& pages = AppContext::I().callPages();
  if (!pages.pages().isEmpty() && Call::live()) {
    Call::live()->add(peer);
    return;
  }
  // Just the page is added here; the call itself is made when CallPages::open runs.
  pages.push(peer);
}

}  // namespace tolva::ui
