// The update announcement at the top of the home page: shown for a version the user has not put
// aside; its download opens only https: addresses in the browser.
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

class Tolva;

class UpdateBanner : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString notes READ notes NOTIFY changed)
  Q_PROPERTY(bool resign READ resign NOTIFY changed)

 public:
  explicit UpdateBanner(QObject* parent = nullptr);
  UpdateBanner(Tolva& state, QObject* parent);

  bool shown() const;
  QString title() const;
  QString notes() const;
  bool resign() const;

  // Puts the announced version aside.
  Q_INVOKABLE void later();
  // Opens the announcement's address; none, or the failure notice shown.
  Q_INVOKABLE void get();
  std::optional<QString> _get();

  // The browser's launcher; tests replace it.
  std::function<std::optional<QString>(const QString&)> openUrl;

 signals:
  void changed();

 private:
  Json update() const;
  Tolva& state_;
};

// Why an address is not handed to the browser, or none for an https: one.
std::optional<QString> notHttps(const QString& url);

}  // namespace tolva::ui
