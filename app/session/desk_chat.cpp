// The host-side chat: viewers and their lines from the daemon's events, a floating window per
// viewer, the local user's answers as control requests; and the chat panel's line list.
#include "app/session/desk_chat.hpp"

#include <algorithm>

#include <QJSEngine>

#include "app/core/app_context.hpp"
#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

// ---- the windows

int DeskChatWindows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(list_.size());
}

QVariant DeskChatWindows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Window& w = list_[static_cast<std::size_t>(index.row())];
  if (role == PeerRole) return w.peer;
  if (role == InsetRole) return w.inset;
  return {};
}

QHash<int, QByteArray> DeskChatWindows::roleNames() const {
  return {{PeerRole, "peer"}, {InsetRole, "inset"}};
}

bool DeskChatWindows::contains(const QString& peer) const {
  return std::any_of(list_.begin(), list_.end(), [&](const Window& w) { return w.peer == peer; });
}

void DeskChatWindows::add(Window w) {
  const int row = rowCount();
  beginInsertRows(QModelIndex(), row, row);
  list_.push_back(std::move(w));
  endInsertRows();
}

void DeskChatWindows::remove(const QString& peer) {
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (list_[i].peer != peer) continue;
    beginRemoveRows(QModelIndex(), static_cast<int>(i), static_cast<int>(i));
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
    endRemoveRows();
    return;
  }
}

// ---- the host

DeskChatHost* DeskChatHost::create(QQmlEngine*, QJSEngine* js) {
  DeskChatHost* p = &AppContext::of(js).deskChat();
  QJSEngine::setObjectOwnership(p, QJSEngine::CppOwnership);
  return p;
}

DeskChatHost::DeskChatHost(Tolva& state, QObject* parent)
    : QObject(parent), state_(state), windows_(this) {}

void DeskChatHost::setOverlay(QQuickItem* item) {
  if (overlay_ == item) return;
  overlay_ = item;
  notify();
}

void DeskChatHost::notify() {
  ++rev_;
  emit changed();
}

void DeskChatHost::start() {
  if (started_) return;
  started_ = true;
  connect(&state_, &Tolva::eventArrived, this,
          [this](const QVariantMap& event) { _on(fromVariant(event)); });
}

QString DeskChatHost::_name(const QString& peer, const Json& announced) const {
  const QString known = state_.nameOf(peer);
  if (!known.isEmpty()) return known;
  const QString given = asText(announced);
  if (!given.isEmpty()) return given;
  return fmtId(peer);
}

void DeskChatHost::setViewer(const QString& peer, const QString& name) {
  for (auto& [id, shown] : viewers_) {
    if (id == peer) {
      shown = name;
      return;
    }
  }
  viewers_.emplace_back(peer, name);
}

bool DeskChatHost::isViewer(const QString& peer) const {
  return std::any_of(viewers_.begin(), viewers_.end(),
                     [&](const auto& v) { return v.first == peer; });
}

void DeskChatHost::_on(const Json& event) {
  const QString from = asText(member(event, "from"));
  if (from.isEmpty()) return;
  const QString ev = textAt(event, "ev");
  if (ev == QLatin1String("desk")) {
    if (isTrue(event, "on")) {
      setViewer(from, _name(from, member(event, "name")));
      watching_[from] = isTrue(event, "view_only");
    } else {
      std::erase_if(viewers_, [&](const auto& v) { return v.first == from; });
      watching_.erase(from);
      if (auto it = chats_.find(from); it != chats_.end()) {
        it->second->push_back({ui::tr(QStringLiteral("desk_chat_peer_left")), false, true});
      }
    }
    notify();
  } else if (ev == QLatin1String("chat")) {
    if (!isViewer(from)) setViewer(from, _name(from, member(event, "name")));
    chatOf(from).push_back({asText(member(event, "text")), false, false});
    notify();
    open(from);
  }
}

void DeskChatHost::open(const QString& peer) {
  if (windows_.contains(peer)) return;
  if (overlay_ == nullptr) return;
  const int k = static_cast<int>(windows_.list().size());
  chatOf(peer);
  windows_.add({peer, kWindowInset + kWindowStep * k});
  notify();
}

void DeskChatHost::close(const QString& peer) {
  if (!windows_.contains(peer)) return;
  windows_.remove(peer);
  notify();
}

QString DeskChatHost::windowTitle(const QString& peer) const {
  for (const auto& [id, name] : viewers_) {
    if (id == peer) return ui::tr(QStringLiteral("desk_chat_with"), {{"name", name}});
  }
  return ui::tr(QStringLiteral("desk_chat_with"), {{"name", _name(peer)}});
}

