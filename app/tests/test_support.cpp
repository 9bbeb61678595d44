// The tests' event-loop helpers and the stand-in library's script and log.
#include "app/tests/test_support.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include "app/core/json_qt.hpp"

namespace tolva::ui::test {

// Lets plain synchronous tests drive coroutines and a scripted native library. The waiting loop
// turns the Qt event loop until its condition holds; running a task starts it, waits on a flag
// through that loop and rethrows what the task threw. Stub hands its script and log paths over in
// process-wide environment variables and reads the log back as JSON lines. It must therefore exist
// before the code under test runs, and only one should live at a time.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  QElapsedTimer clock;
  clock.start();
  while (!pred()) {
    if (clock.elapsed() > deadline.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents();
    QThread::msleep(1);
  }
  return true;
}

void run(QCoro::Task<void> task) {
  bool done = false;
  std::exception_ptr failure;
  auto outer = [](QCoro::Task<void> inner, bool& flag,
                  std::exception_ptr& err) -> QCoro::Task<void> {
    try {
      co_await inner;
    } catch (...) {
      err = std::current_exception();
    }
    // Set on the failing path as well, or the wait would last until the deadline.
    flag = true;
  };
  outer(std::move(task), done, failure);
  EXPECT_TRUE(waitUntil([&] { return done; })) << "the task did not end";
  if (failure) std::rethrow_exception(failure);
}

Stub::Stub(const Json& script) {
  qputenv("TOLVA_TEST_STUB_LOG", dir_.filePath("stub.log").toUtf8());
  write(script);
}

Stub::~Stub() {
  qunsetenv("TOLVA_TEST_STUB_SCRIPT");
  qunsetenv("TOLVA_TEST_STUB_LOG");
}

void Stub::write(const Json& script) {
  // A new file each time: the stub starts over when the variable names another one.
  const QString path = dir_.filePath(QStringLiteral("script-%1.json").arg(++generation_));
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray::fromStdString(script.dump()));
  file.close();
  qputenv("TOLVA_TEST_STUB_SCRIPT", path.toUtf8());
}

std::vector<Json> Stub::log(const QString& call) const {
  std::vector<Json> out;
  QFile file(dir_.filePath("stub.log"));
  if (!file.open(QIODevice::ReadOnly)) return out;
  // split() gives at least one element even for an empty file, so removing the last one is valid;
  // "a\nb" keeps only "a".
  QList<QByteArray> lines = file.readAll().split('\n');
  // The stub's threads append while this reads: a last line without its newline is still being
  // written.
  lines.removeLast();
  for (const QByteArray& raw : lines) {
    const QByteArray line = raw.trimmed();
    if (line.isEmpty()) continue;
    Json v = Json::parse(line.toStdString());
    if (call.isEmpty() || textAt(v, "call") == call) out.push_back(std::move(v));
  }
  return out;
}

std::vector<Json> Stub::requests(const QString& op) const {
  std::vector<Json> out;
  for (const Json& line : log("request")) {
    if (textAt(member(line, "req"), "op") == op) out.push_back(member(line, "req"));
  }
  return out;
}

Json statusReply(const Json& extra) {
  Json reply = {{"ok", true},
                {"server", {{"id", "123456789"}, {"connected", true}}},
                {"name", "本机"},
                {"peers", Json::array()},
                {"lan", Json::array()}};
  // A key in extra replaces the default of the same name; a new key is added.
  for (const auto& [k, v] : extra.items()) reply[k] = v;
  return reply;
}

}  // namespace tolva::ui::test
