// The viewer handle: direct calls of the library's viewer exports on the interface thread, with
// buffers reused between calls and grown only when the library asks for room.
#include "app/core/viewer.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "app/core/native.hpp"

namespace tolva::ui {

// Binds the library's viewer exports into tables, opens a session through them and moves its
// pictures, input and events across the C boundary. ViewerTables decides what a session can do:
// open() needs the first table, and the other two add recording, polling and codecs. A
// RemoteViewer owns its handle and malloc'd buffers from construction until close(), after which
// its calls return empty results or do nothing. A map of open viewers lets other views find one by
// handle. It has no lock, so everything stays on the interface thread.
QImage ViewerFrame::intoImage() && {
  // The bytes move to the heap because the image only borrows them; its cleanup function deletes
  // the array when the last sharing copy goes.
  auto* bytes = new QByteArray(std::move(pixels));
  return QImage(
      reinterpret_cast<const uchar*>(bytes->constData()), width, height,
      static_cast<qsizetype>(width) * 4, QImage::Format_RGBA8888,
      [](void* p) { delete static_cast<QByteArray*>(p); }, bytes);
}

namespace {

// Writes out even when the export is absent, so callers bind into a local table and publish it
// only once the whole chain has succeeded.
template <class Fn>
bool bindOne(const ViewerTables::Lookup& lookup, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(lookup(name));
  return out != nullptr;
}

// Zero-filled, as the library may read a cell before it writes it.
template <class T>
T* allocZero(std::size_t n) {
  // Comes from calloc, so close() must release it with std::free, not delete.
  return static_cast<T*>(std::calloc(n, sizeof(T)));
}

}  // namespace

// The tables are independent: a library without tolva_viewer_poll still gets fns and perhaps fns3,
// while fns2 stays empty and hasControls() is false.
ViewerTables ViewerTables::bind(const Lookup& lookup) {
  ViewerTables t;
  ViewerFns f{};
  if (bindOne(lookup, "tolva_viewer_open2", f.open2) &&
      bindOne(lookup, "tolva_viewer_frame", f.frame) &&
      bindOne(lookup, "tolva_viewer_input", f.input) &&
      bindOne(lookup, "tolva_viewer_stats", f.stats) &&
      bindOne(lookup, "tolva_viewer_close", f.close)) {
    t.fns = f;
  }
  ViewerFns2 f2{};
  if (bindOne(lookup, "tolva_viewer_poll", f2.poll) &&
      bindOne(lookup, "tolva_viewer_record", f2.record)) {
    t.fns2 = f2;
  }
  ViewerFns3 f3{};
  if (bindOne(lookup, "tolva_viewer_open3", f3.open3) &&
      bindOne(lookup, "tolva_viewer_codecs", f3.codecs)) {
    t.fns3 = f3;
  }
  return t;
}

ViewerTables ViewerTables::bind(const Native& native) {
  return bind([&native](const char* name) { return native.symbol<void*>(name); });
}

const ViewerTables& ViewerTables::I() {
  // The catch sits inside the initializer so that it completes with empty tables; an escaping
  // exception would make the next call run it again.
  static const ViewerTables tables = [] {
    try {
      return bind(Native::I());
    } catch (const NativeError&) {
      return ViewerTables{};
    }
  }();
  return tables;
}

QSet<QString> RemoteViewer::codecs(const ViewerTables& t) {
  QSet<QString> out;
  if (!t.fns3) return out;
  // Bit 0 stands for av1 and bit 1 for jpeg, so a mask of 3 gives both and 0 gives an empty set.
  const std::int32_t mask = t.fns3->codecs();
  if (mask & 1) out.insert(QStringLiteral("av1"));
  if (mask & 2) out.insert(QStringLiteral("jpeg"));
  return out;
}

std::unique_ptr<RemoteViewer> RemoteViewer::open(const QString& dir, const QString& peer,
                                                 const Options& options, const ViewerTables& t) {
  // Needed even when open3 exists, because frames, input, statistics and closing come from this
  // table.
  if (!t.fns) throw ViewerError("这个平台还不能看远程桌面");
  std::string err(kErrBytes, '\0');
  // The UTF-8 copies have names so that the pointers passed below stay valid through the call.
  const QByteArray dirText = dir.toUtf8();
  const QByteArray peerText = peer.toUtf8();
  const QByteArray displayText = options.display.toUtf8();
  const int viewOnly = options.viewOnly ? 1 : 0;
  const int audio = options.audio ? 1 : 0;
  qint64 handle = 0;
  // Only open3 carries the codec choice; with open2 options.codec has no effect.
  if (t.fns3) {
    const QByteArray codecText = options.codec.toUtf8();
    handle = t.fns3->open3(dirText.constData(), peerText.constData(), displayText.constData(),
                           viewOnly, audio, codecText.constData(), err.data(), kErrBytes);
  } else {
    handle = t.fns->open2(dirText.constData(), peerText.constData(), displayText.constData(),
                          viewOnly, audio, err.data(), kErrBytes);
  }
  if (handle < 0) {
    // Cuts the message at its first NUL, or the exception would carry all 2048 bytes of padding.
    err.resize(std::strlen(err.c_str()));
    throw ViewerError(err);
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<RemoteViewer>(new RemoteViewer(t, handle));
}

namespace {

std::unordered_map<qint64, RemoteViewer*>& openViewers() {
  // Allocated once and never destroyed, so a viewer closed during static destruction still finds
  // the map. The pointers in it do not own their viewers.
  static auto* m = new std::unordered_map<qint64, RemoteViewer*>;
  return *m;
}

}  // namespace

RemoteViewer* RemoteViewer::byHandle(qint64 handle) {
  auto it = openViewers().find(handle);
  return it == openViewers().end() ? nullptr : it->second;
}

RemoteViewer::RemoteViewer(const ViewerTables& t, qint64 handle)
    : t_(t),
      handle_(handle),
      w_(allocZero<std::int32_t>(1)),
      h_(allocZero<std::int32_t>(1)),
      text_(allocZero<char>(kTextBytes)) {
  openViewers()[handle_] = this;
}

RemoteViewer::~RemoteViewer() { close(); }

std::optional<ViewerFrame> RemoteViewer::take() {
  if (closed_) return std::nullopt;
  qint64 r = t_.fns->frame(handle_, lastSeq_, frame_, frameCap_, w_, h_);
  // A result below -3 is the negated buffer size wanted: -8294400, for 1920 × 1080 × 4, grows the
  // buffer to 8294400 bytes and asks again. The first call has no buffer at all.
  if (r < -3) {
    std::free(frame_);
    frameCap_ = -r;
    frame_ = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(frameCap_)));
    if (frame_ == nullptr) {
      frameCap_ = 0;
      return std::nullopt;
    }
    r = t_.fns->frame(handle_, lastSeq_, frame_, frameCap_, w_, h_);
  }
  if (r <= 0) return std::nullopt;
  // Widened before multiplying, since the product of two 32-bit sizes can overflow.
  const qint64 n = qint64(*w_) * qint64(*h_) * 4;
  // A size that does not fit what the library wrote is no picture.
  if (*w_ <= 0 || *h_ <= 0 || n > frameCap_) return std::nullopt;
  // Advanced only once a picture is accepted, so a failed attempt asks again from the same
  // sequence number.
  lastSeq_ = r;
  // Copies the pixels out, because the next take() overwrites or frees frame_.
  return ViewerFrame{*w_, *h_,
                     QByteArray(reinterpret_cast<const char*>(frame_), static_cast<qsizetype>(n))};
}

