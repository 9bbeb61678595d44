// The account on the maker's web service as the daemon holds it: its state polled every 15 s,
// signing in with an e-mailed code and an optional second step, signing out, and the account's
// devices for the home page's lists.
#pragma once

#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class Tolva;

class Account : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY changed)
  Q_PROPERTY(QString tfa READ tfa NOTIFY changed)
  Q_PROPERTY(QString tfaEmail READ tfaEmail NOTIFY changed)
  Q_PROPERTY(QVariantList devices READ devicesVariant NOTIFY changed)
  Q_PROPERTY(QString devicesError READ devicesError NOTIFY changed)
  Q_PROPERTY(bool loadingDevices READ loadingDevices NOTIFY changed)

 public:
  static Account* create(QQmlEngine* qml, QJSEngine* js);
  Account(Tolva& state, QObject* parent);

  QString email() const { return email_; }
  bool loggedIn() const { return loggedIn_; }
  QString tfa() const { return tfa_; }
  QString tfaEmail() const { return tfaEmail_; }
  const Json& devices() const { return devices_; }
  QVariantList devicesVariant() const;
  QString devicesError() const { return devicesError_; }
  bool loadingDevices() const { return loadingDevices_; }

  Q_INVOKABLE void watch();
  QCoro::Task<void> refresh();
  QCoro::Task<Json> _req(QString act, QString email = QString(), QString code = QString());
  QCoro::Task<void> loadDevices();
  // None: a code was sent; empty: signed in without one; else why not.
  QCoro::Task<std::optional<QString>> sendCode(QString email);
  // None: signed in, or a second step is due; else why not.
  QCoro::Task<std::optional<QString>> login(QString email, QString code);
  QCoro::Task<std::optional<QString>> verifyTfa(QString code);
  QCoro::Task<void> logout();

  // QML's forms: each ends with done(result), result null for none.
  Q_INVOKABLE void sendCodeQml(const QString& email);
  Q_INVOKABLE void loginQml(const QString& email, const QString& code);
  Q_INVOKABLE void verifyTfaQml(const QString& code);
  Q_INVOKABLE void logoutQml() { logout(); }
  Q_INVOKABLE void loadDevicesQml() { loadDevices(); }

 signals:
  void changed();
  void done(const QVariant& result);

 private:
  void finish(const std::optional<QString>& r);

  Tolva& state_;
  QString email_;
  bool loggedIn_ = false;
  QString tfa_;
  QString tfaEmail_;
  Json devices_ = Json::array();
  QString devicesError_;
  bool loadingDevices_ = false;
  QTimer* pollTimer_ = nullptr;
};

}  // namespace tolva::ui
