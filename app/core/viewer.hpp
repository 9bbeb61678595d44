// One remote-desktop viewer session of libtolva_ffi: the viewer exports bound in three tables
// (an older library keeps what it has), and the native buffers they fill.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"
#include "tolva-ffi/tolva_ffi.h"
#include "vq-net/msg_call.hpp"
#include "vq-net/msg_desk.hpp"
#include "vq-net/msg_input.hpp"

namespace tolva::ui {

class Native;

// A viewer that cannot be opened: the platform has none, or the library refused the arguments.
class ViewerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ViewerFns {
  decltype(&tolva_viewer_open2) open2;
  decltype(&tolva_viewer_frame) frame;
  decltype(&tolva_viewer_input) input;
  decltype(&tolva_viewer_stats) stats;
  decltype(&tolva_viewer_close) close;
};
struct ViewerFns2 {
  decltype(&tolva_viewer_poll) poll;
  decltype(&tolva_viewer_record) record;
};
struct ViewerFns3 {
  decltype(&tolva_viewer_open3) open3;
  decltype(&tolva_viewer_codecs) codecs;
};

// Each table exists only when every one of its exports does.
struct ViewerTables {
  std::optional<ViewerFns> fns;
  std::optional<ViewerFns2> fns2;
  std::optional<ViewerFns3> fns3;

  using Lookup = std::function<void*(const char* name)>;
  static ViewerTables bind(const Lookup& lookup);
  static ViewerTables bind(const Native& native);
  // The tables of the library, bound on first use from the context's binding: the library is
  // never unloaded, so they hold for the process; a library that cannot be had leaves all three
  // absent for the rest of the process. GUI thread.
  static const ViewerTables& I();
};

struct ViewerFrame {
  int width = 0;
  int height = 0;
  QByteArray pixels;  // width × height × 4 bytes of RGBA, rows packed top to bottom

  // The pixels as an image without a copy: the image keeps them alive as long as any copy of it
  // lives.
  QImage intoImage() &&;
};

struct ViewerOptions {
  QString display;  // empty: the peer's default; "camera": its camera
  bool viewOnly = false;
  bool audio = false;
  QString codec = QStringLiteral("auto");
};

class RemoteViewer {
 public:
  using Options = ViewerOptions;

  static constexpr int kErrBytes = 2048;
  static constexpr int kTextBytes = 8192;
  static constexpr int kMaxPoll = 64;
  static constexpr int kEventSlack = 1024;

  static bool supported(const ViewerTables& t = ViewerTables::I()) { return t.fns.has_value(); }
  static bool hasControls(const ViewerTables& t = ViewerTables::I()) { return t.fns2.has_value(); }
  // "av1" and "jpeg" as the library has them (H.264 always is).
  static QSet<QString> codecs(const ViewerTables& t = ViewerTables::I());
  // Throws ViewerError. The library answers at once; the connection shows later in stats.
  static std::unique_ptr<RemoteViewer> open(const QString& dir, const QString& peer,
                                            const Options& options = {},
                                            const ViewerTables& t = ViewerTables::I());

  // The open viewer of that handle in this process, for views that show a viewer somebody else
  // owns; none once it is closed. GUI thread.
  static RemoteViewer* byHandle(qint64 handle);

  RemoteViewer(const RemoteViewer&) = delete;
  RemoteViewer& operator=(const RemoteViewer&) = delete;
  // Closes what its owner left open: the session and its buffers must not outlive the object.
  ~RemoteViewer();

  // The newest picture if newer than the last one taken.
  std::optional<ViewerFrame> take();
  void input(const Json& record);
  // The typed records of the desktop stream, as their compact JSON texts.
  void input(const vq::msg::InputEvent& event);
  void input(const vq::msg::DeskFromViewer& record);
  void input(const vq::msg::DeskNav& record);
  // The call's records: the camera share's controls and the room record to a member.
  void input(const vq::msg::ShareControl& record);
  void input(const vq::msg::CallRoom& record);
  // The records the session passed up, oldest first, at most kMaxPoll.
  std::vector<Json> poll();
  // The statistics object; empty when closed or when the library gives no text.
  Json stats();
  // Starts recording into path, or stops with none; whether the library reported success.
  bool record(const std::optional<QString>& path);
  void close();

  bool closed() const { return closed_; }
  qint64 handle() const { return handle_; }
  qint64 lastSeq() const { return lastSeq_; }
  qint64 frameCapacity() const { return frameCap_; }
  qint32 eventCapacity() const { return eventCap_; }

 private:
  RemoteViewer(const ViewerTables& t, qint64 handle);
  void inputText(const std::string& text);

  ViewerTables t_;
  qint64 handle_;
  bool closed_ = false;
  std::uint8_t* frame_ = nullptr;
  qint64 frameCap_ = 0;
  std::int32_t* w_ = nullptr;
  std::int32_t* h_ = nullptr;
  char* text_ = nullptr;
  qint64 lastSeq_ = 0;
  char* events_ = nullptr;
  qint32 eventCap_ = 0;
};

// What the process's library offers of the viewer, for the views that show viewing features only
// when it is there (call buttons, the meeting row, the toolbar's controls).
class ViewerQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Viewer)
  QML_SINGLETON
  Q_PROPERTY(bool supported READ supported CONSTANT)
  Q_PROPERTY(bool hasControls READ hasControls CONSTANT)
  Q_PROPERTY(QStringList codecs READ codecs CONSTANT)

 public:
  explicit ViewerQml(QObject* parent = nullptr) : QObject(parent) {}
  bool supported() const { return RemoteViewer::supported(); }
  bool hasControls() const { return RemoteViewer::hasControls(); }
  QStringList codecs() const;
};

}  // namespace tolva::ui
