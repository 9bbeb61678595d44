// The session list.
#include "app/core/sessions.hpp"

#include <algorithm>

#include <QGuiApplication>
#include <QJSEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantMap>

#include "app/core/app_context.hpp"
#include "app/core/app_window.hpp"
#include "app/core/format.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

Sessions* Sessions::create(QQmlEngine*, QJSEngine* js) {
  Sessions* s = &AppContext::of(js).sessions();
  QJSEngine::setObjectOwnership(s, QJSEngine::CppOwnership);
  return s;
}

QVariantList Sessions::list() const {
  QVariantList out;
  for (const OpenSession& s : sessions_) {
    out.append(QVariantMap{
        {"peer", s.peer}, {"name", s.name}, {"tab", s.tab}, {"requests", s.tabRequests}});
  }
  return out;
}

void Sessions::open(const QString& peer, const QString& name, std::optional<int> tab) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const OpenSession& s) { return s.peer == peer; });
  if (it == sessions_.end()) {
    sessions_.push_back(OpenSession{peer, name, tab.value_or(0), 0});
    selected_ = static_cast<int>(sessions_.size()) - 1;
  } else {
    if (!name.isEmpty()) it->name = name;
    if (tab) {
      it->tab = *tab;
      ++it->tabRequests;
    }
    selected_ = static_cast<int>(it - sessions_.begin());
  }
  emit changed();
}

void Sessions::openVariant(const QString& peer, const QString& name, const QVariant& tab) {
  bool number = false;
  const int t = tab.toInt(&number);
  open(peer, name, number && tab.isValid() && !tab.isNull() ? std::optional<int>(t) : std::nullopt);
}

void Sessions::close(const QString& peer) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const OpenSession& s) { return s.peer == peer; });
  if (it == sessions_.end()) return;
  const int index = static_cast<int>(it - sessions_.begin());
  sessions_.erase(it);
  const int count = static_cast<int>(sessions_.size());
  if (index == selected_) {
    selected_ = count == 0 ? -1 : std::min(index, count - 1);
    if (window_.full()) window_.setFull(false);
  } else if (index < selected_) {
    --selected_;
  }
  emit changed();
}

void Sessions::select(int index) {
  if (index < -1 || index >= static_cast<int>(sessions_.size()) || index == selected_) return;
  if (auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::focusWindow())) {
    if (QQuickItem* item = window->activeFocusItem()) item->setFocus(false);
  }
  selected_ = index;
  emit changed();
}

int Sessions::indexOf(const QString& peer) const {
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    if (sessions_[i].peer == peer) return static_cast<int>(i);
  }
  return -1;
}

QString Sessions::labelOf(const QString& peer, const QString& name) const {
  const QString known = state_.nameOf(peer);
  if (!known.isEmpty()) return known;
  return name.isEmpty() ? fmtId(peer) : name;
}

QString Sessions::presenceOf(const QString& peer) const { return state_.presence(peer); }

void openSession(const QString& peer, const QString& name, std::optional<int> tab) {
  AppContext::I().sessions().open(peer, name, tab);
}

}  // namespace tolva::ui