QString DeskChatHost::viewTitle(const QString& peer) const {
  return ui::tr(QStringLiteral("desk_chat_with"), {{"name", _name(peer)}});
}

QString DeskChatHost::viewMark(const QString& peer) const {
  const auto it = watching_.find(peer);
  if (it == watching_.end()) return QString();
  return ui::tr(it->second ? QStringLiteral("active_viewing")
                           : QStringLiteral("active_controlling"));
}

QString DeskChatHost::watchingText() const {
  QStringList lines;
  for (const auto& [peer, viewOnly] : watching_) {
    QString name = _name(peer);
    for (const auto& [id, shown] : viewers_) {
      if (id == peer) name = shown;
    }
    lines.append(
        ui::tr(viewOnly ? QStringLiteral("desk_viewing") : QStringLiteral("desk_controlling"),
               {{QStringLiteral("name"), name}}));
  }
  return lines.join(QLatin1Char('\n'));
}

QCoro::Task<void> DeskChatHost::reply(QString peer, QString line) {
  chatOf(peer).push_back({line, true, false});
  notify();
  QPointer<DeskChatHost> self(this);
  IpcReq request = ipc::Chat{peer.toStdString(), line.toStdString()};
  const Json r = co_await state_.req(std::move(request));
  if (!self) co_return;
  if (!isTrue(r, "ok")) {
    chatOf(peer).push_back(
        {ui::tr(QStringLiteral("desk_chat_send_failed")) + "：" + textAt(r, "why"), false, true});
    notify();
  }
}

// ---- the lines

int ChatLines::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ChatLines::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const ChatMsg& m = lines_[static_cast<std::size_t>(index.row())];
  if (role == TextRole) return m.text;
  if (role == MineRole) return m.mine;
  if (role == NoticeRole) return m.notice;
  return {};
}

QHash<int, QByteArray> ChatLines::roleNames() const {
  return {{TextRole, "text"}, {MineRole, "mine"}, {NoticeRole, "notice"}};
}

void ChatLines::push_back(ChatMsg m) {
  if (m.text.size() > kMaxChars) {
    qsizetype cut = kMaxChars;
    // A surrogate pair stays whole or goes whole.
    if (m.text[cut - 1].isHighSurrogate()) --cut;
    m.text.truncate(cut);
  }
  if (count() >= kMaxLines) {
    beginRemoveRows(QModelIndex(), 0, 0);
    lines_.pop_front();
    endRemoveRows();
  }
  const int row = count();
  beginInsertRows(QModelIndex(), row, row);
  lines_.push_back(std::move(m));
  endInsertRows();
  emit countChanged();
}

// ---- the panel

ChatLines& DeskChatHost::chatOf(const QString& peer) {
  std::unique_ptr<ChatLines>& lines = chats_[peer];
  if (!lines) lines = std::make_unique<ChatLines>();
  return *lines;
}

ChatPanelBase::ChatPanelBase(QQuickItem* parent) : QQuickItem(parent) {}

void ChatPanelBase::setNotifier(QObject* notifier) {
  if (notifier_ == notifier) return;
  notifier_ = notifier;
  follow();
}

void ChatPanelBase::setPeer(const QString& peer) {
  if (peer_ == peer) return;
  peer_ = peer;
  follow();
}

void ChatPanelBase::follow() {
  ChatLines* lines = nullptr;
  if (auto* s = qobject_cast<DeskSession*>(notifier_)) {
    lines = &s->chat;
  } else if (auto* h = qobject_cast<DeskChatHost*>(notifier_); h != nullptr && !peer_.isEmpty()) {
    lines = &h->chatOf(peer_);
  }
  disconnect(rowsLink_);
  lines_ = lines;
  if (lines != nullptr) {
    // The lines belong to their session or to the host model, never to the script.
    QJSEngine::setObjectOwnership(lines, QJSEngine::CppOwnership);
    rowsLink_ = connect(lines, &ChatLines::countChanged, this, &ChatPanelBase::messagesChanged);
  }
  emit sourceChanged();
  emit messagesChanged();
}

QString ChatPanelBase::text() const {
  QStringList lines;
  if (lines_) {
    for (const ChatMsg& m : *lines_) lines << m.text;
  }
  return lines.join('\n');
}

bool ChatPanelBase::submit(const QString& typed) {
  const QString line = typed.trimmed();
  if (line.isEmpty()) return false;
  emit send(line);
  return true;
}

}  // namespace tolva::ui
