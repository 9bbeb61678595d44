// The module's entry, which the window program calls with its view and command line: the
// choice of the main window or a separate desktop window, the hooks set up before the first
// screen, the root view and the boot of the application state.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;
class QQuickView;

namespace tolva::ui {

class AppContext;
class Tolva;

// args: the command line without the program name. Returns once start-up is done; the context
// outlives the view.
void appMain(AppContext& context, QQuickView& view, const QStringList& args);

// Start-up as the root views reach it.
class AppStart : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString notInBuild READ notInBuild CONSTANT)

 public:
  static AppStart* create(QQmlEngine* qml, QJSEngine* js);
  QString notInBuild() const;
  Q_INVOKABLE void retryBoot();

 private:
  explicit AppStart(Tolva& state) : state_(state) {}
  Tolva& state_;
};

}  // namespace tolva::ui
