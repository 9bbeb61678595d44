// The one video call or meeting at a time: its members and their viewers, the room records that
// join a mesh, the move to a meeting relay and the own camera, microphone and screen.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/keyed_rows.hpp"
#include "app/core/viewer.hpp"
#include "app/core/wire_text.hpp"
#include "vq-net/msg_call.hpp"

namespace tolva::ui {

class Tolva;

// What the call needs of a viewer session; the real one is a RemoteViewer.
class CallViewer {
 public:
  virtual ~CallViewer() = default;
  virtual Json stats() = 0;
  virtual void input(const vq::msg::ShareControl& record) = 0;
  virtual void input(const vq::msg::CallRoom& record) = 0;
  virtual void close() = 0;
  // The handle the picture views name (0: none).
  virtual qint64 handle() const = 0;
};

// The meet service channel to a relay node.
class MeetLink {
 public:
  virtual ~MeetLink() = default;
  // One typed frame (kind, payload); none at the end of the stream.
  virtual QCoro::Task<std::optional<std::pair<int, QByteArray>>> readFrame() = 0;
  virtual bool frame(int kind, const QByteArray& payload) = 0;
  virtual void close() = 0;
  virtual bool isClosed() const = 0;
};

struct CallDeps {
  using Clock = std::chrono::steady_clock;
  // Throws ViewerError when the viewer refuses.
  std::function<std::unique_ptr<CallViewer>(const QString& peer, const ViewerOptions& options)>
      openViewer;
  // Throws Refused (or anything else) when the channel does not open.
  std::function<QCoro::Task<std::shared_ptr<MeetLink>>(QString node, Json req)> openMeet;
  std::function<Clock::time_point()> now;
  std::function<QString()> myId;
  // The "ui" object of the settings, read at each use.
  std::function<Json()> ui;
  std::function<QString(const QString&)> nameOf;
  // The daemon events arrive by this object's eventArrived (none: no subscription).
  Tolva* events = nullptr;
  // 0: no timer; the owner runs _poll.
  int pollMs = 500;
  // The meet loop's pause between attempts.
  std::chrono::milliseconds retryPause{3000};
  // How long the hang-up waits for the local session to read "closed".
  std::chrono::milliseconds hangupWait{2000};

  // The process's library, daemon state and clock.
  static CallDeps real();
};

// One member's tile as the call page shows it.
struct CallMemberRow {
  QString id;
  QString label;
  QString initial;
  QString note;
  qint64 handle = 0;
  bool picture = false;
  int w = 0;
  int h = 0;
  int quarters = 0;
  bool micOn = true;
  bool cameraOn = true;
  bool screenBadge = false;
  bool screenOpen = false;
  qint64 screenHandle = 0;
  int screenW = 0;
  int screenH = 0;
  QString sharingOf;
};

// The members' tiles, kept in step with the call by row: a member who joins or leaves is an
// insert or a removal, a change of one member a dataChanged of the roles that changed, so that
// the tiles stay built while the statistics change.
class CallMembers : public KeyedRows<CallMemberRow> {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    LabelRole,
    InitialRole,
    NoteRole,
    HandleRole,
    PictureRole,
    WRole,
    HRole,
    QuartersRole,
    MicOnRole,
    CameraOnRole,
    ScreenBadgeRole,
    ScreenOpenRole,
    ScreenHandleRole,
    ScreenWRole,
    ScreenHRole,
    SharingOfRole
  };
  using KeyedRows::KeyedRows;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // The row's roles by name; empty past the end.
  QVariantMap get(int row) const;

  void update(std::vector<CallMemberRow> rows) {
    if (updateRows(std::move(rows))) emit countChanged();
  }

 signals:
  void countChanged();

 protected:
  QList<int> changedRoles(const CallMemberRow& old, const CallMemberRow& now) const override;
  bool sameKey(const CallMemberRow& a, const CallMemberRow& b) const override {
    return a.id == b.id;
  }
};

