// The answers to the daemon's approval and presentation events, at the root of the
// application: access prompts one at a time, the notice of a peer refused for want of any way
// in, incoming calls, and what peers present.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/keyed_rows.hpp"
#include "app/core/wire_text.hpp"

namespace tolva::ui {

class Tolva;

class AskWatcher : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The prompt whose dialog is open (the ask event), empty when none.
  Q_PROPERTY(QVariantMap shown READ shown NOTIFY changed)
  Q_PROPERTY(QString shownBody READ shownBody NOTIFY changed)
  // The body in three lines: the name, the ID with its claims note, what is asked for.
  Q_PROPERTY(QStringList shownLines READ shownLines NOTIFY changed)
  // The refused banner's text, empty while it is hidden.
  Q_PROPERTY(QString refusedText READ refusedText NOTIFY changed)

 public:
  explicit AskWatcher(QObject* parent = nullptr);
  AskWatcher(Tolva& state, QObject* parent);

  QVariantMap shown() const;
  QString shownBody() const;
  QStringList shownLines() const;
  QString refusedText() const { return refusedText_; }
  const std::deque<Json>& queue() const { return queue_; }
  std::optional<qint64> shownId() const { return shownId_; }

  void _on(const Json& event);
  // The open dialog's choice: the answer is sent, an allowed camera call starts the call.
  QCoro::Task<void> choose(bool allow);
  Q_INVOKABLE void chooseQml(bool allow) { choose(allow); }
  QCoro::Task<void> refusedClick();
  Q_INVOKABLE void refusedClickQml() { refusedClick(); }
  Q_INVOKABLE void refusedIgnore();

  // Where an allowed call prompt goes; tests replace it.
  std::function<void(const QString&)> onCall;
  // Whether the root view can show dialogs and notices.
  std::function<bool()> hasScreen;

 signals:
  void changed();

 private:
  void _next();
  void _refused(const Json& event);

  Tolva& state_;
  std::deque<Json> queue_;
  std::optional<qint64> shownId_;
  Json shownEvent_;
  QString refusedText_;
};

struct FolderPageRow {
  QString key, peer, folder, title;
};

// The pages of shown folders as rows that stay until their page closes: another offer or another
// page's close leaves a page's files tab, its folder and its copies alone.
class FolderPages : public KeyedRows<FolderPageRow> {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role { KeyRole = Qt::UserRole + 1, PeerRole, FolderRole, TitleRole };
  using KeyedRows::KeyedRows;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void update(std::vector<FolderPageRow> rows) { updateRows(std::move(rows)); }

 protected:
  QList<int> changedRoles(const FolderPageRow& old, const FolderPageRow& now) const override;
  bool sameKey(const FolderPageRow& a, const FolderPageRow& b) const override {
    return a.key == b.key;
  }
};

class PresentWatcher : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The keys of the open presentation overlays ("present:<from>:<what>"), each with its title.
  Q_PROPERTY(QVariantList overlays READ overlays NOTIFY changed)
  // The pages of folders that peers show to this device: {key, peer, folder, title}, newest last.
  Q_PROPERTY(QVariantList folders READ folders NOTIFY changed)
  // The same pages as rows (key, peer, folder, title) for the layer's delegates.
  Q_PROPERTY(FolderPages* folderRows READ folderRows CONSTANT)

 public:
  using Clock = std::chrono::steady_clock;
  explicit PresentWatcher(QObject* parent = nullptr);
  PresentWatcher(Tolva& state, QObject* parent);

  QVariantList overlays() const;
  QStringList overlayKeys() const;
  QVariantList folders() const;
  FolderPages* folderRows() { return &folderRows_; }
  Q_INVOKABLE void closeFolder(const QString& key);
  void _on(const Json& event);

  std::function<void(const QString&)> onCall;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Whether calls can be had here (remote-desktop viewers); tests replace it.
  std::function<bool()> callsSupported;

 signals:
  void changed();

 private:
  Tolva& state_;
  std::optional<Clock::time_point> lastRoomOpen_;
  QList<std::pair<QString, QString>> overlays_;
  struct Folder {
    QString key, peer, folder, title;
  };
  QList<Folder> folders_;
  FolderPages folderRows_{this};
  void _foldersChanged();
};

}  // namespace tolva::ui
