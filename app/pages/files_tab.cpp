// The files tab's listing, copies, toggles and Recent menu.
#include "app/pages/files_tab.hpp"

#include <algorithm>
#include <utility>

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/files.hpp"
#include "app/core/files_recent.hpp"
#include "app/core/folder_picker.hpp"
#include "app/core/format.hpp"
#include "app/core/host.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"
#include "app/core/with_password.hpp"

namespace tolva::ui {

namespace {

QString lower(const Json& e) { return textAt(e, "name").toLower(); }
bool isFolder(const Json& e) { return textAt(e, "kind") == "dir"; }

// An entry whose name is not UTF-8: the peer gave it with its odd bytes escaped, and its shown
// name (with U+FFFD) names nothing there.
bool notText(const Json& e) { return member(e, "escaped").is_string(); }
double numberAt(const Json& e, const char* key) {
  const Json& m = member(e, key);
  return m.is_number() ? m.get<double>() : 0;
}
double mtimeOf(const Json& e) { return numberAt(e, "mtime"); }
// Folders first, then newest first (no mtime: last).
bool newerFirst(const Json& a, const Json& b) {
  if (isFolder(a) != isFolder(b)) return isFolder(a);
  return mtimeOf(a) > mtimeOf(b);
}

}  // namespace

FilesTabState::FilesTabState(QObject* parent) : FilesTabState(Tolva::I(), parent) {}

FilesTabState::FilesTabState(Tolva& state, QObject* parent) : QObject(parent), state_(state) {
  // The order is the user's setting: another tab or window may turn it.
  connect(&state_, &Tolva::changed, this, &FilesTabState::followSort);
}

FilesTabState::~FilesTabState() {
  if (mounts_) mounts_->dispose();
  // A copy still running goes on without its page: the application state holds it until it
  // ends, as a cancel ends it too.
  for (const QPointer<Transfer>& job : jobs_) {
    if (!job || job->done() || job->parent() != this) continue;
    job->setParent(&state_);
    connect(job.data(), &Transfer::ended, job.data(), &QObject::deleteLater);
  }
}

QString FilesTabState::_join(const QString& dir, const QString& name) {
  if (dir.endsWith('/') || dir.endsWith('\\')) return dir + name;
  return dir + "/" + name;
}

QString FilesTabState::shorten(const QString& text) {
  return text.size() > 46 ? QStringLiteral("…") + text.right(45) : text;
}

QString FilesTabState::lastSegment(const QString& path) { return Transfer::nameOf(path); }

bool FilesTabState::sortTime() const {
  return textAt(member(state_.lastSettings(), "ui"), "files_sort") == "time";
}

QString FilesTabState::notListed() const {
  QStringList names;
  for (const Json& e : shown_.listing()) {
    if (notText(e)) names << textAt(e, "escaped");
  }
  QString out;
  if (!names.isEmpty()) {
    out = ui::tr("files_not_listed").replace("{names}", names.join(QStringLiteral("、")));
  }
  if (more_) {
    if (!out.isEmpty()) out += QStringLiteral("  ·  ");
    out += ui::tr("files_more");
  }
  return out;
}

QString FilesTabState::leftOutText(const Transfer& job) {
  if (job.skipped().isEmpty()) return QString();
  return ui::tr("left_out")
      .replace("{n}", QString::number(job.skipped().size()))
      .replace("{names}", job.skipped().join(QStringLiteral("；")));
}

void FilesTabState::setShowHidden(bool on) {
  if (on == showHidden_) return;
  showHidden_ = on;
  reshow();
  emit showHiddenChanged();
}

void FilesTabState::reshow() {
  byTime_ = sortTime();
  shown_.refilter(showHidden_, byTime_);
}

void FilesTabState::followSort() {
  if (sortTime() == byTime_) return;
  reshow();
  emit sortChanged();
}

int FileEntries::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant FileEntries::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const Json& e = entries_[rows_[static_cast<std::size_t>(index.row())]];
  switch (role) {
    case NameRole:
      return textAt(e, "name");
    case KindRole:
      return textAt(e, "kind");
    case SizeRole:
      return numberAt(e, "size");
    case MtimeRole:
      return numberAt(e, "mtime");
    case LinkRole:
      return isTrue(e, "link");
    default:
      return {};
  }
}

QHash<int, QByteArray> FileEntries::roleNames() const {
  return {{NameRole, "name"},
          {KindRole, "kind"},
          {SizeRole, "size"},
          {MtimeRole, "mtime"},
          {LinkRole, "link"}};
}

void FileEntries::setListing(Json entries, bool showHidden, bool byTime) {
  entries_ = entries.is_array() ? std::move(entries) : Json::array();
  refilter(showHidden, byTime);
}

