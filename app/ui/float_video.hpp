// The floating video windows above every page: a registry of the open ones by a caller's key
// (FloatVideo), and the state of one window (FloatVideoView), which opens and owns a view-only
// viewer on a peer's camera or screen and reads its statistics.
#pragma once

#include <functional>
#include <memory>

#include <QList>
#include <QObject>
#include <QPointF>
#include <QQmlParserStatus>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/keyed_rows.hpp"
#include "app/core/wire_text.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class RemoteViewer;
class Tolva;

struct FloatVideoRow {
  QString key, title, peer, display;
  QPointF at;
};

// The open windows as rows that stay while their window is open, so that opening or closing one
// leaves the others' viewers and dragged places alone.
class FloatVideoRows : public KeyedRows<FloatVideoRow> {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role { KeyRole = Qt::UserRole + 1, TitleRole, PeerRole, DisplayRole, PosXRole, PosYRole };
  using KeyedRows::KeyedRows;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void update(std::vector<FloatVideoRow> rows) { updateRows(std::move(rows)); }

 protected:
  QList<int> changedRoles(const FloatVideoRow& old, const FloatVideoRow& now) const override;
  bool sameKey(const FloatVideoRow& a, const FloatVideoRow& b) const override {
    return a.key == b.key;
  }
};

class FloatVideo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The open windows in opening order: {key, title, peer, display, x, y} (the initial position).
  Q_PROPERTY(QVariantList windows READ windows NOTIFY changed)
  // The same windows as rows (key, title, peer, display, posX, posY) for the layer's delegates.
  Q_PROPERTY(FloatVideoRows* rows READ rows CONSTANT)

 public:
  static FloatVideo* create(QQmlEngine* qml, QJSEngine* js);

  // Opens a window under key unless one is open or no layer shows them; onClose runs after the
  // window's own close button closed it. display: "camera", or "" for the peer's screen.
  void show(const QString& key, const QString& title, const QString& peer,
            const QString& display = QStringLiteral("camera"), std::function<void()> onClose = {});
  Q_INVOKABLE void showQml(const QString& key, const QString& title, const QString& peer,
                           const QString& display) {
    show(key, title, peer, display);
  }
  Q_INVOKABLE void close(const QString& key);
  Q_INVOKABLE bool isOpen(const QString& key) const;
  // The window's own close button.
  Q_INVOKABLE void closeClicked(const QString& key);
  QVariantList windows() const;
  FloatVideoRows* rows() { return &rows_; }

  // The window's layer registers while it is shown; without one nothing opens.
  Q_INVOKABLE void attachLayer() { ++layers_; }
  Q_INVOKABLE void detachLayer() { --layers_; }
  bool hasLayer() const { return layers_ > 0; }

  // The window's geometry in an application window of winW × winH with the picture's aspect
  // (width / height) at the dragged position: {w, videoH, left, top}.
  Q_INVOKABLE static QVariantMap place(double winW, double winH, double aspect, double x, double y);
  // Closes every window (tests).
  void _forget();

 signals:
  void changed();

 private:
  friend class AppContext;
  FloatVideo() = default;
  void _changed();
  struct Entry {
    QString key, title, peer, display;
    QPointF at;
    std::function<void()> onClose;
  };
  QList<Entry> open_;
  FloatVideoRows rows_{this};
  int layers_ = 0;
};

class FloatVideoView : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString peer MEMBER peer NOTIFY configChanged)
  Q_PROPERTY(QString display MEMBER display NOTIFY configChanged)
  // The handle of the window's viewer (0 without one), for its ViewerImage.
  Q_PROPERTY(qint64 viewer READ viewerHandle NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The centred text in place of the picture (the open failure, the session's end), or empty.
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(double aspect READ aspect NOTIFY changed)
  // Clockwise quarter turns of the picture, 0..3.
  Q_PROPERTY(int quarters READ quarters NOTIFY changed)
  Q_PROPERTY(QVariantMap stats READ statsMap NOTIFY changed)

 public:
  static constexpr int kStatsMs = 500;

  explicit FloatVideoView(QObject* parent = nullptr);
  ~FloatVideoView() override;

  QString peer;
  QString display = QStringLiteral("camera");
  // The data directory's owner; the application state unless a test sets another.
  Tolva* state = nullptr;

  void classBegin() override {}
  void componentComplete() override { open(); }
  void open();

  qint64 viewerHandle() const;
  RemoteViewer* viewer() const { return viewer_.get(); }
  QString error() const { return error_; }
  QString message() const;
  double aspect() const;
  int quarters() const;
  QVariantMap statsMap() const;
  const Json& stats() const { return stats_; }
  bool ticking() const { return timer_.isActive(); }
  // One statistics read.
  void _readStats();

  static double aspectOf(const Json& stats);
  static int quartersOf(const Json& stats);

 signals:
  void configChanged();
  void changed();

 private:
  std::unique_ptr<RemoteViewer> viewer_;
  QString error_;
  Json stats_ = Json::object();
  QTimer timer_;
};

}  // namespace tolva::ui
