// The model of one remote-desktop view: what the host told it (configuration, displays, chat,
// input blocking, privacy, sound), the user's choices turned into control records for the host,
// the recording, and the per-peer preferences it stores.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/desk_prefs.hpp"
#include "app/core/wire_text.hpp"
#include "vq-net/msg_desk.hpp"
#include "vq-net/msg_input.hpp"

namespace tolva::ui {

class RemoteViewer;
class Tolva;
class Transfer;

struct ChatMsg {
  QString text;
  bool mine = false;
  bool notice = false;
};

// One chat's lines as the panel's list shows them, appended row by row. A peer that sends
// without pause would otherwise grow them without end: only the newest kMaxLines are kept, each
// cut to kMaxChars.
class ChatLines : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  // Notified at every line, also when the oldest one made room for it.
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  static constexpr int kMaxLines = 500;
  static constexpr qsizetype kMaxChars = 4000;
  enum Role { TextRole = Qt::UserRole + 1, MineRole, NoticeRole };

  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void push_back(ChatMsg m);
  int count() const { return static_cast<int>(lines_.size()); }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const ChatMsg& operator[](std::size_t i) const { return lines_[i]; }
  const ChatMsg& back() const { return lines_.back(); }
  std::deque<ChatMsg>::const_iterator begin() const { return lines_.begin(); }
  std::deque<ChatMsg>::const_iterator end() const { return lines_.end(); }

 signals:
  void countChanged();

 private:
  std::deque<ChatMsg> lines_;
};