void FileEntries::refilter(bool showHidden, bool byTime) {
  const int before = count();
  beginResetModel();
  rows_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Json& e = entries_[i];
    if (notText(e)) continue;
    if (showHidden || !textAt(e, "name").startsWith('.')) rows_.push_back(i);
  }
  if (byTime) {
    std::stable_sort(rows_.begin(), rows_.end(), [this](std::size_t a, std::size_t b) {
      return newerFirst(entries_[a], entries_[b]);
    });
  }
  endResetModel();
  if (count() != before) emit countChanged();
}

Json FileEntries::toJson() const {
  Json out = Json::array();
  for (std::size_t i : rows_) out.push_back(entries_[i]);
  return out;
}

FileJobs::FileJobs(const FilesTabState& tab) : tab_(tab) {
  clock_.setInterval(1000);
  connect(&clock_, &QTimer::timeout, this, &FileJobs::tickRunning);
}

int FileJobs::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant FileJobs::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const Row& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case JobRole:
      return QVariant::fromValue(static_cast<QObject*>(r.job.data()));
    case StatusRole:
      return r.status;
    default:
      return {};
  }
}

QHash<int, QByteArray> FileJobs::roleNames() const {
  return {{JobRole, "job"}, {StatusRole, "status"}};
}

void FileJobs::sync(const QList<QPointer<Transfer>>& jobs) {
  std::vector<Transfer*> want;
  for (const QPointer<Transfer>& j : jobs) {
    if (!j) continue;
    if (want.size() == FilesTabState::kPanelJobs) break;
    want.push_back(j.data());
  }
  const int before = count();
  for (int i = count() - 1; i >= 0; --i) {
    Transfer* job = rows_[static_cast<std::size_t>(i)].job.data();
    if (job != nullptr && std::find(want.begin(), want.end(), job) != want.end()) continue;
    if (job != nullptr) disconnect(job, nullptr, this, nullptr);
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // The jobs keep their order (new ones come first, closed ones go): what is left are inserts.
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i < rows_.size() && rows_[i].job == want[i]) continue;
    Transfer* job = want[i];
    const int at = static_cast<int>(i);
    beginInsertRows({}, at, at);
    rows_.insert(rows_.begin() + at, Row{job, tab_.statusOf(job)});
    endInsertRows();
    connect(job, &Transfer::changed, this, [this, job] { restate(job); });
    connect(job, &QObject::destroyed, this, &FileJobs::dropGone);
  }
  if (count() != before) emit countChanged();
  const bool running =
      std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.job && !r.job->done(); });
  if (running && !clock_.isActive()) clock_.start();
  if (!running) clock_.stop();
}

void FileJobs::dropGone() {
  for (int i = count() - 1; i >= 0; --i) {
    if (rows_[static_cast<std::size_t>(i)].job) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
    emit countChanged();
  }
}

void FileJobs::restate(const Transfer* job) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].job != job) continue;
    QString now = tab_.statusOf(rows_[i].job.data());
    if (now != rows_[i].status) {
      rows_[i].status = std::move(now);
      const int at = static_cast<int>(i);
      emit dataChanged(index(at), index(at), {StatusRole});
    }
  }
  if (job->done()) sync(tab_.jobs());
}

void FileJobs::tickRunning() {
  for (const Row& r : std::vector<Row>(rows_)) {
    if (r.job && !r.job->done()) restate(r.job.data());
  }
}

QVariantList FilesTabState::recentDirs() const {
  QVariantList out;
  for (const QString& d : FilesRecent::dirs(state_, peer_)) out << d;
  return out;
}

QVariantList FilesTabState::recentFiles() const {
  return toVariant(FilesRecent::files(state_, peer_)).toList();
}

void FilesTabState::start() {
  if (started_) return;
  started_ = true;
  if (downloadDir_.isEmpty()) downloadDir_ = Host::downloadsDir();
  if (mountable_) mounts_ = new MountCtl(peer_, this);
  path_ = startPath_;
  pathText_ = startPath_;
  emit downloadDirChanged();
  emit mountsChanged();
  emit pathChanged();
  emit pathTextChanged();
  load(startPath_, false);
}

void FilesTabState::load(const QString& path, bool record) {
  if (loading_) {
    next_ = Asked{path, record};
    return;
  }
  _load(path, record);
}

