// The platform's folder picker and save-file dialog as code reaches them: one ask at a time,
// answered by the root view's dialogs, or by a stand-in that tests and the window program's test
// hooks put in.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class FolderPicker : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static FolderPicker* create(QQmlEngine* qml, QJSEngine* js);
  ~FolderPicker() override;

  // The chosen folder as a local path, or none when the picker was cancelled or no view answers.
  // A new ask cancels the one still open.
  QCoro::Task<std::optional<QString>> pick(QString startDir);

  // The path to save a file under, the dialog opened with the suggested name; none when
  // cancelled. Shares the one open ask with pick.
  QCoro::Task<std::optional<QString>> save(QString suggestedName);

  // The files chosen in the file-open dialog as local paths, or none when cancelled or none
  // was chosen. A new ask of files cancels the one still open.
  QCoro::Task<std::optional<QStringList>> openFiles();

  // When set, it answers every ask in place of the dialog (none: cancelled).
  std::function<std::optional<QString>(const QString& startDir)> replace;
  std::function<std::optional<QString>(const QString& suggestedName)> replaceSave;
  std::function<std::optional<QStringList>()> replaceFiles;

  // The dialog's answer: a folder URL or path, or undefined for a cancel.
  Q_INVOKABLE void answer(const QVariant& folder);
  // The file-open dialog's answer: a list of file URLs, or undefined for a cancel.
  Q_INVOKABLE void answerFiles(const QVariant& files);
  // A local path as the dialog's start folder.
  Q_INVOKABLE QUrl urlOf(const QString& path) const;

 signals:
  // The root view opens the dialog in startDir.
  void asked(const QString& startDir);
  void saveAsked(const QString& suggestedName);
  void filesAsked();
  void dismissed();
  void filesDismissed();

 private:
  friend class AppContext;
  FolderPicker() = default;
  struct Waiter;
  QCoro::Task<std::optional<QString>> wait(bool save, QString arg);
  std::shared_ptr<Waiter> open_;
  struct FilesWaiter;
  std::shared_ptr<FilesWaiter> files_;
};

}  // namespace tolva::ui
