// The approval prompts, the refused notice and the presentation watcher.
#include "app/core/watchers.hpp"

#include <algorithm>

#include <QPointer>

#include "app/core/app_context.hpp"
#include "app/core/call.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"
#include "app/core/tools.hpp"
#include "app/ui/float_video.hpp"

namespace tolva::ui {

namespace {

// Turns daemon events into prompts, notices, calls, overlays and folder pages. Both watchers
// listen to Tolva::eventArrived and sort events by "ev" in _on(), while views follow their
// changed() signal. AskWatcher queues asks by integer id and shows one at a time; an answer or an
// ask_done frees the place and _next() fills it. PresentWatcher keys what a peer presents by
// sender and kind, so repeated offers open nothing twice. Its folder list is mirrored into
// FolderPages, whose rows feed the delegates.
std::optional<qint64> idOf(const Json& event) {
  const Json& id = member(event, "id");
  if (!id.is_number_integer()) return std::nullopt;
  return id.get<qint64>();
}

}  // namespace

AskWatcher::AskWatcher(QObject* parent) : AskWatcher(Tolva::I(), parent) {}

AskWatcher::AskWatcher(Tolva& state, QObject* parent) : QObject(parent), state_(state) {
  onCall = [](const QString& peer) { startCall(peer); };
  hasScreen = [] { return Dialogs::I().hasScreen(); };
  // Passing this as the context ends the connection when the watcher is destroyed.
  connect(&state_, &Tolva::eventArrived, this,
          [this](const QVariantMap& event) { _on(fromVariant(event)); });
}

QVariantMap AskWatcher::shown() const {
  // While choose() waits, shownId_ is still set but shownEvent_ is null, so the map is empty and
  // the dialog counts as closed.
  return shownId_ ? toVariant(shownEvent_).toMap() : QVariantMap();
}

QString AskWatcher::shownBody() const {
  if (!shownId_) return QString();
  return ui::tr(QStringLiteral("ask_body"),
                {{QStringLiteral("name"), textAt(shownEvent_, "name")},
                 {QStringLiteral("id"),
                  peerLabel(asText(member(shownEvent_, "peer")), textAt(shownEvent_, "claimed"))},
                 {QStringLiteral("svc"), askLabel(shownEvent_)}});
}

QStringList AskWatcher::shownLines() const {
  if (!shownId_) return {};
  // The body's frame with a marker for each value, cut after the name and after the bracket
  // that closes the ID: whatever a name holds, the ID and the service keep lines of their own.
  const QString name(QChar(1)), id(QChar(2)), svc(QChar(3));
  const QString frame = ui::tr(
      QStringLiteral("ask_body"),
      {{QStringLiteral("name"), name}, {QStringLiteral("id"), id}, {QStringLiteral("svc"), svc}});
  const qsizetype atName = frame.indexOf(name), atId = frame.indexOf(id),
                  atSvc = frame.indexOf(svc);
  // The cuts need the name, then the ID, then at least one character before the service. A
  // translation with another order, or one lacking a marker, gets the whole body as a single line.
  if (atName < 0 || atId <= atName || atSvc < atId + 2) return {shownBody()};
  // With the frame "N (I) S", atName is 0 and atId is 3: the pieces are "N", " (I)" and " S", the
  // second being 4 characters from position 1.
  QStringList lines{frame.left(atName + 1), frame.mid(atName + 1, atId + 1 - atName),
                    frame.mid(atId + 2)};
  const QString values[] = {
      textAt(shownEvent_, "name"),
      peerLabel(asText(member(shownEvent_, "peer")), textAt(shownEvent_, "claimed")),
      askLabel(shownEvent_)};
  for (QString& line : lines) {
    // Trimmed before the values go in, so only the frame's spaces are removed and not those inside
    // a value.
    line = line.trimmed();
    line.replace(name, values[0]).replace(id, values[1]).replace(svc, values[2]);
  }
  return lines;
}

void AskWatcher::_on(const Json& event) {
  const QString ev = textAt(event, "ev");
  if (ev == QLatin1String("ask")) {
    const std::optional<qint64> id = idOf(event);
    // An ask without an integer id could be neither answered nor matched to its ask_done, so it is
    // ignored.
    if (!id) return;
    // The same ask may arrive again while it is shown or waiting; it must not be prompted for
    // twice.
    if (shownId_ == id) return;
    for (const Json& q : queue_) {
      if (idOf(q) == id) return;
    }
    queue_.push_back(event);
    _next();
  } else if (ev == QLatin1String("ask_done")) {
    const std::optional<qint64> id = idOf(event);
    // Removes an ask that was settled before its turn. With 7 shown and 8 queued, ask_done 8 only
    // empties the queue, while ask_done 7 closes the dialog and brings up 8.
    std::erase_if(queue_, [&](const Json& q) { return idOf(q) == id; });
    if (id && shownId_ == id) {
      shownId_.reset();
      emit changed();
      _next();
    }
  } else if (ev == QLatin1String("refused")) {
    _refused(event);
  }
}

void AskWatcher::_next() {
  // Stops as soon as one prompt is shown. Without a screen nothing sets shownId_, so the loop
  // drains the whole queue.
  while (!shownId_ && !queue_.empty()) {
    Json event = queue_.front();
    queue_.pop_front();
    // Without a screen the daemon's own time-out settles it.
    if (!hasScreen()) continue;
    // Has a value here, since _on() queues only events with an integer id; otherwise the loop
    // would go on past a prompt it had just announced.
    shownId_ = idOf(event);
    shownEvent_ = std::move(event);
    emit changed();
  }
}

QCoro::Task<void> AskWatcher::choose(bool allow) {
  // The watcher may be destroyed during the wait below, and members may be touched afterwards only
  // if this pointer still holds.
  QPointer<AskWatcher> self(this);
  if (!shownId_) co_return;
  const qint64 id = *shownId_;
  // Copied because the member is cleared before the wait, and the peer and service are needed
  // after it.
  const Json event = shownEvent_;
  // The dialog is closed while the answer travels.
  shownEvent_ = Json();
  emit changed();
  // shownId_ stays set meanwhile, which keeps _next() from opening another prompt and _on() from
  // queuing this id again.
  co_await state_.answer(id, allow, false);
  if (!self) co_return;
  const QString what = textAt(event, "what");
  // An allowed "call" ask starts a call when "what" is empty or begins with "camera"; other kinds
  // are only answered.
  if (allow && textAt(event, "svc") == QLatin1String("call") &&
      (what.isEmpty() || what.startsWith(QLatin1String("camera"))))
    onCall(asText(member(event, "peer")));
  // An ask_done for this id may have arrived during the wait and let _next() show another prompt.
  // If 7 was answered and 8 is now shown, the ids differ and 8 stays.
  if (shownId_ == id) shownId_.reset();
  emit changed();
  _next();
}

void AskWatcher::_refused(const Json& event) {
  if (!hasScreen()) return;
  const QString peer = asText(member(event, "peer"));
  const QString name = textAt(event, "name");
  const QString who = name.isEmpty()
                          ? fmtId(peer)
                          : name + QStringLiteral("（") + fmtId(peer) + QStringLiteral("）");
  const Json& label = member(event, "label");
  // A label sent with the event wins; the service's own label is used when there is none.
  const QString what = !label.is_null() ? asText(label) : svcLabel(textAt(event, "svc"));
  // There is one banner text, so a newer refusal replaces the one still shown.
  refusedText_ = ui::tr(QStringLiteral("refused_body"),
                        {{QStringLiteral("who"), who}, {QStringLiteral("what"), what}});
  emit changed();
}

QCoro::Task<void> AskWatcher::refusedClick() {
  QPointer<AskWatcher> self(this);
  // The banner goes before the setting is saved; success or failure is then told by a toast, and a
  // failure does not bring the banner back.
  refusedText_.clear();
  emit changed();
  const Json set = {{"accept_click", true}};
  const Json reply = co_await state_.saveSettings(set);
  if (isTrue(reply, "ok"))
    toast(ui::tr(QStringLiteral("refused_click_done")));
  else
    toast(asText(member(reply, "why")), true);
}

void AskWatcher::refusedIgnore() {
  refusedText_.clear();
  emit changed();
}

PresentWatcher::PresentWatcher(QObject* parent) : PresentWatcher(Tolva::I(), parent) {}

PresentWatcher::PresentWatcher(Tolva& state, QObject* parent) : QObject(parent), state_(state) {
  onCall = [](const QString& peer) { startCall(peer); };
  callsSupported = [] { return Call::supported(); };
  connect(&state_, &Tolva::eventArrived, this,
          [this](const QVariantMap& event) { _on(fromVariant(event)); });
}

QVariantList PresentWatcher::overlays() const {
  QVariantList out;
  for (const auto& [key, title] : overlays_)
    out.append(QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("title"), title}});
  return out;
}

