// The clipboard history panel's requests, list, actions, dialogs' contents and export.
#include "app/session/clip_history.hpp"

#include <algorithm>
#include <cmath>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSaveFile>

#include "app/core/app_context.hpp"
#include "app/core/clip_sync.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/folder_picker.hpp"
#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

qint64 histInt(const Json& v, qint64 fallback = 0) {
  if (!v.is_number()) return fallback;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return fallback;
  return static_cast<qint64>(std::clamp(d, -9.0e18, 9.0e18));
}

QString histWhy(const Json& reply) {
  const Json& why = member(reply, "why");
  return why.is_null() ? qs(reply.dump()) : asText(why);
}

bool histOk(const Json& reply) { return member(reply, "ok") == Json(true); }

QStringList histTexts(const Json& list) {
  QStringList out;
  if (!list.is_array()) return out;
  for (const Json& v : list) out << asText(v);
  return out;
}

}  // namespace

ClipHistoryReq& clipHistoryReq() {
  static ClipHistoryReq req = [](IpcReq request) {
    return ClipSync::tolva().req(std::move(request));
  };
  return req;
}

QString clipExportName(const QDateTime& at) {
  const QDate d = at.date();
  const QTime t = at.time();
  return QStringLiteral("clipboard-%1%2%3-%4%5.md")
      .arg(d.year())
      .arg(d.month(), 2, 10, QChar('0'))
      .arg(d.day(), 2, 10, QChar('0'))
      .arg(t.hour(), 2, 10, QChar('0'))
      .arg(t.minute(), 2, 10, QChar('0'));
}

QImage decodePng(const QString& base64, QString* error) {
  QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
  QBuffer buffer(&bytes);
  // The reader keeps its allocation limit: a peer's picture cannot claim unbounded memory.
  QImageReader reader(&buffer, "png");
  QImage out;
  if (!reader.read(&out)) {
    if (error != nullptr) *error = reader.errorString();
    return QImage();
  }
  return out;
}

QVariant ClipHistoryRows::data(const QModelIndex& index, int role) const {
  const ClipHistoryRow* r = rowAt(index);
  if (r == nullptr) return {};
  switch (role) {
    case IdRole:
      return static_cast<double>(r->id);
    case ImageRole:
      return r->image;
    case TextRole:
      return r->text;
    case MetaRole:
      return r->meta;
    case HasThumbRole:
      return !r->thumb.isNull();
    case ThumbRole:
      return r->thumb;
    case SelectedRole:
      return r->selected;
    default:
      return {};
  }
}

QHash<int, QByteArray> ClipHistoryRows::roleNames() const {
  return {{IdRole, "entryId"},       {ImageRole, "image"},       {TextRole, "text"},
          {MetaRole, "meta"},        {HasThumbRole, "hasThumb"}, {ThumbRole, "thumb"},
          {SelectedRole, "selected"}};
}

QList<int> ClipHistoryRows::changedRoles(const ClipHistoryRow& old,
                                         const ClipHistoryRow& now) const {
  QList<int> roles;
  if (old.image != now.image) roles << ImageRole;
  if (old.text != now.text) roles << TextRole;
  if (old.meta != now.meta) roles << MetaRole;
  if (old.thumb.cacheKey() != now.thumb.cacheKey()) {
    if (old.thumb.isNull() != now.thumb.isNull()) roles << HasThumbRole;
    roles << ThumbRole;
  }
  if (old.selected != now.selected) roles << SelectedRole;
  return roles;
}

ClipHistoryState::ClipHistoryState(QObject* parent) : QObject(parent) {
  connect(this, &ClipHistoryState::changed, this, [this] { rowModel_.update(rows()); });
}

void ClipHistoryState::setPeer(const QString& peer) {
  if (peer == peer_) return;
  peer_ = peer;
  emit changed();
}

void ClipHistoryState::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit changed();
}

// ---- what the view shows