class Call : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Call.ensure")
  Q_PROPERTY(CallMembers* members READ membersModel CONSTANT)
  // The first member whose shared screen is open (-1: none), and that screen's tile.
  Q_PROPERTY(int screenAt READ screenAt NOTIFY changed)
  Q_PROPERTY(QVariantMap screenMember READ screenMember NOTIFY changed)
  Q_PROPERTY(bool camera READ camera NOTIFY changed)
  Q_PROPERTY(bool mic READ mic NOTIFY changed)
  Q_PROPERTY(bool screenOn READ screenOn NOTIFY changed)
  Q_PROPERTY(int rotation READ rotation NOTIFY changed)
  Q_PROPERTY(qint64 localHandle READ localHandle NOTIFY changed)
  Q_PROPERTY(QString localError READ localError NOTIFY changed)
  Q_PROPERTY(bool ended READ ended NOTIFY changed)
  Q_PROPERTY(QString titleText READ titleText NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString relayFailedText READ relayFailedText NOTIFY changed)
  Q_PROPERTY(QString shareError READ shareErrorText NOTIFY changed)

 public:
  using Clock = CallDeps::Clock;

  struct Member {
    QString id;
    std::unique_ptr<CallViewer> viewer;
    Json stats = Json::object();
    bool connected = false;
    bool relayed = false;
    bool listed = false;
    std::unique_ptr<CallViewer> pending;
    std::optional<Clock::time_point> pendingAt;
    std::optional<Clock::time_point> retryAt;
    int failures = 0;
    std::optional<Clock::time_point> lostAt;
    std::unique_ptr<CallViewer> screenViewer;
    Json screenStats = Json::object();
    Json published = Json::object();

    bool cameraOn() const;
    bool micOn() const;
    bool screenSource() const;
    bool sharing() const;
    void close();
  };

  explicit Call(CallDeps deps, QObject* parent = nullptr);
  ~Call() override;

  // The live call, made when none is live or the last one ended.
  static Call* ensure();
  static Call* ensure(const std::function<CallDeps()>& deps);
  // What ensure() makes calls with; tests put theirs in.
  static std::function<CallDeps()>& depsMaker();
  static Call* live();
  static bool supported();
  static int meshMax(const Json& ui);
  static QString relayDefault(const Json& ui);
  // 32 lowercase hex digits of 16 random bytes.
  static QString newRoomName();
  // Columns and rows of the stage grid for n members.
  static std::pair<int, int> grid(int n, bool wide);
  // minutes:seconds, minutes not wrapped.
  static QString clockText(std::chrono::seconds since);
  // The add dialog's entry without any white space.
  Q_INVOKABLE static QString cleanId(const QString& text);

  QCoro::Task<void> add(QString id);
  Q_INVOKABLE void addQml(const QString& id) { add(id); }
  QCoro::Task<void> hangup();
  Q_INVOKABLE void hangupQml() { hangup(); }
  Q_INVOKABLE void setCamera(bool on);
  Q_INVOKABLE void setMic(bool on);
  Q_INVOKABLE void setSharing(bool on, const QString& display = QString());
  Q_INVOKABLE void flip();
  Q_INVOKABLE QVariantList screensQml() const;
  Json screens() const;
  void clearShareError() { shareError_.reset(); }
  // The page's report of a failed screen share: once, as an error toast.
  Q_INVOKABLE void showShareError();

  const std::vector<std::unique_ptr<Member>>& members() const { return members_; }
  Member* member(const QString& id) const;
  bool camera() const { return camera_; }
  bool mic() const { return mic_; }
  bool screenOn() const { return screenOn_; }
  int rotation() const { return rotation_; }
  CallViewer* local() const { return local_.get(); }
  qint64 localHandle() const { return local_ ? local_->handle() : 0; }
  QString localError() const { return localError_; }
  std::optional<Clock::time_point> connectedAt() const { return connectedAt_; }
  bool ended() const { return ended_; }
  const std::optional<QString>& relayNode() const { return relayNode_; }
  const std::optional<QString>& relayRoom() const { return relayRoom_; }
  MeetLink* relayConn() const { return relayConn_.get(); }
  QString relayError() const { return relayError_; }
  const std::optional<QString>& shareError() const { return shareError_; }
  QString shareErrorText() const { return shareError_.value_or(QString()); }
  int shareErrorSeen() const { return shareErrorSeen_; }
  int ticks() const { return ticks_; }
  CallMembers* membersModel() { return &membersModel_; }
  const CallMembers& memberRows() const { return membersModel_; }
  int screenAt() const;
  QVariantMap screenMember() const;
  QString label(const QString& id) const;
  QString titleText() const;
  QString statusText() const;
  QString relayFailedText() const;

  // Written as the records carry it: members in byte order of their names.
  nlohmann::json _state() const;
  vq::msg::CallRoom _roomRecord() const;
  void _onEvent(const Json& event);
  void _poll();
  void _broadcast();
  void _onRelayMembers(const Json& list);
  QCoro::Task<void> _joinRelay(QString node, QString room);
  static std::chrono::seconds _backoff(int n);

 signals:
  void changed();

 private:
  void notify();
  std::vector<CallMemberRow> rows() const;
  void _leaveRelay();
  void _openRelay(const QString& id);
  QCoro::Task<void> _meetLoop(QString node, QString room);
  void _swap(Member& m);
  void _syncScreen(Member& m);
  void _remove(const QString& id);
  void _sendLocal(const vq::msg::ShareControl& record);
  std::unique_ptr<CallViewer> _open(const QString& peer, const ViewerOptions& options,
                                    QString* error);
  QString _relayDisplay(const QString& id, bool screen) const;

  CallDeps deps_;
  std::vector<std::unique_ptr<Member>> members_;
  CallMembers membersModel_{this};
  bool camera_ = true;
  bool mic_ = true;
  bool screenOn_ = false;
  int rotation_ = 0;
  std::optional<QString> shareError_;
  int shareErrorSeen_ = -1;
  std::unique_ptr<CallViewer> local_;
  QString localError_;
  std::optional<Clock::time_point> connectedAt_;
  bool ended_ = false;
  bool ownedBySlot_ = false;
  QTimer pollTimer_;
  QMetaObject::Connection eventSub_;
  int ticks_ = 0;
  std::optional<QString> relayNode_;
  std::optional<QString> relayRoom_;
  std::shared_ptr<MeetLink> relayConn_;
  std::vector<std::pair<QString, Json>> roster_;
  QString relayError_;

  bool inRoster(const QString& id) const;
  const Json* rosterEntry(const QString& id) const;
};

// The call pages over the main window, newest on top: startCall pushes one, a page closes itself.
class CallPages : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QStringList pages READ pages NOTIFY changed)

 public:
  static CallPages* create(QQmlEngine*, QJSEngine*);
  QStringList pages() const { return pages_; }
  void push(const QString& peer);
  Q_INVOKABLE void pop();
  // startCall from the home and session pages.
  Q_INVOKABLE void start(const QString& peer);
  // The page's call: the live one, and the peer added to it.
  Q_INVOKABLE tolva::ui::Call* open(const QString& peer);
  // [columns, rows] of the stage grid.
  Q_INVOKABLE QVariantList grid(int n, bool wide) const;
  Q_INVOKABLE QString cleanId(const QString& text) const { return Call::cleanId(text); }
  // The screen picker's entry i for a display object.
  Q_INVOKABLE static QString screenLabel(const QVariantMap& display, int i);

 signals:
  void changed();

 private:
  friend class AppContext;
  explicit CallPages(QObject* parent = nullptr) : QObject(parent) {}
  QStringList pages_;
};

// Opens the call page for the peer, or tells that this platform has no calls.
void startCall(const QString& peer);

}  // namespace tolva::ui
