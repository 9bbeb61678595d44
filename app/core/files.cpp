// The copy job over the C library's copies: the copy starts there, its events come back on a
// library thread and reach the job on the GUI thread, in order.
#include "app/core/files.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <QByteArray>
#include <QMetaObject>

#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/native.hpp"
#include "tolva-ffi/tolva_ffi.h"

namespace tolva::ui {

namespace {

constexpr int kErrorBytes = 1024;

// The last non-empty segment of a path split at the given separators; the whole text when none.
QString lastSegment(const QString& path, const QString& seps) {
  QString cur;
  QString last;
  for (const QChar c : path) {
    if (seps.contains(c)) {
      if (!cur.isEmpty()) last = cur;
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.isEmpty()) last = cur;
  return last;
}

// The library's copy exports; none when it cannot be loaded or lacks one, with the text why.
struct CopyApi {
  decltype(&tolva_copy_start) start = nullptr;
  decltype(&tolva_copy_cancel) cancel = nullptr;
  decltype(&tolva_copy_free) free = nullptr;
  QString why;
};

CopyApi copyApi() {
  CopyApi api;
  try {
    Native& native = Native::I();
    api.start = native.symbol<decltype(&tolva_copy_start)>("tolva_copy_start");
    api.cancel = native.symbol<decltype(&tolva_copy_cancel)>("tolva_copy_cancel");
    api.free = native.symbol<decltype(&tolva_copy_free)>("tolva_copy_free");
    if (api.start == nullptr || api.cancel == nullptr || api.free == nullptr) {
      api = CopyApi{};
      api.why = QStringLiteral("libtolva_ffi 里没有拷贝的接口（tolva_copy_start）");
    }
  } catch (const NativeError& e) {
    api.why = QString::fromStdString(e.what());
  }
  return api;
}

}  // namespace

// ---- the job

// The copy's way to its job: cleared when the job goes, so that later posts are dropped.
struct Transfer::Port {
  std::mutex mutex;
  Transfer* job = nullptr;

  void post(Json msg) {
    std::lock_guard lock(mutex);
    if (job == nullptr) return;
    QMetaObject::invokeMethod(
        job, [j = job, m = std::move(msg)] { j->_on(m); }, Qt::QueuedConnection);
  }
};

Transfer::Transfer(QString name, bool upload, QObject* parent)
    : QObject(parent), name_(std::move(name)), upload_(upload), port_(std::make_shared<Port>()) {
  port_->job = this;
}

Transfer::~Transfer() {
  // Freed, the copy stops if it runs and sends nothing more to the port.
  if (copy_) {
    if (const CopyApi api = copyApi(); api.free != nullptr) api.free(*copy_);
  }
  std::lock_guard lock(port_->mutex);
  port_->job = nullptr;
}

QString Transfer::nameOf(const QString& path) {
  const QString last = lastSegment(path, QStringLiteral("/\\"));
  return last.isEmpty() ? path : last;
}

Transfer* Transfer::download(const QString& dir, const QString& peer, const QString& remote,
                             const QString& local, QObject* parent) {
  return run(new Transfer(nameOf(remote), false, parent), dir, peer, remote, local);
}

QString Transfer::uploadName(const QString& local) {
  const QString name = lastSegment(local, QStringLiteral("/"));
  return name.isEmpty() ? local : name;
}

QString Transfer::freeName(const QString& name, const QSet<QString>& taken) {
  if (!taken.contains(name)) return name;
  qsizetype dot = name.lastIndexOf('.');
  if (dot <= 0) dot = name.size();
  const QString stem = name.left(dot);
  const QString ext = name.mid(dot);
  for (qint64 n = 1;; ++n) {
    QString candidate = stem + QStringLiteral(" (%1)").arg(n) + ext;
    if (!taken.contains(candidate)) return candidate;
  }
}

Transfer* Transfer::uploadPath(const QString& dir, const QString& peer, const QString& local,
                               const QString& remote, QObject* parent) {
  return run(new Transfer(uploadName(local), true, parent), dir, peer, remote, local);
}

Transfer* Transfer::idle(const QString& name, bool upload, QObject* parent) {
  return new Transfer(name, upload, parent);
}

void Transfer::onEvent(void* user, std::int64_t /*copy*/, const char* json, std::int64_t len) {
  const Json msg = readJson(std::string(json, static_cast<std::size_t>(len)));
  static_cast<Port*>(user)->post(msg);
}

Transfer* Transfer::run(Transfer* job, const QString& dir, const QString& peer,
                        const QString& remote, const QString& local) {
  const CopyApi api = copyApi();
  if (api.start == nullptr) {
    job->port_->post(Json{{"error", js(api.why)}});
    return job;
  }
  std::string err(kErrorBytes, '\0');
  const qint64 copy =
      api.start(dir.toUtf8().constData(), peer.toUtf8().constData(), job->upload_ ? 1 : 0,
                remote.toUtf8().constData(), local.toUtf8().constData(), TOLVA_COPY_KEEP_EXISTING,
                &Transfer::onEvent, job->port_.get(), err.data(), kErrorBytes);
  if (copy < 0) {
    job->port_->post(Json{{"error", js(QString::fromUtf8(err.c_str()))}});
    return job;
  }
  job->copy_ = copy;
  return job;
}

void Transfer::cancel() {
  cancelled_ = true;
  // Until the copy tells that its connection is open, a cancel does not stop it.
  if (handle_ && copy_ && !complete_) {
    if (const CopyApi api = copyApi(); api.cancel != nullptr) api.cancel(*copy_);
  }
  emit changed();
}

QString Transfer::cancelledText(const Json& last) {
  // A download stopped inside a large file keeps what arrived for the next one to continue:
  // said, with where it is, since the file is hidden.
  const Json& kept = member(last, "kept");
  const Json& held = member(last, "held");
  if (!kept.is_string() || !held.is_number_integer()) return QStringLiteral("取消了");
  return ui::tr("files_cancel_kept", {{"size", fmtBytes(static_cast<double>(held.get<qint64>()))},
                                      {"path", asText(kept)}});
}

void Transfer::_on(const Json& msg) {
  if (!msg.is_object() || complete_) return;
  if (const Json& h = member(msg, "h"); h.is_number_integer()) handle_ = h.get<qint64>();
  if (const Json& b = member(msg, "bytes"); b.is_number_integer()) bytes_ = b.get<qint64>();
  if (const Json& t = member(msg, "total"); t.is_number_integer()) total_ = t.get<qint64>();
  if (const Json& w = member(msg, "where"); w.is_string()) where_ = asText(w);
  if (const Json& e = member(msg, "error"); e.is_string()) {
    if (!error_) error_ = cancelled_ ? cancelledText(msg) : asText(e);
    done_ = true;
  }
  if (const Json& s = member(msg, "skipped"); s.is_array()) {
    for (const Json& t : s) {
      if (t.is_string()) skipped_ << asText(t);
    }
  }
  if (isTrue(msg, "done")) done_ = true;
  if (done_ && !finished_) finished_ = QDateTime::currentDateTime();
  const bool ending = done_ && !complete_;
  if (ending) complete_ = true;
  emit changed();
  if (ending) emit ended();
}

}  // namespace tolva::ui