const Json* ClipHistoryState::entryOf(qint64 id) const {
  for (const Json& e : entries_) {
    if (histInt(member(e, "id"), -1) == id) return &e;
  }
  return nullptr;
}

QString ClipHistoryState::_meta(const Json& e) const {
  QStringList parts;
  parts << QDateTime::fromMSecsSinceEpoch(histInt(member(e, "t"))).toString("MM-dd HH:mm");
  if (textAt(e, "kind") == "image") {
    parts << ui::tr("clip_hist_image") + " " + QString::number(histInt(member(e, "w"))) + "×" +
                 QString::number(histInt(member(e, "h")));
  }
  parts << fmtBytes(static_cast<double>(histInt(member(e, "bytes"))));
  if (member(e, "truncated") == Json(true)) parts << ui::tr("clip_hist_truncated");
  const Json& fromName = member(e, "from_name");
  const QString from = asText(fromName.is_null() ? member(e, "from") : fromName);
  if (!from.isEmpty()) parts << ui::tr("clip_hist_from", {{"name", from}});
  const Json& toNames = member(e, "sent_to_names");
  const QStringList to = histTexts(toNames.is_null() ? member(e, "sent_to") : toNames);
  if (!to.isEmpty()) parts << ui::tr("clip_hist_sent_to", {{"names", to.join("、")}});
  return parts.join("  ·  ");
}

QString ClipHistoryState::meta(qint64 id) const {
  const Json* e = entryOf(id);
  return e != nullptr ? _meta(*e) : QString();
}

QImage ClipHistoryState::thumb(qint64 id) const { return thumbs_.value(id); }

std::vector<ClipHistoryRow> ClipHistoryState::rows() const {
  std::vector<ClipHistoryRow> out;
  for (const Json& e : entries_) {
    const qint64 id = histInt(member(e, "id"), -1);
    QString text = textAt(e, "text").trimmed();
    if (text.isEmpty()) text = " ";
    out.push_back({id, textAt(e, "kind") == "image", text, _meta(e), thumbs_.value(id),
                   std::find(selected_.begin(), selected_.end(), id) != selected_.end()});
  }
  return out;
}

bool ClipHistoryState::allSelected() const {
  if (entries_.empty()) return false;
  for (const Json& e : entries_) {
    const qint64 id = histInt(member(e, "id"), -1);
    if (std::find(selected_.begin(), selected_.end(), id) == selected_.end()) return false;
  }
  return true;
}

QString ClipHistoryState::exportLabel() const {
  if (selected_.empty()) return ui::tr("clip_hist_export_all");
  return ui::tr("clip_hist_export_sel", {{"n", selectedCount()}});
}

QString ClipHistoryState::moreLabel() const {
  if (count() >= total_) return QString();
  return ui::tr("clip_hist_more", {{"n", count()}, {"total", QVariant(total_)}});
}

QString ClipHistoryState::clearQuestion() const {
  return side_ == "local" ? ui::tr("clip_hist_clear_local")
                          : ui::tr("clip_hist_clear_peer", {{"name", name_}});
}

// ---- requests

IpcReq ClipHistoryState::_request(const QString& act, const std::vector<qint64>& ids) const {
  const int tz = QDateTime::currentDateTime().offsetFromUtc() / 60;
  return ipc::ClipHistory{(act == "send" ? peer_ : peerArg()).toStdString(),
                          act.toStdString(),
                          std::vector<std::uint64_t>(ids.begin(), ids.end()),
                          static_cast<std::uint64_t>(limit_),
                          false,
                          tz,
                          ClipSync::tolva().lang().toStdString()};
}

QCoro::Task<Json> ClipHistoryState::_ask(QString act, std::vector<qint64> ids) {
  IpcReq request = _request(act, ids);
  co_return co_await clipHistoryReq()(std::move(request));
}