QStringList PresentWatcher::overlayKeys() const {
  QStringList out;
  for (const auto& o : overlays_) out.append(o.first);
  return out;
}

void PresentWatcher::_on(const Json& event) {
  const QString ev = textAt(event, "ev");
  const QString from = asText(member(event, "from"));
  if (ev == QLatin1String("room")) {
    // A live call takes room records from its members only (it reads them itself); a record
    // from anyone else adds nobody to it.
    if (from.isEmpty() || Call::live() != nullptr || !callsSupported()) return;
    const Clock::time_point t = now();
    // Calls open at least ten seconds apart: after one at 0 s, a record at 9 s is ignored and one
    // at 10 s opens again. Ignored records do not move lastRoomOpen_, so a steady stream cannot
    // extend the pause.
    if (lastRoomOpen_ && t - *lastRoomOpen_ < std::chrono::seconds(10)) return;
    lastRoomOpen_ = t;
    onCall(from);
    return;
  }
  if (ev != QLatin1String("present")) return;
  // The name known here comes first, then the one the event claims, then the formatted ID, so a
  // title is not left without a name.
  QString name = state_.nameOf(from);
  if (name.isEmpty()) name = textAt(event, "name");
  if (name.isEmpty()) name = fmtId(from);
  const QString what = textAt(event, "what");
  const bool on = isTrue(event, "on");
  if (what == QLatin1String("camera") || what == QLatin1String("screen")) {
    // Sender and kind together make the key, so one peer's camera and screen can be open side by
    // side, as "present:42:camera" and "present:42:screen".
    const QString key = QStringLiteral("present:") + from + QLatin1Char(':') + what;
    const bool open = overlayKeys().contains(key);
    // Acts only on a change: an offer for an open overlay, or an end for one that is not open,
    // falls through both branches.
    if (on && !open) {
      const QString title =
          ui::tr(what == QLatin1String("camera") ? QStringLiteral("media_cam_of")
                                                 : QStringLiteral("media_screen_of"),
                 {{QStringLiteral("name"), name}});
      overlays_.append({key, title});
      // The window's own close button forgets it here too, so the next offer opens it again.
      QPointer<PresentWatcher> self(this);
      AppContext::I().floatVideo().show(
          key, title, from, what == QLatin1String("camera") ? what : QString(), [self, key] {
            if (self && self->overlays_.removeIf([&](const auto& o) { return o.first == key; }) > 0)
              emit self->changed();
          });
      emit changed();
    } else if (!on && open) {
      // Removed before the window is closed, so a close callback run by that call would find no
      // entry and emit no second changed().
      overlays_.removeIf([&](const auto& o) { return o.first == key; });
      AppContext::I().floatVideo().close(key);
      emit changed();
    }
  } else if (what.startsWith(QLatin1String("dir:"))) {
    // A page with the files tab on the shown folder; opening it again shows the one open.
    const QString key = QStringLiteral("present:") + from + QLatin1Char(':') + what;
    if (on) {
      const bool open = std::any_of(folders_.begin(), folders_.end(),
                                    [&](const Folder& f) { return f.key == key; });
      if (!open) {
        // mid(4) drops the "dir:" prefix, so "dir:/photos" gives the folder "/photos".
        folders_.append({key, from, what.mid(4),
                         ui::tr(QStringLiteral("media_dir_of"), {{QStringLiteral("name"), name}})});
        _foldersChanged();
      }
    } else {
      // The end of an offer only shows a toast; the page stays in folders_ until closeFolder()
      // removes it.
      toast(ui::tr(QStringLiteral("media_dir_closed"), {{QStringLiteral("name"), name}}));
    }
  }
}

