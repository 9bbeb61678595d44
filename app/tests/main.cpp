// The model tests' program: an offscreen GUI application around GoogleTest, with a home and
// configuration folder of its own.
#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/app_context.hpp"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
  qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
  QGuiApplication app(argc, argv);
  tolva::ui::AppContext context;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
