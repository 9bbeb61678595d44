// Remote drive mounts as the files tab reaches them: the rules of the local target, the
// daemon's mount requests, one controller per tab with the peer's mounts, and the mount dialog.
#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

class Tolva;

struct DevMap {
  explicit DevMap(Tolva& s) : state(&s) {}

  // One control request through the state; always a map.
  QCoro::Task<Json> req(IpcReq request);
  // HOME, else USERPROFILE, else "".
  static QString home();
  // The file manager on path (xdg-open, one argument, no shell): none, or why it did not start.
  std::optional<QString> openFolder(const QString& path);

  Tolva* state;  // the context's, unless a test sets another
  std::function<std::optional<QString>(const QString& program, const QStringList& args)> launch;
};

// The maps of the reply's list.
Json listOf(const Json& reply);
// The first free letter from Z: down to D: ("*:" when all are taken); exists says whether a
// drive's root folder exists.
QString freeDrive(const std::function<bool(const QString& root)>& exists);
QString expandHome(const QString& text, const QString& home);
// A drive letter (the daemon decides what it means here), "*:", an absolute drive folder, or a
// folder starting with "/".
bool mountTargetOk(const QString& text);
bool mountDenied(const QString& text);
// The daemon's refusal for want of the mount driver.
bool dokanMissing(const QString& text);
// The field's first text: the folder of the peer's mounts under the home folder.
QString mountFieldStart(const QString& peer);

class MountCtl : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the files tab")
  Q_PROPERTY(QString peer READ peer CONSTANT)
  Q_PROPERTY(QVariantList mounts READ mountList NOTIFY changed)

 public:
  MountCtl(QString peer, QObject* parent = nullptr);

  QString peer() const { return peer_; }
  const Json& mounts() const { return mounts_; }
  QVariantList mountList() const;
  bool disposed() const { return disposed_; }

  Q_INVOKABLE void refresh() { _refresh(); }
  QCoro::Task<void> _refresh();
  QCoro::Task<Json> mount(QString path, QString local);
  Q_INVOKABLE void umount(const QString& local) { _umount(local); }
  QCoro::Task<void> _umount(QString local);
  Q_INVOKABLE void open(const QString& local);
  void dispose() { disposed_ = true; }

 signals:
  void changed();

 private:
  QString peer_;
  Json mounts_ = Json::array();
  bool disposed_ = false;
};

// The mount dialog's state for one remote folder.
class MountDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(MountCtl* ctl MEMBER ctl_ NOTIFY changed)
  Q_PROPERTY(QString remote MEMBER remote_ NOTIFY changed)
  Q_PROPERTY(QString local MEMBER local_ NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(bool dokan READ dokan NOTIFY changed)
  Q_PROPERTY(bool denied READ denied NOTIFY changed)

 public:
  explicit MountDialogState(QObject* parent = nullptr) : QObject(parent) {}

  bool busy() const { return busy_; }
  QString errorText() const { return error_.value_or(QString()); }
  bool dokan() const { return error_ && dokanMissing(*error_); }
  bool denied() const { return error_ && !dokan() && mountDenied(*error_); }
  // Starts the dialog over for the folder.
  Q_INVOKABLE void reset(const QString& remote);
  Q_INVOKABLE void go() { _go(); }
  QCoro::Task<void> _go();
  Q_INVOKABLE void choose() { _choose(); }
  QCoro::Task<void> _choose();
  Q_INVOKABLE void dismissed() { open_ = false; }

 signals:
  void changed();
  // The mount went through: the dialog closes.
  void finished();

 private:
  QPointer<MountCtl> ctl_;
  QString remote_;
  QString local_;
  bool busy_ = false;
  bool open_ = false;
  std::optional<QString> error_;
};

}  // namespace tolva::ui
