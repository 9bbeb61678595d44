// The clipboard files of the desktop session: copied files sent before a paste and put on the
// host's clipboard, the host's copied files fetched onto this computer's clipboard, and the
// manual send and get, each file one Transfer job after the other.
#include "app/session/desk_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPointer>
#include <QPromise>

#include "app/core/app_context.hpp"
#include "app/core/desk_prefs.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/files.hpp"
#include "app/core/folder_picker.hpp"
#include "app/core/format.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"
#include "app/session/desk_session.hpp"

namespace tolva::ui {

namespace {

constexpr auto kFilesUp = "↑ ";
constexpr auto kFilesDown = "↓ ";
const QString kFilesRemoteDir = QStringLiteral("~/Downloads");

qint64 filesCountAt(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_number() ? m.get<qint64>() : 0;
}

QStringList filesTextsAt(const Json& v, std::string_view key) {
  QStringList out;
  const Json& list = member(v, key);
  if (!list.is_array()) return out;
  for (const Json& p : list) {
    if (p.is_string()) out << asText(p);
  }
  return out;
}

// The host's clipboard files set to these paths.
vq::msg::DeskFromViewer clipSetRecord(const QStringList& paths) {
  nlohmann::json list = nlohmann::json::array();
  for (const QString& p : paths) list.push_back(p.toStdString());
  return vq::msg::desk_viewer::ClipFiles{std::nullopt, std::move(list)};
}

// A text of n files (with their size or folder); kept out of the coroutines, whose frames GCC 12
// cannot build from the placeholder lists.
QString filesText(const char* key, qint64 n, const QString& size = {}, const QString& dir = {}) {
  TrValues values{{QStringLiteral("n"), n}};
  if (!size.isEmpty()) values.emplace_back(QStringLiteral("size"), size);
  if (!dir.isEmpty()) values.emplace_back(QStringLiteral("dir"), dir);
  return ui::tr(QString::fromLatin1(key), values);
}

IpcReq localClipFiles() { return ipc::LocalClip{"files", {}}; }

IpcReq localClipSet(const QStringList& paths) {
  std::vector<std::string> list;
  for (const QString& p : paths) list.push_back(p.toStdString());
  return ipc::LocalClip{"set_files", std::move(list)};
}

void filesFailToast(const QString& text) {
  toast(ui::tr(QStringLiteral("desk_files")) + "：" + text, true);
}

// One file operation of the session from start to end: busy is counted up for its life, and
// however it leaves, busy goes back down, a paste's sending flag and the progress line clear.
class FilesRunning {
 public:
  FilesRunning(DeskSession* s, bool paste) : s_(s), paste_(paste) {
    ++s->busy;
    if (paste) s->sending = true;
    emit s->changed();
  }
  FilesRunning(const FilesRunning&) = delete;
  FilesRunning& operator=(const FilesRunning&) = delete;
  ~FilesRunning() {
    if (!s_) return;
    --s_->busy;
    if (paste_) s_->sending = false;
    s_->progress.clear();
    emit s_->changed();
  }

 private:
  QPointer<DeskSession> s_;
  bool paste_;
};

// Whether the job still exists once it ended.
QCoro::Task<bool> fileJobEnded(QPointer<Transfer> job) {
  if (job && !job->done()) co_await qCoro(job.data(), &Transfer::ended);
  co_return !job.isNull();
}

// Made by this program, 0700, no link, the user's: else why not, as the failure's text.
void ownClipDir(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error(
        ("建不了文件夹 " + path + "：" + QString::fromLocal8Bit(std::strerror(errno)))
            .toStdString());
  }
  struct stat st {};
  if (::lstat(p.constData(), &st) != 0) {
    throw std::runtime_error(
        ("看不了文件夹 " + path + "：" + QString::fromLocal8Bit(std::strerror(errno)))
            .toStdString());
  }
  if (S_ISLNK(st.st_mode)) {
    throw std::runtime_error((path + " 是个链接，不往里放文件").toStdString());
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error((path + " 不是文件夹").toStdString());
  if (st.st_uid != ::geteuid()) {
    throw std::runtime_error((path + " 不是本用户的，不往里放文件").toStdString());
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(p.constData(), 0700) != 0) {
    throw std::runtime_error(
        ("改不了 " + path + " 的权限：" + QString::fromLocal8Bit(std::strerror(errno)))
            .toStdString());
  }
}

}  // namespace

void DeskSession::_initFiles() {
  pasteLocalFiles = [this] { return _pasteLocalFiles(); };
  upload = [this](const QString& local, const QString& remoteDir) {
    return Transfer::uploadPath(t_.configDir(), peer_, local, remoteDir, this);
  };
  download = [this](const QString& remote, const QString& localDir) {
    return Transfer::download(t_.configDir(), peer_, remote, localDir, this);
  };
}

bool DeskSession::_same(const QStringList& a, const QStringList& b) {
  if (a.size() != b.size()) return false;
  QStringList x = a;
  QStringList y = b;
  x.sort();
  y.sort();
  return x == y;
}

QString DeskSession::_pct(qint64 done, qint64 total) {
  if (total <= 0) return {};
  const double pct =
      std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(total), 0.0, 100.0);
  return QString::number(std::lround(pct)) + "%";
}

