// The state of one desktop tab: the viewer while a stream runs, its session model, the frame pull
// on every display frame, the 500-ms status tick, the password retry, the auto-pause and the
// texts of its screens. DesktopTab.qml is its view.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QMetaObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"
#include "app/session/desk_auto.hpp"
#include "app/session/desk_session.hpp"
#include "app/session/view_zoom.hpp"

class QKeyEvent;

namespace tolva::ui {

class AppWindow;
class DeskVideo;
class RemoteViewer;
class TouchMouse;
class Tolva;

// The reason text of a paused stream.
QString deskPausedText(DeskPause pause);

class DesktopTabState : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer READ peer WRITE setPeer NOTIFY configChanged)
  Q_PROPERTY(QString display MEMBER display NOTIFY configChanged)
  Q_PROPERTY(bool autoStart MEMBER autoStart NOTIFY configChanged)
  Q_PROPERTY(bool secondary MEMBER secondary NOTIFY configChanged)
  // Whether the tab is told when it is in front (a session page's tab); then shown says so.
  Q_PROPERTY(bool embedded READ embedded WRITE setEmbedded NOTIFY configChanged)
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
  Q_PROPERTY(bool viewOnly READ viewOnly WRITE setViewOnly NOTIFY changed)
  Q_PROPERTY(QString screen READ screen NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString pausedText READ pausedText NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString streamState READ streamState NOTIFY changed)
  Q_PROPERTY(QString streamError READ streamError NOTIFY changed)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)
  Q_PROPERTY(tolva::ui::DeskSession* session READ session CONSTANT)
  Q_PROPERTY(bool controlling READ controlling NOTIFY changed)
  Q_PROPERTY(bool androidKeys READ androidKeys NOTIFY changed)
  Q_PROPERTY(bool powerKey READ powerKey NOTIFY changed)
  Q_PROPERTY(bool relativeOn READ relativeOn NOTIFY changed)
  Q_PROPERTY(QString bigText READ bigText NOTIFY bigChanged)
  // How the link to the picture stands while running: "" (fine or ended), "quiet" (nothing from
  // the peer for a while), "waiting" (the connection was lost; the next try is due), or
  // "reconnecting" (a new stream is connecting); linkText says it in words.
  Q_PROPERTY(QString linkState READ linkState NOTIFY changed)
  Q_PROPERTY(QString linkText READ linkText NOTIFY changed)

 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTick{500};
  // How often the newest picture is looked for; a new one is painted, nothing else is.
  static constexpr std::chrono::milliseconds kPull{15};
  // The session sends its statistics every second: this long without a word means the
  // connection carries nothing.
  static constexpr std::chrono::milliseconds kQuiet{3000};
  // The wait before the n-th try to bring a lost stream back (the last one repeating).
  static constexpr std::chrono::seconds kRetry[] = {
      std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};

  explicit DesktopTabState(QQuickItem* parent = nullptr);
  ~DesktopTabState() override;

  // ---- configuration
  QString peer() const { return peer_; }
  void setPeer(const QString& peer);
  QString display;
  bool autoStart = false;
  bool secondary = false;
  bool embedded() const { return auto_ != nullptr; }
  void setEmbedded(bool on);
  bool shown() const { return shown_; }
  void setShown(bool on);

  // Seams for tests: the application state (before the first use of the session), the clock.
  void setTolva(Tolva* t) { t_ = t; }
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // ---- state
  RemoteViewer* viewer() const { return viewer_.get(); }
  DeskSession* session();
  // The session once made, without making it (the paint reads it off the interface thread).
  const DeskSession* madeSession() const { return ds_; }
  DeskAuto* deskAuto() const { return auto_.get(); }
  bool viewOnly() const { return viewOnly_; }
  void setViewOnly(bool on);
  bool asking() const { return asking_; }
  const Json& status() const { return status_; }
  std::optional<DeskPause> paused() const { return paused_; }
  const QImage& image() const { return image_; }
  bool decoding() const { return decoding_; }
  int remoteW() const { return remoteW_; }
  int remoteH() const { return remoteH_; }
  bool ticking() const { return ticking_; }

  // What input holds on the host; the keyboard and pointer handlers fill these.
  QSet<QString> held;
  QSet<QString> deferredUps;
  int buttons = 0;
  QHash<int, int> touchIds;
  QSet<int> tmPointers;
  // The touch mouse that the pointer handlers drive, once they made one.
  TouchMouse* touchMouse() const { return tm_.get(); }
  void setTouchMouse(std::unique_ptr<TouchMouse> tm);
  // The window side that grabs keys and locks the pointer (tests give their own).
  void setAppWindow(AppWindow* w) { appWindow_ = w; }

  // The viewer is open and the tab may send input.
  bool controlling() const { return viewer_ != nullptr && !viewOnly_; }
  // The navigation keys while controlling an Android host; its power key unless it is a car.
  bool androidKeys() const;
  bool powerKey() const;
  Q_INVOKABLE void sendNav(const QString& name);

  // ---- keyboard (desk_input.cpp)
  enum class KeyAct { press, repeat, release };
  QSet<QString> pasteKeys;
  int pasting = 0;
  bool grabbing = false;
  bool relative = false;
  // The key event of the video area; true when handled.
  bool _onKey(const QKeyEvent& event);
  void _onGrabKey(int scan, int vk, bool down);
  void _syncGrab();
  bool _sendKey(KeyAct act, QString code, QString label);
  QString _idOf(const QString& code, const QString& label) const;
  bool _heldLocal(const QString& name, const QSet<QString>& ids) const;
  bool _holdUp(const QString& id);
  void _flushUps();
  bool _pasteChordHeld() const;
  QCoro::Task<void> _paste(QString code, QString label);
  QCoro::Task<bool> _pasteNow(QString code, QString label);

  // ---- pointer, touch and scaling (desk_input.cpp)
  struct Overflow {
    bool h = false;
    bool v = false;
    double maxX = 0;
    double maxY = 0;
    double visW = 0;
    double visH = 0;
  };
  static constexpr double kBar = 12;
  static constexpr int kEdgeMs = 16;
  static std::optional<QSizeF> videoSizeOf(QSizeF picture, QSizeF area, const QString& mode,
                                           int pct, double dpr);
  static Overflow overflowOf(QSizeF video, QSizeF area);
  // The edge-panning step on one axis: position, visible extent, offset, largest offset.
  static double edgeAxis(double p, double extent, double offset, double largest);
  QSizeF viewSize;
  QPointF scroll;
  ViewZoom zoom;
  double dpr = 1;
  std::optional<QPointF> pointer;
  QTimer* edgeTimer = nullptr;
  QString _scaleMode() const;
  QSize pictureSize() const;
  std::optional<QSizeF> _videoSize() const;
  Overflow _overflow(QSizeF video) const;
  std::optional<QRectF> _baseRect();
  std::optional<QRectF> _videoRect();
  std::optional<QPointF> _norm(QPointF p);
  void _pointerDown(QPointF p, int mask);
  void _pointerUp(int mask);
  void _move(QPointF p);
  void _buttonsTo(int mask);
  // A scroll delta in logical pixels (positive: down and right).
  void _onSignal(QPointF delta);
  void _onLeave();
  void _touchDown(int id, QPointF p, qint64 time);
  void _touchMove(int id, QPointF p, qint64 time);
  void _touchUp(int id, QPointF p, qint64 time);
  void _touchCancel(int id);
  void _touch(int id, const QString& phase, std::optional<QPointF> p);
  void _scrollTo(QPointF offset);
  QPointF _edgeVelocity(QPointF p) const;
  void _edgeCheck(QPointF p);
  void _edgeStep();
  void _edgeStop();
  QCoro::Task<void> _setLock(bool on);
  bool relativeOn() const { return relative; }
  // What the video area draws over the picture: the scroll bars from the overflow record
  // ({h, v, visW, visH, w, hgt, x, y}, no bars in "fit" mode) and whether the fit button shows.
  Q_INVOKABLE QVariantMap viewState();
  Q_INVOKABLE void scrollTo(double x, double y) { _scrollTo(QPointF(x, y)); }
  Q_INVOKABLE void resetZoom();
  // A scroll bar of track length T: the thumb {len, start}, and the offset a tap at a position
  // along the track or a drag by a distance asks for (clamped; a tap on the thumb gives -1).
  Q_INVOKABLE static QVariantMap barThumb(double track, double viewport, double content,
                                          double offset);
  Q_INVOKABLE static double barTap(double at, double track, double viewport, double content,
                                   double offset);
  Q_INVOKABLE static double barDrag(double distance, double track, double viewport, double content,
                                    double offset);
  void _onPointerLock();
  void _onDelta(double dx, double dy);
  void _onLockedButton(int button, bool down);
  void _onLockedScroll(double dx, double dy);

  QString screen() const;
  QString error() const { return error_; }
  QString pausedText() const;
  QString statusText() const;
  QString streamState() const;
  QString streamError() const;
  bool hasImage() const { return !image_.isNull(); }
  QString note() const;
  QString linkState() const;
  QString linkText() const;
  // Tries made to bring a lost stream back since it was last open.
  int retries() const { return retries_; }

  // ---- operations
  Q_INVOKABLE void start() { _start(); }
  Q_INVOKABLE void stop() { _stop(); }
  void _start();
  void _stop(bool rebuild = true);
  // A new stream in place of a lost one, keeping the picture and the session's own state.
  void _reconnect();
  // Sends one input record while the stream is open and not view-only.
  void _send(const vq::msg::InputEvent& event);
  void _send(const vq::msg::DeskFromViewer& record);
  void _send(const vq::msg::DeskNav& record);
  void _releaseAll();
  void _act();
  bool _busy() const;
  void _onTick();
  void _tick();
  void _onShown();
  void _applyShown();
  void _autoStop(DeskPause pause);
  QCoro::Task<void> _askPassword();
  void _onSession();
  // The video area lost the keyboard focus.
  void _onFocusLost();

  // ---- the confirmation of a large file transfer (desk_files.cpp): the dialog's text while
  // it is open, and its answer
  QString bigText() const { return bigText_; }
  Q_INVOKABLE void answerBig(bool yes);
  QCoro::Task<bool> _confirmBig(QString text);

  // ---- the video area's side
  void setVideo(DeskVideo* video);
  // The picture waiting for the video area, taken once by its next paint.
  QImage _takePending();

 signals:
  void configChanged();
  void shownChanged();
  void changed();
  void bigChanged();

 protected:
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  // User activity in the running screen, seen before the window delivers it (never consumed).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Tolva& t() const;
  void redraw();
  void afterFirstFrame(std::function<void()> fn);
  void startTicker();
  void stopTicker();
  bool open(bool keepPicture);
  // Whether the closed stream in status_ is one to bring back by itself.
  bool comesBack() const;
  void watchActivity(QQuickWindow* window);

  AppWindow& win() const;
  void hold(const QString& id);
  bool unhold(const QString& id);
  void makeTouchMouse();
  void setLockReceivers(bool on);

  Tolva* t_ = nullptr;
  AppWindow* appWindow_ = nullptr;
  QStringList heldOrder_;
  QString peer_;
  bool shown_ = false;
  std::unique_ptr<RemoteViewer> viewer_;
  std::unique_ptr<TouchMouse> tm_;
  DeskSession* ds_ = nullptr;
  std::unique_ptr<DeskAuto> auto_;
  QTimer* timer_ = nullptr;
  bool ticking_ = false;
  QTimer* pull_ = nullptr;
  QPointer<QQuickWindow> activityWindow_;
  QImage image_;
  QImage pending_;
  bool decoding_ = false;
  bool viewOnly_ = false;
  Json status_ = Json::object();
  QString error_;
  bool asking_ = false;
  int remoteW_ = 0;
  int remoteH_ = 0;
  std::optional<DeskPause> paused_;
  bool autoStarted_ = false;
  bool firstFrame_ = false;
  QString lastScaleKey_;
  QPointer<DeskVideo> video_;
  struct BigWait;
  std::shared_ptr<BigWait> bigWait_;
  QString bigText_;
  // Reconnecting: the tries since the stream was last open, and when the next is due.
  int retries_ = 0;
  bool reconnecting_ = false;
  std::optional<Clock::time_point> retryAt_;
};

}  // namespace tolva::ui
