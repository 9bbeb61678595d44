// What points the user outward: the first-steps card's download page and its QR code, the
// community row, and the open-source notices the licence page lists.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class Tolva;

// The download page in that interface language: the English form for "en", else the Chinese.
QString downloadPageUrl(const QString& lang);
QString communityUrl();

class Outward : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY changed)

 public:
  static Outward* create(QQmlEngine* qml, QJSEngine* js);
  explicit Outward(Tolva& state, QObject* parent = nullptr);

  QString downloadUrl() const;
  // Opens the download page; when the browser cannot start, copies it as copyDownload does.
  Q_INVOKABLE void openDownload();
  Q_INVOKABLE void copyDownload();
  // Opens the forum; when the browser cannot start, copies it with the notice that says so.
  Q_INVOKABLE void openCommunity();

  // The browser's launcher: none, or why it failed. Tests replace it.
  std::function<std::optional<QString>(const QString&)> openUrl;

 signals:
  void changed();

 private:
  Tolva& state_;
};

// A QR code of a text, black modules on white with the standard quiet zone.
class QrCode : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int modules READ modules NOTIFY textChanged)

 public:
  explicit QrCode(QQuickItem* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  // Modules per side, 0 when nothing is encoded.
  int modules() const { return image_.width(); }
  void paint(QPainter* painter) override;

  // The code as a one-pixel-per-module image (black on white, no quiet zone); null when the
  // text cannot be encoded.
  static QImage encode(const QString& text);

 signals:
  void textChanged();

 private:
  QString text_;
  QImage image_;
};

// ---- open-source notices
struct LicenseEntry {
  QStringList packages;
  QString text;
};
using LicenseSource = std::function<std::vector<LicenseEntry>()>;

// The licence registry the licence page reads: every source's entries in the order added.
void addLicenseSource(LicenseSource source);
std::vector<LicenseEntry> licenseEntries();
// Adds the notices asset of this module as a source; once at start.
void registerThirdPartyLicenses();
// The entries of a gzip'd notices file; throws std::runtime_error with why it cannot be read.
std::vector<LicenseEntry> readThirdPartyLicenses(const QByteArray& gz);
// The source's load of an asset: its entries, or none with the debug message of the failure.
std::vector<LicenseEntry> loadThirdPartyLicenses(const QString& path);

class Licenses : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static Licenses* create(QQmlEngine* qml, QJSEngine* js);
  explicit Licenses(QObject* parent = nullptr) : QObject(parent) {}
  // [{packages: [...], text}] of every source.
  Q_INVOKABLE QVariantList entries() const;
};

}  // namespace tolva::ui