QString DeskSession::_peerName(const QString& peer) {
  static const QByteArray kKept(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:-");
  const QByteArray bytes = peer.toUtf8();
  QString out;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (kKept.contains(c) && !(i == 0 && c == '.')) {
      out += QLatin1Char(c);
    } else {
      out += QStringLiteral("%%1")
                 .arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'))
                 .toUpper();
    }
  }
  // The encoding never ends in a bare "%", so this names no other peer.
  return out.isEmpty() ? QStringLiteral("%") : out;
}

QString DeskSession::_clipDir(const QString& temp, const QString& peer, const QDateTime& now) {
  // The temporary folder is shared on this system: the folder of fetched files is the user's.
  const QString mine = temp + "/tolva-clip-" + QString::number(::geteuid());
  const QString base = mine + "/" + _peerName(peer);
  const QString dir = base + "/" + now.toString(QStringLiteral("yyyyMMdd-HHmmss-")) +
                      QString::number(now.time().msec());
  ownClipDir(mine);
  ownClipDir(base);
  ownClipDir(dir);
  return dir;
}

void DeskSession::_follow(Transfer* job, bool up, qint64 done, qint64 total) {
  QPointer<Transfer> j(job);
  connect(job, &Transfer::changed, this, [this, j, up, done, total] {
    if (!j) return;
    progress = QString::fromUtf8(up ? kFilesUp : kFilesDown) +
               ui::tr(QStringLiteral("desk_files")) + " " + _pct(done + j->bytes(), total);
    notify();
  });
}

// ---- the paste

QCoro::Task<bool> DeskSession::_pasteLocalFiles() {
  QPointer<DeskSession> self(this);
  if (!autoSend || !hasConfig || viewer_ == nullptr) co_return true;
  if (sending) {
    toast(ui::tr(QStringLiteral("desk_files_busy")));
    co_return false;
  }
  // Named: GCC 12 mishandles temporaries in a co_await's full expression.
  auto asking = t_.req(localClipFiles());
  const Json reply = co_await std::move(asking);
  if (!self) co_return false;
  const QStringList paths = filesTextsAt(reply, "paths");
  if (!isTrue(reply, "ok") || paths.isEmpty()) co_return true;
  if (_same(paths, lastPulled)) co_return true;
  const qint64 total = filesCountAt(reply, "bytes");
  const qint64 n = filesCountAt(reply, "files");
  const QString size = fmtBytes(static_cast<double>(total));
  if (total > bigBytes) {
    if (!confirmBig) co_return false;
    auto asked = confirmBig(filesText("desk_files_big_send", n, size));
    const bool yes = co_await std::move(asked);
    if (!self || !yes) co_return false;
  }
  FilesRunning running(this, true);
  QStringList remote;
  if (lastSent && _same(lastSent->paths, paths) && lastSent->total == total) {
    remote = lastSent->remote;
  } else {
    toast(filesText("desk_files_auto_sending", n, size));
    qint64 done = 0;
    for (const QString& path : paths) {
      QPointer<Transfer> job = upload(path, kFilesRemoteDir);
      if (job == nullptr) co_return false;
      _follow(job, true, done, total);
      auto ending = fileJobEnded(job);
      const bool there = co_await std::move(ending);
      if (!self || !there) co_return false;
      job->deleteLater();
      if (job->failed()) {
        toast(job->name() + "：" + job->errorText(), true);
        co_return false;
      }
      done += job->bytes();
      remote << kFilesRemoteDir + "/" + job->name();
    }
    lastSent = Sent{paths, total, remote};
  }
  auto set = _setRemoteClip(remote);
  co_return co_await std::move(set);
}

