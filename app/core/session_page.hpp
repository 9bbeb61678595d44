// The session page's state: the current tab, the shown flag the desktop tab pauses by, the
// tabs' layout for the room there is, and the status row.
#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tolva::ui {

class Tolva;

class SessionPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer READ peer WRITE setPeer NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(int current READ current WRITE setCurrent NOTIFY currentChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(bool layerActive READ layerActive WRITE setLayerActive NOTIFY shownChanged)
  Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString presence READ presence NOTIFY changed)

 public:
  static constexpr int kTabs = 6;
  static constexpr double kWide = 720;

  explicit SessionPageModel(QObject* parent = nullptr);
  SessionPageModel(Tolva& state, QObject* parent);

  QString peer() const { return peer_; }
  void setPeer(const QString& peer);
  QString name() const { return name_; }
  void setName(const QString& name);
  int current() const { return current_; }
  // A click on a tab.
  void setCurrent(int tab);
  bool shown() const { return shown_; }
  bool layerActive() const { return layerActive_; }
  void setLayerActive(bool on);
  void setAppState(Qt::ApplicationState s);

  // The page's arguments from the workspace: the first call places the current tab, a later
  // one moves it only when the request count changed. Whether the tab moved.
  Q_INVOKABLE bool request(int tab, int requests);
  // Probes a peer whose system is not known yet and starts its clipboard sync.
  Q_INVOKABLE void start();
  // The media and assistant sheets this build lacks.
  Q_INVOKABLE void notInBuild() const;

  QString displayName() const;
  QString statusText() const;
  QString presence() const;

  static int clampTab(int tab);
  Q_INVOKABLE static bool wide(double width) { return width >= kWide; }
  // Which inline tabs keep their label in width W: 0 all, 1 only the current one, 2 none.
  Q_INVOKABLE static int inlineLabels(double W, const QVariantList& labelWidths, int current);

 signals:
  void changed();
  void currentChanged();
  void shownChanged();

 private:
  void recompute();

  Tolva& state_;
  QString peer_;
  QString name_;
  int current_ = 0;
  std::optional<int> requests_;
  bool layerActive_ = true;
  std::optional<Qt::ApplicationState> appState_;
  bool shown_ = false;
};

}  // namespace tolva::ui