class DeskSession : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by its desktop tab")
  Q_PROPERTY(QString peer READ peer CONSTANT)
  Q_PROPERTY(bool secondary READ secondary CONSTANT)
  Q_PROPERTY(bool hasConfig MEMBER hasConfig NOTIFY changed)
  Q_PROPERTY(QString display MEMBER display NOTIFY changed)
  Q_PROPERTY(QVariantList displays READ displaysVariant NOTIFY changed)
  Q_PROPERTY(int unread MEMBER unread NOTIFY changed)
  Q_PROPERTY(bool chatOpen MEMBER chatOpen NOTIFY changed)
  Q_PROPERTY(bool blockInput MEMBER blockInput NOTIFY changed)
  Q_PROPERTY(bool privacy MEMBER privacy NOTIFY changed)
  Q_PROPERTY(bool recording MEMBER recording NOTIFY changed)
  Q_PROPERTY(bool sound MEMBER sound NOTIFY changed)
  Q_PROPERTY(bool audioOn MEMBER audioOn NOTIFY changed)
  Q_PROPERTY(int busy MEMBER busy NOTIFY changed)
  Q_PROPERTY(QString progress MEMBER progress NOTIFY changed)
  Q_PROPERTY(bool relative MEMBER relative NOTIFY changed)
  Q_PROPERTY(QString scale MEMBER scale NOTIFY changed)
  Q_PROPERTY(int scalePct MEMBER scalePct NOTIFY changed)
  Q_PROPERTY(bool keyRep READ keyRep NOTIFY changed)
  Q_PROPERTY(bool hostAndroid READ hostAndroid NOTIFY changed)

 public:
  DeskSession(QString peer, bool secondary, Tolva& t, QObject* parent = nullptr);
  DeskSession(QString peer, bool secondary, QObject* parent = nullptr);

  const QString& peer() const { return peer_; }
  bool secondary() const { return secondary_; }
  RemoteViewer* viewer() const { return viewer_; }
  Tolva& tolva() const { return t_; }

  // ---- what the host said (reset by attach) and the user's options
  bool hasConfig = false;
  Json config = Json::object();
  std::vector<Json> displays;
  QString display;
  ChatLines chat;
  int unread = 0;
  bool chatOpen = false;
  bool blockInput = false;
  bool privacy = false;
  bool recording = false;
  QString recordPath;
  bool sound = false;
  bool audioOn = false;
  int busy = 0;
  bool autoSend = true;
  bool autoGet = true;
  QString progress;
  bool swapCmd = false;
  bool invertWheel = false;
  bool swapButtons = false;
  bool relative = false;
  QString scale = QStringLiteral("fit");
  int scalePct = 100;
  bool configSent = false;

  // Seams: where a display window opens (none on success, else the text to show), the local
  // time of a recording's name.
  std::function<std::optional<QString>(const QString& peer, const QString& id,
                                       const QString& title)>
      openWindow;
  std::function<QDateTime()> localNow = [] { return QDateTime::currentDateTime(); };
  // Sends the files copied on this computer before a paste: true when the keystroke should
  // follow. Unset: nothing goes first. Starts as _pasteLocalFiles (desk_files.cpp).
  std::function<QCoro::Task<bool>()> pasteLocalFiles;

  // ---- clipboard files (desk_files.cpp)
  static constexpr qint64 bigBytes = 524'288'000;
  struct Sent {
    QStringList paths;
    qint64 total = 0;
    QStringList remote;
  };
  // The host's answer to a set, once it came.
  struct ClipWait {
    std::optional<Json> result;
  };
  // Asks the user to confirm a large transfer (the tab's dialog); unset: no.
  std::function<QCoro::Task<bool>(QString text)> confirmBig;
  bool sending = false;
  std::optional<Sent> lastSent;
  QStringList lastPulled;
  int pullGen = 0;
  std::shared_ptr<ClipWait> clipWait;
  bool wantFiles = false;
  // How long a set waits for the host's answer.
  std::chrono::milliseconds clipTimeout{5000};
  // The file jobs: Transfer's own, or stand-ins in tests.
  std::function<Transfer*(const QString& local, const QString& remoteDir)> upload;
  std::function<Transfer*(const QString& remote, const QString& localDir)> download;

  void _initFiles();
  QCoro::Task<bool> _pasteLocalFiles();
  QCoro::Task<bool> _setRemoteClip(QStringList paths);
  Q_INVOKABLE void getCopiedFiles();
  Q_INVOKABLE void sendFiles() { _sendFiles(); }
  QCoro::Task<void> _sendFiles();
  QCoro::Task<void> setAuto(QString which, bool on);
  void _onClipFilesRecord(const Json& record);
  void _onClipFiles(const Json& record);
  QCoro::Task<void> _getFiles(QStringList paths);
  QCoro::Task<void> _pullCopied(Json record);
  // The progress line follows the job: bytes done before it plus its own, of the total.
  void _follow(Transfer* job, bool up, qint64 done, qint64 total);
  static bool _same(const QStringList& a, const QStringList& b);
  static QString _pct(qint64 done, qint64 total);
  // The folder for one fetch: <temp>/tolva-clip-<uid>/<peer>/<time>, made 0700; throws
  // std::runtime_error when a folder on the way is a link or another user's.
  static QString _clipDir(const QString& temp, const QString& peer, const QDateTime& now);
  // The peer as one safe name: never empty, ".", ".." or hidden.
  static QString _peerName(const QString& peer);

  // ---- derived
  QSet<QString> hostCaps() const;
  bool keyRep() const { return hostCaps().contains(QStringLiteral("key_rep")); }
  QString hostOs() const;
  bool lockView() const;
  bool av1() const;
  QSet<QString> codecsBoth() const;
  bool hostAndroid() const;
  Json stats() const;
  QVariantList displaysVariant() const;

  // ---- life and polling
  void _loadPrefs();
  void attach(RemoteViewer* viewer);
  void detach();
  void tick();
  // Whether the record was one of the kinds the session acts on.
  bool _on(const Json& record);

  // ---- sending
  // A first key press says `rep` false to a host that knows "key_rep"; the rest pass unchanged.
  vq::msg::InputEvent withRep(vq::msg::InputEvent event) const;
  void _send(const vq::msg::DeskFromViewer& record);
  void _send(const vq::msg::InputEvent& event);

  // ---- control operations
  Q_INVOKABLE void setPrivacy(bool on);
  Q_INVOKABLE void setBlockInput(bool on);
  Q_INVOKABLE void action(const QString& a);
  Q_INVOKABLE void ctrlAltDel();
  QCoro::Task<void> setSound(bool on);
  void _askSound(bool on);
  QCoro::Task<void> setScale(QString mode, std::optional<int> pct = std::nullopt);
  QCoro::Task<void> setQuality(QString name, std::optional<Quality> quality = std::nullopt);
  QCoro::Task<void> setCodec(QString codec);
  Q_INVOKABLE void selectDisplay(const QString& id);
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void setRelative(bool on);
  QCoro::Task<void> setFlag(QString key, bool on);
  Q_INVOKABLE void openChat(bool open);
  Q_INVOKABLE void sendChat(const QString& text);
  Q_INVOKABLE void toggleRecord();
  Q_INVOKABLE void openDisplayWindow(const QString& which);

 signals:
  void changed();

 private:
  void postConfig();
  void notify() { emit changed(); }

  Tolva& t_;
  QString peer_;
  bool secondary_;
  RemoteViewer* viewer_ = nullptr;
};

}  // namespace tolva::ui