QCoro::Task<void> ClipHistoryState::_load() {
  QPointer<ClipHistoryState> self(this);
  loading_ = true;
  error_.reset();
  emit changed();
  const Json reply = co_await _ask("list");
  if (!self) co_return;
  loading_ = false;
  if (!histOk(reply)) {
    entries_ = Json::array();
    thumbs_.clear();
    error_ = histWhy(reply);
  } else {
    const Json& list = member(reply, "entries");
    entries_ = list.is_array() ? list : Json::array();
    const Json& total = member(reply, "total");
    total_ = total.is_number() ? histInt(total) : static_cast<qint64>(entries_.size());
    on_ = member(reply, "on") != Json(false);
    thumbs_.clear();
    std::vector<qint64> listed;
    for (const Json& e : entries_) {
      const qint64 id = histInt(member(e, "id"), -1);
      listed.push_back(id);
      const Json& thumb = member(e, "thumb");
      if (textAt(e, "kind") == "image" && thumb.is_string()) {
        QImage img = decodePng(asText(thumb));
        if (!img.isNull()) thumbs_.insert(id, std::move(img));
      }
    }
    std::erase_if(selected_, [&](qint64 id) {
      return std::find(listed.begin(), listed.end(), id) == listed.end();
    });
  }
  emit changed();
}

void ClipHistoryState::switchSide(const QString& side) {
  if (side == side_) return;
  side_ = side;
  selected_.clear();
  entries_ = Json::array();
  thumbs_.clear();
  limit_ = 100;
  emit changed();
  _load();
}

void ClipHistoryState::toggle(qint64 id, bool on) {
  auto it = std::find(selected_.begin(), selected_.end(), id);
  if (on && it == selected_.end()) selected_.push_back(id);
  if (!on && it != selected_.end()) selected_.erase(it);
  emit changed();
}

void ClipHistoryState::selectAll(bool on) {
  if (!on) {
    selected_.clear();
  } else {
    for (const Json& e : entries_) {
      const qint64 id = histInt(member(e, "id"), -1);
      if (std::find(selected_.begin(), selected_.end(), id) == selected_.end())
        selected_.push_back(id);
    }
  }
  emit changed();
}

void ClipHistoryState::more() {
  limit_ += 100;
  _load();
}

void ClipHistoryState::failToast(const Json& reply) const { toast(histWhy(reply), true); }

QCoro::Task<void> ClipHistoryState::_do(QString act, std::vector<qint64> ids, QString success) {
  QPointer<ClipHistoryState> self(this);
  const Json reply = co_await _ask(act, ids);
  if (!self) co_return;
  if (!histOk(reply)) {
    failToast(reply);
    co_return;
  }
  toast(success);
  co_await _load();
}

void ClipHistoryState::rowAction(const QString& act, qint64 id) {
  QString success;
  if (act == "send")
    success = ui::tr("clip_hist_sent", {{"name", name_}});
  else if (act == "copy")
    success = ui::tr("clip_hist_copied");
  else if (act == "take")
    success = ui::tr("clip_hist_taken");
  else if (act == "restore")
    success = ui::tr("clip_hist_restored", {{"name", name_}});
  else if (act == "del")
    success = ui::tr("clip_hist_deleted", {{"n", 1}});
  else
    return;
  _do(act, {id}, success);
}

void ClipHistoryState::deleteSelected() {
  _do("del", selected_, ui::tr("clip_hist_deleted", {{"n", selectedCount()}}));
}

void ClipHistoryState::clearConfirmed() { _do("clear", {}, ui::tr("clip_hist_cleared")); }

QCoro::Task<void> ClipHistoryState::_setOn(bool value) {
  QPointer<ClipHistoryState> self(this);
  const Json reply = co_await _ask(value ? "on" : "off");
  if (!self) co_return;
  if (!histOk(reply)) {
    failToast(reply);
    co_return;
  }
  on_ = value;
  emit changed();
}

void ClipHistoryState::open(qint64 id) {
  const Json* e = entryOf(id);
  if (e == nullptr) return;
  if (textAt(*e, "kind") == "image")
    _image(*e);
  else
    _peek(*e);
}

