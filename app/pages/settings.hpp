// The settings page's state: what its sections show, read from the settings and status maps on
// every build, and the changes it sends, with the restart after a new name or port, the export
// list, the terminal keep time, the interface's own preferences and the fixed-password / key-pair
// block. Dialogs stay in the view; their results come here.
#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/json_qt.hpp"
#include "app/core/keyed_rows.hpp"
#include "app/core/wire_text.hpp"

namespace tolva::ui {

class Tolva;

// One entry of the export list as the page keeps and sends it.
struct ExportEntry {
  QString path;
  bool readonly = false;
  bool operator==(const ExportEntry&) const = default;
};

// One switch of the features others may use.
struct FeatureRow {
  QString name;
  QString label;
  bool on = false;
};

class FeatureRows : public KeyedRows<FeatureRow> {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role { NameRole = Qt::UserRole + 1, LabelRole, OnRole };
  using KeyedRows::KeyedRows;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void update(std::vector<FeatureRow> rows) { updateRows(std::move(rows)); }

 protected:
  QList<int> changedRoles(const FeatureRow& old, const FeatureRow& now) const override;
  bool sameKey(const FeatureRow& a, const FeatureRow& b) const override { return a.name == b.name; }
};

// One exported folder as the list shows it.
struct ExportRow {
  QString path;
  QString shown;
  bool readonly = false;
};

class ExportRows : public KeyedRows<ExportRow> {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { PathRole = Qt::UserRole + 1, ShownRole, ReadonlyRole };
  using KeyedRows::KeyedRows;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void update(std::vector<ExportRow> rows) {
    if (updateRows(std::move(rows))) emit countChanged();
  }

 signals:
  void countChanged();

