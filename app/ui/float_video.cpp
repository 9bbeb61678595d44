// The floating windows' registry and one window's viewer: each window opens at 24 pixels down
// and right of the last one open, keeps its viewer until it closes, and reads the statistics every
// 500 ms for its size, turn and end.
#include "app/ui/float_video.hpp"

#include <algorithm>
#include <cmath>

#include <QJSEngine>

#include "app/core/app_context.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"
#include "app/core/viewer.hpp"

namespace tolva::ui {

FloatVideo* FloatVideo::create(QQmlEngine*, QJSEngine* js) {
  FloatVideo* f = &AppContext::of(js).floatVideo();
  QJSEngine::setObjectOwnership(f, QJSEngine::CppOwnership);
  return f;
}

void FloatVideo::show(const QString& key, const QString& title, const QString& peer,
                      const QString& display, std::function<void()> onClose) {
  if (isOpen(key) || !hasLayer()) return;
  const auto n = static_cast<double>(open_.size());
  open_.append({key, title, peer, display, QPointF(16 + 24 * n, 80 + 24 * n), std::move(onClose)});
  _changed();
}

void FloatVideo::close(const QString& key) {
  if (open_.removeIf([&](const Entry& e) { return e.key == key; }) > 0) _changed();
}

void FloatVideo::_changed() {
  std::vector<FloatVideoRow> rows;
  for (const Entry& e : open_) rows.push_back({e.key, e.title, e.peer, e.display, e.at});
  rows_.update(std::move(rows));
  emit changed();
}

bool FloatVideo::isOpen(const QString& key) const {
  return std::any_of(open_.begin(), open_.end(), [&](const Entry& e) { return e.key == key; });
}

void FloatVideo::closeClicked(const QString& key) {
  auto it = std::find_if(open_.begin(), open_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == open_.end()) return;
  std::function<void()> onClose = std::move(it->onClose);
  close(key);
  if (onClose) onClose();
}

QVariantList FloatVideo::windows() const {
  QVariantList out;
  for (const Entry& e : open_) {
    out << QVariantMap{{QStringLiteral("key"), e.key},   {QStringLiteral("title"), e.title},
                       {QStringLiteral("peer"), e.peer}, {QStringLiteral("display"), e.display},
                       {QStringLiteral("x"), e.at.x()},  {QStringLiteral("y"), e.at.y()}};
  }
  return out;
}

QVariantMap FloatVideo::place(double winW, double winH, double aspect, double x, double y) {
  const double w = std::clamp(winW * 0.4, 200.0, 420.0);
  const double videoH = w / (aspect > 0 ? aspect : 4.0 / 3.0);
  // Never dragged out of sight: the card stays inside the window.
  const double left = std::clamp(x, 0.0, std::max(0.0, winW - w));
  const double top = std::clamp(y, 0.0, std::max(0.0, winH - videoH - 28));
  return {{QStringLiteral("w"), w},
          {QStringLiteral("videoH"), videoH},
          {QStringLiteral("left"), left},
          {QStringLiteral("top"), top}};
}

void FloatVideo::_forget() {
  open_.clear();
  _changed();
}

QVariant FloatVideoRows::data(const QModelIndex& index, int role) const {
  const FloatVideoRow* r = rowAt(index);
  if (r == nullptr) return {};
  switch (role) {
    case KeyRole:
      return r->key;
    case TitleRole:
      return r->title;
    case PeerRole:
      return r->peer;
    case DisplayRole:
      return r->display;
    case PosXRole:
      return r->at.x();
    case PosYRole:
      return r->at.y();
    default:
      return {};
  }
}

QHash<int, QByteArray> FloatVideoRows::roleNames() const {
  return {{KeyRole, "key"},         {TitleRole, "title"}, {PeerRole, "peer"},
          {DisplayRole, "display"}, {PosXRole, "posX"},   {PosYRole, "posY"}};
}

QList<int> FloatVideoRows::changedRoles(const FloatVideoRow& old, const FloatVideoRow& now) const {
  QList<int> roles;
  if (old.title != now.title) roles << TitleRole;
  if (old.peer != now.peer) roles << PeerRole;
  if (old.display != now.display) roles << DisplayRole;
  if (old.at != now.at) roles << PosXRole << PosYRole;
  return roles;
}

// ---- one window

FloatVideoView::FloatVideoView(QObject* parent) : QObject(parent) {
  timer_.setInterval(kStatsMs);
  connect(&timer_, &QTimer::timeout, this, &FloatVideoView::_readStats);
}

FloatVideoView::~FloatVideoView() {
  timer_.stop();
  if (viewer_) viewer_->close();
}

void FloatVideoView::open() {
  if (viewer_ || !error_.isEmpty()) return;
  Tolva& t = state != nullptr ? *state : Tolva::I();
  RemoteViewer::Options o;
  o.display = display;
  o.viewOnly = true;
  try {
    viewer_ = RemoteViewer::open(t.configDir(), peer, o);
  } catch (const ViewerError& e) {
    error_ = QString::fromUtf8(e.what());
    emit changed();
    return;
  }
  timer_.start();
  emit changed();
}

qint64 FloatVideoView::viewerHandle() const { return viewer_ ? viewer_->handle() : 0; }

void FloatVideoView::_readStats() {
  stats_ = viewer_ ? viewer_->stats() : Json::object();
  if (!stats_.is_object()) stats_ = Json::object();
  emit changed();
}

QString FloatVideoView::message() const {
  if (!error_.isEmpty()) return error_;
  if (textAt(stats_, "state") != QLatin1String("closed")) return QString();
  const QString why = asText(member(stats_, "error"));
  return why.isEmpty() ? QStringLiteral("断了") : why;
}

namespace {

double number(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

}  // namespace

int FloatVideoView::quartersOf(const Json& stats) {
  const auto rotation = static_cast<long long>(number(member(member(stats, "peer"), "rotation")));
  return static_cast<int>(rotation / 90);
}

double FloatVideoView::aspectOf(const Json& stats) {
  const double w = number(member(stats, "w"));
  const double h = number(member(stats, "h"));
  if (w <= 0 || h <= 0) return 4.0 / 3.0;
  return quartersOf(stats) % 2 != 0 ? h / w : w / h;
}

double FloatVideoView::aspect() const { return aspectOf(stats_); }

int FloatVideoView::quarters() const { return ((quartersOf(stats_) % 4) + 4) % 4; }

QVariantMap FloatVideoView::statsMap() const { return toVariant(stats_).toMap(); }

}  // namespace tolva::ui