QCoro::Task<void> ClipHistoryState::_peek(Json entry) {
  QPointer<ClipHistoryState> self(this);
  QString text = textAt(entry, "text");
  if (member(entry, "preview") == Json(true)) {
    // Named before the wait: GCC 12 miscompiles a braced list inside a co_await.
    std::vector<qint64> ids{histInt(member(entry, "id"), -1)};
    const Json reply = co_await _ask("peek", std::move(ids));
    if (!self) co_return;
    if (!histOk(reply)) {
      failToast(reply);
      co_return;
    }
    text = textAt(reply, "text");
  }
  emit peekReady(_meta(entry), text);
}

QCoro::Task<void> ClipHistoryState::_image(Json entry) {
  QPointer<ClipHistoryState> self(this);
  const quint64 ask = ++imageAsk_;
  imageState_ = "loading";
  image_ = QImage();
  imageError_.clear();
  emit imageChanged();
  emit imageOpened(_meta(entry));
  std::vector<qint64> ids{histInt(member(entry, "id"), -1)};
  const Json reply = co_await _ask("png", std::move(ids));
  if (!self || ask != imageAsk_) co_return;
  if (histOk(reply)) {
    image_ = decodePng(textAt(reply, "png"), &imageError_);
    imageState_ = image_.isNull() ? "error" : "ok";
  } else {
    imageState_ = "error";
    imageError_ = histWhy(reply);
  }
  emit imageChanged();
}

QCoro::Task<void> ClipHistoryState::_export() {
  QPointer<ClipHistoryState> self(this);
  const Json reply = co_await _ask("md", selected_);
  if (!self) co_return;
  if (!histOk(reply)) {
    failToast(reply);
    co_return;
  }
  const QString who = side_ == "local" ? ui::tr("clip_hist_local") : name_;
  emit exportReady(textAt(reply, "text"), static_cast<int>(histInt(member(reply, "n"))), who);
}

QCoro::Task<void> ClipHistoryState::_save(QString text) {
  const QString suggested = clipExportName(now());
  const std::optional<QString> path = co_await AppContext::I().folderPicker().save(suggested);
  if (!path) co_return;
  QSaveFile file(*path);
  const QByteArray bytes = text.toUtf8();
  if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) {
    toast(ui::tr("clip_hist_saved", {{"path", *path}}));
  } else {
    toast(file.errorString(), true);
  }
}

void ClipHistoryState::copyMd(const QString& text) const {
  QGuiApplication::clipboard()->setText(text);
  toast(ui::tr("clip_hist_md_copied"));
}

// ---- the picture

ClipPicture::ClipPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &ClipPicture::imageChanged, this, [this] { update(); });
}

void ClipPicture::setImage(const QImage& image) {
  image_ = image;
  emit imageChanged();
}

void ClipPicture::paint(QPainter* painter) {
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  const QRectF box(0, 0, width(), height());
  const QSizeF src = image_.size();
  QRectF source(QPointF(0, 0), src);
  QRectF target = box;
  const double sx = box.width() / src.width();
  const double sy = box.height() / src.height();
  if (crop_) {
    const double s = std::max(sx, sy);
    const QSizeF shown(box.width() / s, box.height() / s);
    source = QRectF(QPointF((src.width() - shown.width()) / 2, (src.height() - shown.height()) / 2),
                    shown);
  } else {
    const double s = std::min(sx, sy);
    const QSizeF size(src.width() * s, src.height() * s);
    target =
        QRectF(QPointF((box.width() - size.width()) / 2, (box.height() - size.height()) / 2), size);
  }
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  if (radius_ > 0) {
    QPainterPath clip;
    clip.addRoundedRect(target, radius_, radius_);
    painter->setClipPath(clip);
  }
  painter->drawImage(target, image_, source);
}

}  // namespace tolva::ui