QVariantList PresentWatcher::folders() const {
  QVariantList out;
  for (const Folder& f : folders_) {
    out << QVariantMap{{QStringLiteral("key"), f.key},
                       {QStringLiteral("peer"), f.peer},
                       {QStringLiteral("folder"), f.folder},
                       {QStringLiteral("title"), f.title}};
  }
  return out;
}

void PresentWatcher::closeFolder(const QString& key) {
  // An unknown key removes nothing and sends no signal.
  if (folders_.removeIf([&](const Folder& f) { return f.key == key; }) > 0) _foldersChanged();
}

void PresentWatcher::_foldersChanged() {
  std::vector<FolderPageRow> rows;
  for (const Folder& f : folders_) rows.push_back({f.key, f.peer, f.folder, f.title});
  // The rows are brought up to date before changed() goes out, so a listener sees folders() and
  // folderRows() agree.
  folderRows_.update(std::move(rows));
  emit changed();
}

QVariant FolderPages::data(const QModelIndex& index, int role) const {
  // An index without a row yields a null pointer and so an empty value.
  const FolderPageRow* r = rowAt(index);
  if (r == nullptr) return {};
  switch (role) {
    case KeyRole:
      return r->key;
    case PeerRole:
      return r->peer;
    case FolderRole:
      return r->folder;
    case TitleRole:
      return r->title;
    default:
      return {};
  }
}

QHash<int, QByteArray> FolderPages::roleNames() const {
  // These are the names delegates bind to. A new role needs an entry here, a case in data() and a
  // comparison in changedRoles().
  return {{KeyRole, "key"}, {PeerRole, "peer"}, {FolderRole, "folder"}, {TitleRole, "title"}};
}

QList<int> FolderPages::changedRoles(const FolderPageRow& old, const FolderPageRow& now) const {
  QList<int> roles;
  // The key is not compared, because sameKey() already pairs rows by it.
  if (old.peer != now.peer) roles << PeerRole;
  if (old.folder != now.folder) roles << FolderRole;
  if (old.title != now.title) roles << TitleRole;
  return roles;
}

}  // namespace tolva::ui
