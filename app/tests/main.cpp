// The model tests' program: an offscreen GUI application around GoogleTest, with a home and
// configuration folder of its own, and a fresh application context for every test, so that no
// test sees the binding or the state another one left.
#include <optional>

#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/app_context.hpp"
#include "app/core/pool.hpp"

namespace {

class FreshContext : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { context_.emplace(); }
  void OnTestEnd(const testing::TestInfo& info) override {
    // A request the test left running on the pool holds its context's library binding, and
    // what it answers resumes on this thread: both finish while that context is still there.
    if (!tolva::ui::blockingPool().waitForDone(20000)) {
      ADD_FAILURE() << info.name() << " left blocking calls running for 20 s";
    }
    QCoreApplication::sendPostedEvents();
    context_.reset();
    // What the test's objects left to be deleted goes before the next test starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

 private:
  std::optional<tolva::ui::AppContext> context_;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
  qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshContext);
  return RUN_ALL_TESTS();
}