 protected:
  QList<int> changedRoles(const ExportRow& old, const ExportRow& now) const override;
  bool sameKey(const ExportRow& a, const ExportRow& b) const override { return a.path == b.path; }
};

class SettingsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString nameText READ nameText NOTIFY fieldsChanged)
  Q_PROPERTY(QString portText READ portText NOTIFY fieldsChanged)
  // What the sections show, read from the state's maps; each notifies when its own value changed.
  Q_PROPERTY(bool acceptClick READ acceptClick NOTIFY acceptClickChanged)
  Q_PROPERTY(bool acceptOtp READ acceptOtp NOTIFY acceptOtpChanged)
  Q_PROPERTY(bool passwordOn READ passwordOn NOTIFY passwordOnChanged)
  Q_PROPERTY(bool keyOn READ keyOn NOTIFY keyOnChanged)
  Q_PROPERTY(QString home READ home NOTIFY homeChanged)
  Q_PROPERTY(bool portUnset READ portUnset NOTIFY portUnsetChanged)
  Q_PROPERTY(QStringList lanAddrs READ lanAddrs NOTIFY lanAddrsChanged)
  Q_PROPERTY(FeatureRows* features READ featureModel CONSTANT)
  Q_PROPERTY(ExportRows* exports READ exportModel CONSTANT)
  Q_PROPERTY(double termKeep READ termKeep NOTIFY termKeepChanged)
  Q_PROPERTY(QVariantList termChoices READ termChoices NOTIFY termChoicesChanged)
  Q_PROPERTY(QString assistantTitle READ assistantTitle NOTIFY assistantTitleChanged)
  Q_PROPERTY(bool assistantHasToken READ assistantHasToken NOTIFY assistantHasTokenChanged)
  Q_PROPERTY(bool autostart READ autostart NOTIFY autostartChanged)
  Q_PROPERTY(QString closeAction READ closeAction NOTIFY closeActionChanged)
  Q_PROPERTY(int meshMax READ meshMax NOTIFY meshMaxChanged)
  Q_PROPERTY(QString relayText READ relayText NOTIFY relayTextChanged)
  Q_PROPERTY(QString versionText READ _versionText NOTIFY versionTextChanged)

 public:
  static constexpr int kAssistantPort = 20100;

  explicit SettingsState(QObject* parent = nullptr);
  SettingsState(Tolva& state, QObject* parent);

  bool busy() const { return busy_; }
  // The fields' texts when the page was set up; later settings do not rewrite them.
  QString nameText() const { return nameText_; }
  QString portText() const { return portText_; }
  // Fills the fields' texts, once: at construction when the state is ready, else when it is.
  void setUp();

  // ---- reading the maps
  bool acceptClick() const;
  bool acceptOtp() const;
  bool passwordOn() const;
  bool keyOn() const;
  QString home() const;
  bool portUnset() const;
  QStringList lanAddrs() const;
  // In the switches' order.
  std::vector<FeatureRow> features() const;
  FeatureRows* featureModel() { return &featureModel_; }
  std::vector<ExportEntry> _exports() const;
  std::vector<ExportRow> exports() const;
  ExportRows* exportModel() { return &exportModel_; }
  Q_INVOKABLE QString shownPath(const QString& path) const;
  double termKeep() const;
  // Each {minutes, label}, ascending.
  QVariantList termChoices() const;
  static QString termLabel(double minutes);
  Q_INVOKABLE QString assistantVia() const;
  QString assistantTitle() const;
  bool assistantHasToken() const;
  bool autostart() const;
  QString closeAction() const;
  Q_INVOKABLE bool meetingRows() const;
  int meshMax() const;
  Q_INVOKABLE QString relay() const;
  QString relayText() const;
  QString _versionText() const;

  // ---- changes
  QCoro::Task<Json> _save(Json set);
  QCoro::Task<void> _saveName(QString text);
  QCoro::Task<void> _savePort(QString text);
  // The port a field's text stands for: empty is 0; none for anything but 0..65535.
  static std::optional<int> parsePort(const QString& text);
  Q_INVOKABLE void save(const QVariantMap& set) { _save(fromVariant(set)); }
  Q_INVOKABLE void saveName(const QString& text) { _saveName(text); }
  Q_INVOKABLE void savePort(const QString& text) { _savePort(text); }
  Q_INVOKABLE void setAccept(const QString& key, bool on);
  Q_INVOKABLE void setFeature(const QString& name, bool on);
  Q_INVOKABLE void setTermKeep(double minutes);
  Q_INVOKABLE void saveAssistant(const QString& via, const QString& token);

  // Exports: each sends the whole new list; adding a path already there sends nothing.
  Q_INVOKABLE void setExportReadonly(int index, bool on);
  Q_INVOKABLE void removeExport(int index);
  Q_INVOKABLE bool addExport(const QString& path);
  // Whether the folder dialog takes the (trimmed) text.
  Q_INVOKABLE bool exportPathOk(const QString& text) const;
  // Opens the folder picker in the home directory; ends with picked(path or undefined).
  Q_INVOKABLE void pickFolder();

  // The interface's preferences.
  QCoro::Task<void> _setAutostart(bool on);
  Q_INVOKABLE void setAutostart(bool on) { _setAutostart(on); }
  Q_INVOKABLE void setUi(const QString& key, const QVariant& value);
  Q_INVOKABLE void saveRelay(const QString& text);

  // ---- the secret block
  // The kind whose selection differs from what is shown ({kind, on}), or an empty map.
  Q_INVOKABLE QVariantMap toggleOf(bool passwordSelected, bool keySelected) const;
  // The new-password dialog's check: {error} to stay open, or {password} (normalised) to close.
  Q_INVOKABLE QVariantMap checkNewPassword(const QString& first, const QString& second) const;
  Q_INVOKABLE void setPassword(const QString& password);
  Q_INVOKABLE void keyGen();
  Q_INVOKABLE void keyClear();
  Q_INVOKABLE void importKey(const QString& line);
  QCoro::Task<void> _copyKey();
  Q_INVOKABLE void copyKey() { _copyKey(); }
  // The import dialog's prefill: the clipboard's text when it is a private-key line, else empty.
  Q_INVOKABLE QString importPrefill() const;

  // Seams for tests: the autostart entry and whether the viewer exports are bound.
  std::function<void(bool)> writeAutostart;
  std::function<bool()> viewerSupported;
  std::function<std::optional<QString>(const QString&)> openUrl;

 signals:
  void busyChanged();
  void fieldsChanged();
  void acceptClickChanged();
  void acceptOtpChanged();
  void passwordOnChanged();
  void keyOnChanged();
  void homeChanged();
  void portUnsetChanged();
  void lanAddrsChanged();
  void termKeepChanged();
  void termChoicesChanged();
  void assistantTitleChanged();
  void assistantHasTokenChanged();
  void autostartChanged();
  void closeActionChanged();
  void meshMaxChanged();
  void relayTextChanged();
  void versionTextChanged();
  void picked(const QVariant& path);

 private:
  void setBusy(bool on);
  // Compares what each property shows with its last value and notifies those that differ.
  void refresh();
  // Notifies every shown property, so that a control the user moved shows the saved value again
  // after a change that was refused.
  void reshow();
  const Json& settings() const;
  QCoro::Task<void> saveRestarting(Json set);
  QCoro::Task<void> pick();

  Tolva& state_;
  bool busy_ = false;
  bool setUp_ = false;
  QString nameText_;
  QString portText_;
  std::vector<QVariant> shown_;
  FeatureRows featureModel_;
  ExportRows exportModel_;
};

// The private-key line's text on the clipboard, offered with the password managers' hint.
void putSecretOnClipboard(const QString& text);

}  // namespace tolva::ui
