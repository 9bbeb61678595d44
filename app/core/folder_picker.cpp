// The folder picker's asks, awaited by the code that asks.
#include "app/core/folder_picker.hpp"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFuture>
#include <QJSEngine>
#include <QPromise>
#include <QUrl>

#include "app/core/app_context.hpp"

namespace tolva::ui {

struct FolderPicker::Waiter {
  Waiter() { promise.start(); }
  ~Waiter() { give(std::nullopt); }
  void give(std::optional<QString> value) {
    if (done) return;
    done = true;
    promise.addResult(std::move(value));
    promise.finish();
  }
  QPromise<std::optional<QString>> promise;
  bool done = false;
};

struct FolderPicker::FilesWaiter {
  FilesWaiter() { promise.start(); }
  ~FilesWaiter() { give(std::nullopt); }
  void give(std::optional<QStringList> value) {
    if (done) return;
    done = true;
    promise.addResult(std::move(value));
    promise.finish();
  }
  QPromise<std::optional<QStringList>> promise;
  bool done = false;
};

FolderPicker* FolderPicker::create(QQmlEngine*, QJSEngine* js) {
  FolderPicker* p = &AppContext::of(js).folderPicker();
  QJSEngine::setObjectOwnership(p, QJSEngine::CppOwnership);
  return p;
}

FolderPicker::~FolderPicker() = default;

QCoro::Task<std::optional<QString>> FolderPicker::pick(QString startDir) {
  if (replace) co_return replace(startDir);
  co_return co_await wait(false, startDir);
}

QCoro::Task<std::optional<QString>> FolderPicker::save(QString suggestedName) {
  if (replaceSave) co_return replaceSave(suggestedName);
  co_return co_await wait(true, suggestedName);
}

QCoro::Task<std::optional<QString>> FolderPicker::wait(bool save, QString arg) {
  if (auto old = std::exchange(open_, std::make_shared<Waiter>())) {
    old->give(std::nullopt);
    emit dismissed();
  }
  QFuture<std::optional<QString>> f = open_->promise.future();
  if (save)
    emit saveAsked(arg);
  else
    emit asked(arg);
  co_return co_await f;
}

QCoro::Task<std::optional<QStringList>> FolderPicker::openFiles() {
  if (replaceFiles) co_return replaceFiles();
  if (auto old = std::exchange(files_, std::make_shared<FilesWaiter>())) {
    old->give(std::nullopt);
    emit filesDismissed();
  }
  QFuture<std::optional<QStringList>> f = files_->promise.future();
  emit filesAsked();
  co_return co_await f;
}

void FolderPicker::answerFiles(const QVariant& files) {
  auto w = std::exchange(files_, nullptr);
  if (!w) return;
  QStringList paths;
  for (const QVariant& v : files.toList()) {
    const QUrl url = v.toUrl();
    if (url.isLocalFile()) paths << QDir::cleanPath(url.toLocalFile());
  }
  if (!paths.isEmpty()) w->give(std::move(paths));
}

void FolderPicker::answer(const QVariant& folder) {
  auto w = std::exchange(open_, nullptr);
  if (!w) return;
  if (folder.typeId() == QMetaType::QUrl) {
    const QUrl url = folder.toUrl();
    if (url.isLocalFile()) w->give(QDir::cleanPath(url.toLocalFile()));
    return;
  }
  if (folder.typeId() == QMetaType::QString && !folder.toString().isEmpty()) {
    const QUrl url(folder.toString());
    w->give(url.isLocalFile() ? QDir::cleanPath(url.toLocalFile()) : folder.toString());
  }
}

QUrl FolderPicker::urlOf(const QString& path) const { return QUrl::fromLocalFile(path); }

}  // namespace tolva::ui
