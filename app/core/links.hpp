// The program's deep links (tolva:…): building and parsing them, opening those that arrive from
// the command line, the window program or the daemon once the application is ready, and desktop
// shortcut files that carry one.
#pragma once

#include <optional>

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/link_text.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class Dialogs;
class Tolva;

class Links : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static Links* create(QQmlEngine* qml, QJSEngine* js);

  static bool isLink(const QString& text);
  Q_INVOKABLE static QString linkOf(const QString& target, const QString& password = QString());
  static std::optional<LinkTarget> parse(const QString& text);
  // The shortcut file's path; throws std::runtime_error with the file error's text.
  static QString createShortcut(const QString& id, const QString& name);
  static QString _desktopDir();
  // Whether this device connected to the target before: a recent entry or a known peer.
  static bool connectedBefore(const Tolva& state, const QString& target);

  // Once at start-up: follows the daemon's link events and queues the links among args.
  bool init(const QStringList& args);
  // Queues a link; the queue opens once the application state is ready and the root exists.
  Q_INVOKABLE void arrive(const QString& text);
  // Set by the window program once its root view exists.
  void setRootReady(bool ready);
  QStringList pending() const { return pending_; }

 signals:
  // A notice for the user (error true: an error notice).
  void notice(const QString& text, bool error);
  // The session page of the target, with the link's tab (null for the default one).
  void openSession(const QString& target, const QString& name, const QVariant& tab);

 private:
  friend class AppContext;
  Links(Tolva& state, Dialogs& dialogs) : state_(state), dialogs_(dialogs) {}
  void step();
  QCoro::Task<void> _open(QString text);

  Tolva& state_;
  Dialogs& dialogs_;
  QStringList pending_;
  bool scheduled_ = false;
  bool rootReady_ = false;
  bool following_ = false;
  QMetaObject::Connection waiting_;
};

}  // namespace tolva::ui