QCoro::Task<void> FilesTabState::_load(QString path, bool record) {
  QPointer<FilesTabState> self(this);
  loading_ = true;
  error_.reset();
  emit loadingChanged();
  emit errorChanged();
  if (mounts_) mounts_->refresh();
  const QString dir = state_.configDir();
  const QString peer = peer_;
  std::function<QCoro::Task<Json>()> list = [dir, peer, path]() -> QCoro::Task<Json> {
    Json r = co_await listDir(dir, peer, path);
    if (!isTrue(r, "ok")) {
      const Json& auth = member(r, "auth");
      throw Refused(textAt(r, "why"),
                    auth.is_string() ? std::optional<QString>(asText(auth)) : std::nullopt);
    }
    co_return r;
  };
  WithPasswordParts parts = withPasswordDefaults();
  parts.shown = [self] { return !self.isNull(); };
  try {
    Json r = co_await withPassword(peer, std::move(list), std::move(parts));
    if (!self) co_return;
    Json entries = member(r, "entries").is_array() ? member(r, "entries") : Json::array();
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
      if (isFolder(a) != isFolder(b)) return isFolder(a);
      return lower(a) < lower(b);
    });
    byTime_ = sortTime();
    shown_.setListing(std::move(entries), showHidden_, byTime_);
    more_ = isTrue(r, "more");
    path_ = textAt(r, "path", path);
    const Json& parent = member(r, "parent");
    parent_ = parent.is_string() ? std::optional<QString>(asText(parent)) : std::nullopt;
    pathText_ = path_;
    emit listingChanged();
    emit pathChanged();
    emit pathTextChanged();
    if (record) {
      FilesRecent::addDir(state_, peer_, path_);
      emit recentChanged();
    }
    state_.refresh();
  } catch (const std::exception& e) {
    if (!self) co_return;
    error_ = refusalText(e);
    emit errorChanged();
  }
  loading_ = false;
  emit loadingChanged();
  if (std::optional<Asked> asked = std::exchange(next_, std::nullopt)) {
    load(asked->path, asked->record);
  }
}

void FilesTabState::up() {
  if (parent_ && !loading_) load(*parent_);
}

void FilesTabState::_started(Transfer* job) {
  jobs_.prepend(QPointer<Transfer>(job));
  jobModel_.sync(jobs_);
  emit jobsChanged();
}

QCoro::Task<bool> FilesTabState::awaitEnd(QPointer<Transfer> job) {
  if (job && !job->done()) co_await qCoro(job.data(), &Transfer::ended);
  co_return !job.isNull();
}

void FilesTabState::download(const QString& name) {
  const QString dst = downloadDir_.trimmed();
  if (dst.isEmpty()) return;
  const QString src = _join(path_, name);
  // A second click while its download runs (a double-click) starts nothing.
  if (busy_.contains(src)) return;
  _downloadFrom(src, dst);
}

QCoro::Task<void> FilesTabState::_downloadFrom(QString src, QString dst) {
  QPointer<FilesTabState> self(this);
  QDir().mkpath(dst);
  QPointer<Transfer> job = Transfer::download(state_.configDir(), peer_, src, dst, this);
  busy_ << src;
  _started(job);
  const bool kept = co_await awaitEnd(job);
  if (!self) co_return;
  busy_.removeOne(src);
  emit jobsChanged();
  if (!kept) co_return;
  if (!job->failed()) {
    FilesRecent::addFile(state_, peer_, dst, job->name(), src, false);
    emit recentChanged();
    QString text = ui::tr("done") + "：" + ui::tr("saved_to") + " " + job->whereText();
    if (const QString left = leftOutText(*job); !left.isEmpty()) text += "  ·  " + left;
    toast(text);
  } else {
    toast(job->name() + "：" + job->errorText(), true);
  }
}

void FilesTabState::uploadFiles(const QStringList& paths) {
  if (!paths.isEmpty()) _uploadAll(paths, path_);
}

std::function<std::optional<QStringList>()>& FilesTabState::filesPick() {
  static std::function<std::optional<QStringList>()> replace;
  return replace;
}

void FilesTabState::pickFiles() {
  if (!filesPick()) {
    emit filesAsked();
    return;
  }
  if (std::optional<QStringList> picked = filesPick()()) uploadFiles(*picked);
}

void FilesTabState::uploadUrls(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& u : urls) {
    if (u.isLocalFile()) paths << u.toLocalFile();
  }
  uploadFiles(paths);
}

void FilesTabState::uploadFolder() { _uploadFolder(); }

QCoro::Task<void> FilesTabState::_uploadFolder() {
  QPointer<FilesTabState> self(this);
  std::optional<QString> picked = co_await AppContext::I().folderPicker().pick(QDir::homePath());
  if (!self || !picked) co_return;
  // Named: GCC 12 mishandles temporaries in a co_await's full expression.
  QStringList items{*picked};
  auto upload = _uploadAll(std::move(items), path_);
  co_await std::move(upload);
}