QCoro::Task<bool> DeskSession::_setRemoteClip(QStringList paths) {
  QPointer<DeskSession> self(this);
  auto wait = std::make_shared<ClipWait>();
  clipWait = wait;
  _send(clipSetRecord(paths));
  const auto deadline = std::chrono::steady_clock::now() + clipTimeout;
  while (!wait->result && viewer_ != nullptr && std::chrono::steady_clock::now() < deadline) {
    tick();
    if (wait->result) break;
    // The answer arrives only through tick.
    co_await QCoro::sleepFor(std::chrono::milliseconds(30));
    if (!self) co_return false;
  }
  if (clipWait == wait) clipWait.reset();
  if (wait->result) co_return isTrue(*wait->result, "ok");
  toast(ui::tr(QStringLiteral("desk_files_set_timeout")), true);
  co_return false;
}

// ---- the host's records

void DeskSession::_onClipFilesRecord(const Json& r) {
  if (clipWait && !clipWait->result && (has(r, "set") || !has(r, "paths"))) {
    clipWait->result = r;
    if (isTrue(r, "ok")) return;
  }
  _onClipFiles(r);
}

void DeskSession::_onClipFiles(const Json& r) {
  if (!isTrue(r, "ok")) {
    filesFailToast(textAt(r, "why"));
    return;
  }
  if (!wantFiles || !has(r, "paths")) return;
  wantFiles = false;
  const QStringList paths = filesTextsAt(r, "paths");
  if (paths.isEmpty()) {
    toast(ui::tr(QStringLiteral("desk_files_none")));
    return;
  }
  _getFiles(paths);
}

void DeskSession::getCopiedFiles() {
  wantFiles = true;
  _send(vq::msg::DeskFromViewer(vq::msg::desk_viewer::ClipFiles{}));
}

QCoro::Task<void> DeskSession::_getFiles(QStringList paths) {
  QPointer<DeskSession> self(this);
  const QString dir = Host::downloadsDir();
  QDir().mkpath(dir);
  FilesRunning running(this, false);
  toast(filesText("desk_files_getting", paths.size()));
  int arrived = 0;
  for (const QString& path : paths) {
    QPointer<Transfer> job = download(path, dir);
    if (job == nullptr) co_return;
    auto ending = fileJobEnded(job);
    const bool there = co_await std::move(ending);
    if (!self || !there) co_return;
    job->deleteLater();
    if (job->failed()) {
      toast(job->name() + "：" + job->errorText(), true);
    } else {
      ++arrived;
    }
  }
  if (arrived > 0) toast(filesText("desk_files_got", arrived, {}, dir));
}

QCoro::Task<void> DeskSession::_pullCopied(Json r) {
  QPointer<DeskSession> self(this);
  // The host names the list "path".
  const QStringList paths = has(r, "path") ? filesTextsAt(r, "path") : filesTextsAt(r, "paths");
  if (!autoGet || paths.isEmpty()) co_return;
  const int gen = ++pullGen;
  const qint64 total = filesCountAt(r, "bytes");
  const qint64 n = filesCountAt(r, "files");
  if (total > bigBytes) {
    if (!confirmBig) co_return;
    auto asked =
        confirmBig(filesText("desk_files_big_get", n, fmtBytes(static_cast<double>(total))));
    const bool yes = co_await std::move(asked);
    if (!self || !yes) co_return;
  }
  FilesRunning running(this, false);
  QString dir;
  try {
    dir = _clipDir(QDir::tempPath(), peer_, localNow());
  } catch (const std::exception& e) {
    filesFailToast(QString::fromUtf8(e.what()));
    co_return;
  }
  QStringList local;
  qint64 done = 0;
  // The host's total is only its word: what arrives is counted, and a fetch not asked about
  // stops at the limit to ask; a yes fetches that file again, from what its part file holds.
  bool asked = total > bigBytes;
  for (qsizetype i = 0; i < paths.size(); ++i) {
    const QString& path = paths[i];
    QPointer<Transfer> job = download(path, dir);
    if (job == nullptr) co_return;
    _follow(job, false, done, total);
    auto over = std::make_shared<bool>(false);
    if (!asked) {
      connect(job, &Transfer::changed, this, [j = QPointer<Transfer>(job), done, over] {
        if (j && !*over && !j->done() && done + j->bytes() > bigBytes) {
          *over = true;
          j->cancel();
        }
      });
    }
    auto ending = fileJobEnded(job);
    const bool there = co_await std::move(ending);
    if (!self || !there) co_return;
    job->deleteLater();
    if (*over) {
      const bool whole = !job->failed();
      const qint64 counted = done + job->bytes();
      const QString where = job->where() ? *job->where() : dir + "/" + job->name();
      if (!confirmBig) co_return;
      auto asking =
          confirmBig(filesText("desk_files_big_get", n, fmtBytes(static_cast<double>(counted))));
      const bool yes = co_await std::move(asking);
      if (!self || !yes) co_return;
      asked = true;
      if (!whole) {
        --i;
        continue;
      }
      done = counted;
      local << where;
      continue;
    }
    if (job->failed()) {
      toast(job->name() + "：" + job->errorText(), true);
      co_return;
    }
    done += job->bytes();
    local << (job->where() ? *job->where() : dir + "/" + job->name());
  }
  if (gen != pullGen) co_return;
  auto setting = t_.req(localClipSet(local));
  const Json reply = co_await std::move(setting);
  if (!self) co_return;
  if (!isTrue(reply, "ok")) {
    filesFailToast(textAt(reply, "why"));
    co_return;
  }
  lastPulled = local;
  toast(filesText("desk_files_auto_got", n));
  // Older fetches of this peer are no longer on the clipboard.
  namespace fs = std::filesystem;
  const fs::path keep(QFile::encodeName(dir).toStdString());
  std::error_code ec;
  for (fs::directory_iterator it(keep.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->path() != keep && it->symlink_status(kind).type() == fs::file_type::directory) {
      std::error_code gone;
      fs::remove_all(it->path(), gone);
    }
  }
}

