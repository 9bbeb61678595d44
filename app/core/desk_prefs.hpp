// What a user chose for one remote desktop, remembered per peer in the ui map's "desk" entry,
// the peer's free-text note under "notes", and the stream-quality presets.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"
#include "vq-net/msg_desk.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class Tolva;

struct Quality {
  int fps = 15;
  int maxWidth = 1920;
  int kbps = 2000;

  // "balanced" with av1 gives its AV1 form; an unknown name gives "balanced".
  static Quality preset(const QString& name, bool av1 = false);
  // The settings record of these values; a negative one is left out, as hosts skip it.
  vq::msg::desk_viewer::Config toMsg() const;
  bool operator==(const Quality&) const = default;
};

// The preference functions over one application state (the process's by default).
class DeskPrefs {
 public:
  // A key with a value is set, one without is removed.
  using Entries = std::vector<std::pair<QString, std::optional<Json>>>;

  static Json _ui(const Tolva& t);
  static Json of(const Tolva& t, const QString& peer);
  static QCoro::Task<Json> set(Tolva& t, QString peer, Entries entries);
  static bool flag(const Tolva& t, const QString& peer, const QString& key);
  static QString codec(const Tolva& t, const QString& peer);
  static QString qualityName(const Tolva& t, const QString& peer);
  static Quality quality(const Tolva& t, const QString& peer, bool av1 = false);
  static int scalePct(const Tolva& t, const QString& peer);
  static QString scaleMode(const Tolva& t, const QString& peer);
  static QString note(const Tolva& t, const QString& peer);
  static QCoro::Task<Json> setNote(Tolva& t, QString peer, QString text);
};

// QML's view of the preferences of the process's state.
class DeskPrefsQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(DeskPrefs)
  QML_SINGLETON

 public:
  static DeskPrefsQml* create(QQmlEngine* qml, QJSEngine* js);
  explicit DeskPrefsQml(QObject* parent) : QObject(parent) {}

  Q_INVOKABLE QString note(const QString& peer) const;
  Q_INVOKABLE void setNote(const QString& peer, const QString& text);
  Q_INVOKABLE QString codec(const QString& peer) const;
  Q_INVOKABLE QString qualityName(const QString& peer) const;
};

}  // namespace tolva::ui
