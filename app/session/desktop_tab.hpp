// The state of one desktop tab: the viewer while a stream runs, its session model, the frame pull
// on every display frame, the 500-ms status tick, the password retry, the auto-pause and the
// texts of its screens. Its input, its view of the picture and its question before a large file
// transfer are parts of their own. DesktopTab.qml is its view.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"
#include "app/session/desk_auto.hpp"
#include "app/session/desk_files.hpp"
#include "app/session/desk_input.hpp"
#include "app/session/desk_session.hpp"
#include "app/session/desk_view.hpp"

namespace tolva::ui {

class AppWindow;
class DeskVideo;
class RemoteViewer;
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

  // The window side that grabs keys and locks the pointer (tests give their own).
  void setAppWindow(AppWindow* w) { input_.setAppWindow(w); }

  // The viewer is open and the tab may send input.
  bool controlling() const { return viewer_ != nullptr && !viewOnly_; }
  // The navigation keys while controlling an Android host; its power key unless it is a car.
  bool androidKeys() const;
  bool powerKey() const;
  Q_INVOKABLE void sendNav(const QString& name);

  // ---- the parts: input (desk_input.cpp) and the picture's view (desk_view.cpp)
  DeskInput& input() { return input_; }
  DeskView& view() { return view_; }
  bool relativeOn() const { return input_.relative(); }
  Q_INVOKABLE QVariantMap viewState() { return view_.state(); }
  Q_INVOKABLE void scrollTo(double x, double y) { view_.scrollTo(QPointF(x, y)); }
  Q_INVOKABLE void resetZoom() { view_.resetZoom(); }
  Q_INVOKABLE static QVariantMap barThumb(double track, double viewport, double content,
                                          double offset) {
    return DeskView::barThumb(track, viewport, content, offset);
  }
  Q_INVOKABLE static double barTap(double at, double track, double viewport, double content,
                                   double offset) {
    return DeskView::barTap(at, track, viewport, content, offset);
  }
  Q_INVOKABLE static double barDrag(double distance, double track, double viewport, double content,
                                    double offset) {
    return DeskView::barDrag(distance, track, viewport, content, offset);
  }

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
  void _act();
  bool _busy() const;
  void _onTick();
  void _tick();
  void _onShown();
  void _applyShown();
  void _autoStop(DeskPause pause);
  QCoro::Task<void> _askPassword();
  void _onSession();

  // ---- the confirmation of a large file transfer (desk_files.cpp): the dialog's text while
  // it is open, and its answer
  QString bigText() const { return bigConfirm_.text(); }
  Q_INVOKABLE void answerBig(bool yes) { bigConfirm_.answer(yes); }

  // ---- the video area's side
  void setVideo(DeskVideo* video);
  DeskVideo* video() const;
  // The video area lost the keyboard focus.
  void focusLost();
  // The picture waiting for the video area, taken once by its next paint.
  QImage takePending();
  // Paints the video area again, and rebuilds the texts.
  void repaint();
  void redraw();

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
  void afterFirstFrame(std::function<void()> fn);
  void startTicker();
  void stopTicker();
  bool open(bool keepPicture);
  // Whether the closed stream in status_ is one to bring back by itself.
  bool comesBack() const;
  void watchActivity(QQuickWindow* window);

  Tolva* t_ = nullptr;
  QString peer_;
  bool shown_ = false;
  std::unique_ptr<RemoteViewer> viewer_;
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
  DeskView view_{*this};
  DeskInput input_{*this};
  DeskFileConfirm bigConfirm_{[this] { emit bigChanged(); }};
  // Reconnecting: the tries since the stream was last open, and when the next is due.
  int retries_ = 0;
  bool reconnecting_ = false;
  std::optional<Clock::time_point> retryAt_;
};

}  // namespace tolva::ui
