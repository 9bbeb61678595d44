// The media links of the whole application: per peer and kind one control connection that
// carries an audio or presentation request and stays open while the link is on.
#pragma once

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class IpcConn;
class Tolva;

class MediaLinks : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Counts the changes, for bindings that read isOn.
  Q_PROPERTY(int rev READ rev NOTIFY changed)

 public:
  static MediaLinks* create(QQmlEngine* qml, QJSEngine* js);

  // The kinds: "listen", "talk" (audio), "camera", "screen", "dir" (presentations).
  static QString _key(const QString& peer, const QString& kind) { return peer + '|' + kind; }
  // The request of a kind, or null for an unknown one.
  static std::optional<IpcReq> request(const QString& peer, const QString& kind,
                                       const QString& dir);

  Q_INVOKABLE bool isOn(const QString& peer, const QString& kind) const;
  // Null when the link is on (also when it was already), else why not.
  QCoro::Task<std::optional<QString>> start(QString peer, QString kind, QString dir = QString());
  Q_INVOKABLE void stop(const QString& peer, const QString& kind);
  // The folder a "dir" link shows, or empty.
  Q_INVOKABLE QString folder(const QString& peer) const;
  // The bytes an audio link's last progress record counted (0 before one).
  Q_INVOKABLE double bytes(const QString& peer, const QString& kind) const;
  int rev() const { return rev_; }

  // The data directory's owner; the context's state unless a test sets another.
  Tolva* state;
  // Drops every link (tests).
  void _forget();

 signals:
  void changed();

 private:
  friend class AppContext;
  explicit MediaLinks(Tolva& s) : state(&s) {}
  QCoro::Task<void> watch(QString key, std::shared_ptr<IpcConn> conn);
  void notify();

  QHash<QString, std::shared_ptr<IpcConn>> links_;
  QHash<QString, QString> folders_;
  QHash<QString, double> bytes_;
  int rev_ = 0;
};

// The media sheet's state: which kinds are starting, the folder question of a "dir" link.
class MediaSheetModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer MEMBER peer NOTIFY changed)
  // Whether the sheet is on the screen: a start that fails after it closed shows no notice.
  Q_PROPERTY(bool shown MEMBER shown NOTIFY changed)
  Q_PROPERTY(int rev READ rev NOTIFY changed)

 public:
  explicit MediaSheetModel(QObject* parent = nullptr);

  QString peer;
  bool shown = true;
  Q_INVOKABLE bool busy(const QString& kind) const { return busy_.contains(kind); }
  // A switch moved: off stops the link; "dir" on first asks for the folder (dirAsked).
  Q_INVOKABLE void toggle(const QString& kind, bool on);
  // The folder dialog's answer; an empty one, or none, changes nothing.
  Q_INVOKABLE void answerDir(const QString& text);
  Q_INVOKABLE void cancelDir() {}
  int rev() const { return rev_; }

 signals:
  void changed();
  void dirAsked();

 private:
  QCoro::Task<void> run(QString kind, QString dir);

  QSet<QString> busy_;
  int rev_ = 0;
};

}  // namespace tolva::ui