QCoro::Task<void> FilesTabState::_uploadAll(QStringList items, QString dest) {
  QPointer<FilesTabState> self(this);
  // An upload keeps what the peer already holds under its name, taking "name (1)" beside it as
  // a download does: the names are the tab's listing when it shows `dest`, else a fresh one.
  Json listed = dest == path_ ? shown_.listing() : Json::array();
  if (dest != path_) {
    const Json r = co_await listDir(state_.configDir(), peer_, dest);
    if (!self) co_return;
    if (isTrue(r, "ok") && member(r, "entries").is_array()) listed = member(r, "entries");
  }
  QSet<QString> taken;
  for (const Json& e : listed) {
    if (!notText(e)) taken.insert(textAt(e, "name"));
  }
  for (const QString& item : items) {
    const QString name = Transfer::uploadName(item);
    const QString free = Transfer::freeName(name, taken);
    taken.insert(free);
    const QString target = free == name ? dest : _join(dest, free);
    QPointer<Transfer> job = Transfer::uploadPath(state_.configDir(), peer_, item, target, this);
    _started(job);
    if (!co_await awaitEnd(job) || !self) co_return;
    if (job->failed()) {
      toast(job->name() + "：" + job->errorText(), true);
      break;
    }
    FilesRecent::addFile(state_, peer_, dest, job->name(), item, true);
    emit recentChanged();
  }
  if (self && path_ == dest) load(dest, false);
}

void FilesTabState::chooseDl() { _chooseDl(downloadDir_.trimmed()); }

QCoro::Task<void> FilesTabState::_chooseDl(QString from) {
  QPointer<FilesTabState> self(this);
  std::optional<QString> picked = co_await AppContext::I().folderPicker().pick(from);
  if (!self || !picked) co_return;
  downloadDir_ = *picked;
  emit downloadDirChanged();
}

void FilesTabState::recentDir(int index) {
  const QStringList d = FilesRecent::dirs(state_, peer_);
  if (index >= 0 && index < d.size()) load(d[index]);
}

void FilesTabState::again(int index) {
  const Json f = FilesRecent::files(state_, peer_);
  if (index >= 0 && static_cast<std::size_t>(index) < f.size()) _again(f[index]);
}

QCoro::Task<void> FilesTabState::_again(Json record) {
  const QString src = textAt(record, "src");
  const QString dst = textAt(record, "dst");
  if (!isTrue(record, "up")) {
    co_await _downloadFrom(src, dst);
    co_return;
  }
  if (!QFileInfo(src).exists() && !QFileInfo(src).isSymLink()) {
    toast(ui::tr("recent_missing").replace("{path}", src), true);
    co_return;
  }
  QStringList items{src};
  auto upload = _uploadAll(std::move(items), dst);
  co_await std::move(upload);
}

void FilesTabState::toggleSort() { _toggleSort(); }

QCoro::Task<void> FilesTabState::_toggleSort() {
  QPointer<FilesTabState> self(this);
  // The order is a ui edit of its own: the toggle reads the newest map, not this tab's view.
  std::function<Json(const Json&)> edit = [](const Json& old) {
    return Json(old == Json("time") ? "name" : "time");
  };
  co_await state_.updateUi(QStringLiteral("files_sort"), std::move(edit));
  if (!self) co_return;
  followSort();
  toast(ui::tr(sortTime() ? "files_sort_time" : "files_sort_name"));
}

void FilesTabState::closeJob(QObject* job) {
  auto* t = qobject_cast<Transfer*>(job);
  if (t == nullptr || !t->done()) return;
  jobs_.removeAll(QPointer<Transfer>(t));
  jobModel_.sync(jobs_);
  t->deleteLater();
  emit jobsChanged();
}

double FilesTabState::speedOf(const Transfer& job) {
  const QDateTime end = job.done() ? job.finishedAt() : QDateTime::currentDateTime();
  const qint64 ms = job.started().msecsTo(end);
  return ms <= 0 ? 0 : static_cast<double>(job.bytes()) / (static_cast<double>(ms) / 1000.0);
}

QString FilesTabState::statusOf(QObject* job) const {
  auto* t = qobject_cast<Transfer*>(job);
  if (t == nullptr) return QString();
  if (t->failed()) return t->errorText();
  QString s = fmtBytes(static_cast<double>(t->bytes()));
  if (t->total() >= 1) s += " / " + fmtBytes(static_cast<double>(t->total()));
  s += "  ·  " + fmtBytes(speedOf(*t)) + "/s";
  if (t->done()) {
    s += "  ·  " + ui::tr("done");
    if (t->where()) s += "：" + *t->where();
    if (const QString left = leftOutText(*t); !left.isEmpty()) s += "  ·  " + left;
  }
  return s;
}

}  // namespace tolva::ui