// ---- the manual send and the switches

QCoro::Task<void> DeskSession::_sendFiles() {
  QPointer<DeskSession> self(this);
  auto picking = AppContext::I().folderPicker().openFiles();
  const std::optional<QStringList> picked = co_await std::move(picking);
  if (!self || !picked || picked->isEmpty()) co_return;
  FilesRunning running(this, false);
  toast(filesText("desk_files_sending", picked->size()));
  QStringList remote;
  for (const QString& path : *picked) {
    QPointer<Transfer> job = upload(path, kFilesRemoteDir);
    if (job == nullptr) co_return;
    auto ending = fileJobEnded(job);
    const bool there = co_await std::move(ending);
    if (!self || !there) co_return;
    job->deleteLater();
    if (job->failed()) {
      toast(job->name() + "：" + job->errorText(), true);
      co_return;
    }
    remote << kFilesRemoteDir + "/" + job->name();
  }
  _send(clipSetRecord(remote));
  toast(filesText("desk_files_sent", remote.size()));
}

QCoro::Task<void> DeskSession::setAuto(QString which, bool on) {
  const bool send = which == QLatin1String("send");
  if (send) {
    autoSend = on;
  } else {
    autoGet = on;
    if (hostCaps().contains(QStringLiteral("clip_watch"))) {
      _send(vq::msg::DeskFromViewer(vq::msg::desk_viewer::ClipWatch{on}));
    }
  }
  notify();
  const QString key = send ? QStringLiteral("auto_send_off") : QStringLiteral("auto_get_off");
  DeskPrefs::Entries entries{{key, on ? std::nullopt : std::optional(Json(true))}};
  co_await DeskPrefs::set(t_, peer_, std::move(entries));
}

}  // namespace tolva::ui

// ---- the tab's confirmation

namespace tolva::ui {

struct DeskFileConfirm::Wait {
  Wait() { promise.start(); }
  ~Wait() { give(false); }
  void give(bool yes) {
    if (done) return;
    done = true;
    promise.addResult(yes);
    promise.finish();
  }
  QPromise<bool> promise;
  bool done = false;
};

DeskFileConfirm::DeskFileConfirm(std::function<void()> changed) : changed_(std::move(changed)) {}

DeskFileConfirm::~DeskFileConfirm() = default;

QCoro::Task<bool> DeskFileConfirm::ask(QString text) {
  if (auto old = std::exchange(wait_, std::make_shared<Wait>())) old->give(false);
  QFuture<bool> answer = wait_->promise.future();
  text_ = std::move(text);
  changed_();
  co_return co_await answer;
}

void DeskFileConfirm::answer(bool yes) {
  auto w = std::exchange(wait_, nullptr);
  text_.clear();
  changed_();
  if (w) w->give(yes);
}

}  // namespace tolva::ui
