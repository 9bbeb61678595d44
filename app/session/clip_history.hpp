// The clipboard history panel's state: the list of this computer's or the peer's entries from
// the daemon, the selection, the row actions, the recording switch, the full text and picture of
// an entry, and the Markdown export with its save; plus the picture item the panel draws with.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/keyed_rows.hpp"
#include "app/core/wire_text.hpp"

namespace tolva::ui {

// Sends one clip_history request; by default through Tolva's req (which never fails).
using ClipHistoryReq = std::function<QCoro::Task<Json>(IpcReq)>;
ClipHistoryReq& clipHistoryReq();

// The suggested export file name at that local time: clipboard-YYYYMMDD-HHMM.md.
QString clipExportName(const QDateTime& at);
// A Base64 PNG decoded with the reader's allocation limit; null when it is no PNG (then the
// reader's error text goes to error, when given).
QImage decodePng(const QString& base64, QString* error = nullptr);

// One row of the history list.
struct ClipHistoryRow {
  qint64 id = -1;
  bool image = false;
  QString text;
  QString meta;
  QImage thumb;
  bool selected = false;
};

// The entries as the panel lists them, in the reply's order, changed by row: a selection is
// that row's selected role, a reload keeps the rows of the entries still there.
class ClipHistoryRows : public KeyedRows<ClipHistoryRow> {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    ImageRole,
    TextRole,
    MetaRole,
    HasThumbRole,
    ThumbRole,
    SelectedRole
  };
  using KeyedRows::KeyedRows;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void update(std::vector<ClipHistoryRow> rows) { updateRows(std::move(rows)); }

 protected:
  QList<int> changedRoles(const ClipHistoryRow& old, const ClipHistoryRow& now) const override;
  bool sameKey(const ClipHistoryRow& a, const ClipHistoryRow& b) const override {
    return a.id == b.id;
  }
};

class ClipHistoryState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer READ peer WRITE setPeer NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QString side READ side NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool on READ on NOTIFY changed)
  Q_PROPERTY(QVariant error READ errorVariant NOTIFY changed)
  Q_PROPERTY(ClipHistoryRows* rows READ rowModel CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
  Q_PROPERTY(bool allSelected READ allSelected NOTIFY changed)
  Q_PROPERTY(QString exportLabel READ exportLabel NOTIFY changed)
  // Empty while every entry is listed.
  Q_PROPERTY(QString moreLabel READ moreLabel NOTIFY changed)
  // The picture of the open image dialog: its state "loading", "ok" or "error".
  Q_PROPERTY(QString imageState READ imageState NOTIFY imageChanged)
  Q_PROPERTY(QImage image READ image NOTIFY imageChanged)
  Q_PROPERTY(QString imageError READ imageError NOTIFY imageChanged)

 public:
  explicit ClipHistoryState(QObject* parent = nullptr);

  QString peer() const { return peer_; }
  void setPeer(const QString& peer);
  QString name() const { return name_; }
  void setName(const QString& name);
  QString side() const { return side_; }
  bool loading() const { return loading_; }
  bool on() const { return on_; }
  const std::optional<QString>& error() const { return error_; }
  QVariant errorVariant() const { return error_ ? QVariant(*error_) : QVariant(); }
  const Json& entries() const { return entries_; }
  qint64 total() const { return total_; }
  int limit() const { return limit_; }
  const std::vector<qint64>& selected() const { return selected_; }
  // The rows as the entries, the selection and the thumbs have them now.
  std::vector<ClipHistoryRow> rows() const;
  ClipHistoryRows* rowModel() { return &rowModel_; }
  int count() const { return static_cast<int>(entries_.size()); }
  int selectedCount() const { return static_cast<int>(selected_.size()); }
  bool allSelected() const;
  QString exportLabel() const;
  QString moreLabel() const;
  QString imageState() const { return imageState_; }
  QImage image() const { return image_; }
  QString imageError() const { return imageError_; }

  // The entry's small picture; null when it has none that decodes.
  Q_INVOKABLE QImage thumb(qint64 id) const;
  Q_INVOKABLE QString meta(qint64 id) const;
  QString _meta(const Json& entry) const;

  Q_INVOKABLE void load() { _load(); }
  Q_INVOKABLE void switchSide(const QString& side);
  Q_INVOKABLE void setOn(bool on) { _setOn(on); }
  Q_INVOKABLE void toggle(qint64 id, bool on);
  Q_INVOKABLE void selectAll(bool on);
  Q_INVOKABLE void more();
  // A row's button: "send", "copy", "take", "restore" or "del".
  Q_INVOKABLE void rowAction(const QString& act, qint64 id);
  Q_INVOKABLE void deleteSelected();
  Q_INVOKABLE QString clearQuestion() const;
  Q_INVOKABLE void clearConfirmed();
  Q_INVOKABLE void open(qint64 id);
  Q_INVOKABLE void exportMd() { _export(); }
  Q_INVOKABLE void save(const QString& text) { _save(text); }
  Q_INVOKABLE void copyMd(const QString& text) const;

  // ---- steps
  IpcReq _request(const QString& act, const std::vector<qint64>& ids) const;
  QCoro::Task<Json> _ask(QString act, std::vector<qint64> ids = {});
  QCoro::Task<void> _load();
  QCoro::Task<void> _setOn(bool on);
  QCoro::Task<void> _do(QString act, std::vector<qint64> ids, QString success);
  QCoro::Task<void> _peek(Json entry);
  QCoro::Task<void> _image(Json entry);
  QCoro::Task<void> _export();
  QCoro::Task<void> _save(QString text);
  // When now is, for the suggested file name.
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

 signals:
  void changed();
  void imageChanged();
  void peekReady(const QString& title, const QString& text);
  void imageOpened(const QString& title);
  void exportReady(const QString& text, int n, const QString& who);

 private:
  QString peerArg() const { return side_ == "local" ? QString() : peer_; }
  const Json* entryOf(qint64 id) const;
  void failToast(const Json& reply) const;

  QString peer_;
  QString name_;
  QString side_ = QStringLiteral("local");
  Json entries_ = Json::array();
  int limit_ = 100;
  qint64 total_ = 0;
  bool on_ = true;
  bool loading_ = false;
  std::optional<QString> error_;
  std::vector<qint64> selected_;
  QHash<qint64, QImage> thumbs_;
  ClipHistoryRows rowModel_;
  QString imageState_;
  QImage image_;
  QString imageError_;
  quint64 imageAsk_ = 0;
};

// A picture that fills its box cropped, or fits whole, with rounded corners.
class ClipPicture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
  Q_PROPERTY(bool crop MEMBER crop_ NOTIFY imageChanged)
  Q_PROPERTY(qreal radius MEMBER radius_ NOTIFY imageChanged)
  Q_PROPERTY(int sourceWidth READ sourceWidth NOTIFY imageChanged)
  Q_PROPERTY(int sourceHeight READ sourceHeight NOTIFY imageChanged)

 public:
  explicit ClipPicture(QQuickItem* parent = nullptr);
  QImage image() const { return image_; }
  void setImage(const QImage& image);
  int sourceWidth() const { return image_.width(); }
  int sourceHeight() const { return image_.height(); }
  void paint(QPainter* painter) override;

 signals:
  void imageChanged();

 private:
  QImage image_;
  bool crop_ = false;
  qreal radius_ = 0;
};

}  // namespace tolva::ui