void RemoteViewer::input(const Json& record) {
  if (closed_) return;
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  inputText(record.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void RemoteViewer::input(const vq::msg::InputEvent& event) {
  if (closed_) return;
  // A record that does not convert to JSON is dropped without a report.
  if (vq::Result<std::string> text = vq::rec::to_json(event)) inputText(*text);
}

void RemoteViewer::input(const vq::msg::DeskFromViewer& record) {
  if (closed_) return;
  inputText(vq::msg::desk_viewer_text(record));
}

void RemoteViewer::input(const vq::msg::DeskNav& record) {
  if (closed_) return;
  if (vq::Result<std::string> text = vq::rec::to_json(record)) inputText(*text);
}

void RemoteViewer::input(const vq::msg::ShareControl& record) {
  if (closed_) return;
  if (vq::Result<std::string> text = vq::rec::to_json(record)) inputText(*text);
}

void RemoteViewer::input(const vq::msg::CallRoom& record) {
  if (closed_) return;
  if (vq::Result<std::string> text = vq::rec::to_json(record)) inputText(*text);
}

// Does not check closed_ itself, so each caller must do so first.
void RemoteViewer::inputText(const std::string& text) {
  t_.fns->input(handle_, reinterpret_cast<const std::uint8_t*>(text.data()),
                static_cast<std::int64_t>(text.size()));
}

std::vector<Json> RemoteViewer::poll() {
  std::vector<Json> out;
  if (closed_ || !t_.fns2) return out;
  for (int i = 0; i < kMaxPoll; ++i) {
    std::int32_t r = t_.fns2->poll(handle_, events_, eventCap_);
    if (r < -1) {
      std::free(events_);
      // Computed in 64 bits, as negating the lowest 32-bit value would overflow. A result of -5000
      // gives 6024 bytes, the slack leaving room for somewhat larger records later.
      const qint64 cap = qint64(kEventSlack) - qint64(r);
      events_ = cap <= INT32_MAX ? static_cast<char*>(std::malloc(static_cast<std::size_t>(cap)))
                                 : nullptr;
      eventCap_ = events_ != nullptr ? static_cast<qint32>(cap) : 0;
      if (events_ == nullptr) break;
      r = t_.fns2->poll(handle_, events_, eventCap_);
    }
    if (r < 1) break;
    try {
      Json v = readJson(std::string_view(events_, static_cast<std::size_t>(r)));
      if (v.is_object()) out.push_back(std::move(v));
    } catch (const WireError&) {
      // Dropped; the records behind it still count.
    }
  }
  return out;
}

Json RemoteViewer::stats() {
  if (closed_) return Json::object();
  // A negative count, unreadable text and JSON that is not an object all end as the same empty
  // object.
  const std::int32_t r = t_.fns->stats(handle_, text_, kTextBytes);
  if (r < 0) return Json::object();
  try {
    Json v = readJson(std::string_view(text_, static_cast<std::size_t>(r)));
    if (v.is_object()) return v;
  } catch (const WireError&) {
  }
  return Json::object();
}

bool RemoteViewer::record(const std::optional<QString>& path) {
  if (closed_ || !t_.fns2) return false;
  if (!path) return t_.fns2->record(handle_, nullptr) == 0;
  const QByteArray text = path->toUtf8();
  return t_.fns2->record(handle_, text.constData()) == 0;
}

void RemoteViewer::close() {
  if (closed_) return;
  // Set first, so that a second close(), such as the destructor's, does nothing.
  closed_ = true;
  // Erases the entry only if it is still this viewer's, as a later viewer with the same handle
  // value would have replaced it.
  if (auto it = openViewers().find(handle_); it != openViewers().end() && it->second == this)
    openViewers().erase(it);
  t_.fns->close(handle_);
  std::free(frame_);
  std::free(w_);
  std::free(h_);
  std::free(text_);
  std::free(events_);
  frame_ = nullptr;
  frameCap_ = 0;
  w_ = h_ = nullptr;
  text_ = nullptr;
  events_ = nullptr;
  eventCap_ = 0;
}

QStringList ViewerQml::codecs() const {
  // A QSet has no fixed order, so the list is sorted to stay the same between runs.
  QStringList out = RemoteViewer::codecs().values();
  out.sort();
  return out;
}

}  // namespace tolva::ui
