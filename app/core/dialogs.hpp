// The root view's dialogs and notices as code without a view reaches them: the close and
// quit-failed dialogs, the password dialog and toast. The root view registers itself, shows
// what is asked and hands the answer back.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

// The text of the approval marker: NUL, then "clicked"; never a typed password.
QString approvalMarker();

struct CloseChoice {
  QString action;  // "tray" or "quit"
  bool remember = false;
};

struct PasswordQuestion {
  QString name;
  std::optional<QString> error;
  bool orClick = false;
};

class Dialogs : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool hasScreen READ hasScreen WRITE setHasScreen NOTIFY hasScreenChanged)

 public:
  // The application context's dialogs, for toast() and the parameterless constructors QML
  // calls; the context's members take them by reference.
  static Dialogs& I();
  static Dialogs* create(QQmlEngine* qml, QJSEngine* js);

  bool hasScreen() const { return hasScreen_; }
  void setHasScreen(bool on);

  // Each ask ends with the answer, or with none when the dialog is dismissed; one of a kind at a
  // time (a new ask dismisses the open one).
  QCoro::Task<std::optional<CloseChoice>> askClose();
  QCoro::Task<bool> askQuitFailed(QString error);
  QCoro::Task<std::optional<QString>> askPassword(PasswordQuestion question);
  // Whether to open a link (the target as shown), and whether the link's password goes with it;
  // known: a device connected to before. Asks are shown one after the other, oldest first.
  QCoro::Task<bool> askLink(QString target, bool withPassword, bool known);
  // Closes an open password dialog with the approval marker.
  void approvePassword();
  void toast(const QString& text, bool error = false);

  Q_INVOKABLE void answerClose(const QString& choice, bool remember);
  Q_INVOKABLE void answerQuitFailed(bool quit);
  Q_INVOKABLE void answerLink(bool open);
  // A text, or undefined for none.
  Q_INVOKABLE void answerPassword(const QVariant& text);
  Q_INVOKABLE QString normPassword(const QString& text) const;
  // The dialog's own check of a typed password: the problem's text, or empty.
  Q_INVOKABLE QString passwordProblem(const QString& text) const;
  Q_INVOKABLE QString pwWhy(const QString& error) const;

 signals:
  void hasScreenChanged();
  void closeAsked();
  void quitFailedAsked(const QString& error);
  void linkAsked(const QString& target, bool withPassword, bool known);
  void passwordAsked(const QString& name, const QString& error, bool orClick);
  // The open dialog of that kind is to close without an answer ("close", "quit", "password"),
  // or with the approval marker ("approved").
  void dismissed(const QString& kind);
  void toastAsked(const QString& text, bool error);

 private:
  friend class AppContext;
  Dialogs() = default;
  template <class T>
  struct Waiter;
  std::shared_ptr<Waiter<std::optional<CloseChoice>>> close_;
  std::shared_ptr<Waiter<bool>> quitFailed_;
  std::shared_ptr<Waiter<std::optional<QString>>> password_;
  struct LinkAsk {
    std::shared_ptr<Waiter<bool>> waiter;
    QString target;
    bool withPassword = false;
    bool known = false;
  };
  std::deque<LinkAsk> links_;
  bool hasScreen_ = false;
};

void toast(const QString& text, bool error = false);

}  // namespace tolva::ui
