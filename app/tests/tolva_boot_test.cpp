// Boot and hosting over scripted stand-in libraries: every failure with its text, the service's
// start, the default tolva.json, a daemon already answering, and restarts.
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <gtest/gtest.h>

#include "app/core/json_qt.hpp"
#include "app/core/native.hpp"
#include "app/core/tolva.hpp"
#include "app/tests/test_support.hpp"
#include "tolva/core/defaults.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;

// Boots Tolva objects against a scripted library and checks the state they reach and the calls
// they made. A test sets up its Stub first, because the script is found through the environment,
// then usually shortens the timings, runs boot to its end and reads state and log. The scripts
// steer boot between attaching to a daemon, waiting for or starting a system service, and starting
// a daemon in the process after writing its config. The restart tests go on from such a boot, and
// their outcome depends on who hosts the daemon.
void quick(Tolva& t) {
  t.timing.statusPoll = std::chrono::milliseconds(1);
  t.timing.restartPoll = std::chrono::milliseconds(1);
  t.timing.eventsRetry = std::chrono::milliseconds(20);
  // A period of an hour keeps the periodic refresh out of the tests, whose counts of status
  // requests it would otherwise upset.
  t.timing.refreshPeriod = std::chrono::hours(1);
}

// The test's context has no binding yet, and the library cannot be bound at all.
TEST(Boot, LibraryThatCannotBeBoundIsTheBootError) {
  ASSERT_FALSE(Native::loaded());
  Stub stub;
  const QByteArray good = qgetenv("TOLVA_FFI_LIB");
  qputenv("TOLVA_FFI_LIB", TOLVA_STUB_NOPOST_LIB);
  Tolva t{nullptr};
  run(t.boot(false, stub.dir()));
  // Put back at once, since the environment belongs to the whole process and later tests need the
  // library that binds.
  qputenv("TOLVA_FFI_LIB", good);
  EXPECT_FALSE(t.ready());
  ASSERT_TRUE(t.lastError());
  EXPECT_TRUE(t.lastError()->contains("undefined symbol: tolva_ipc_set_post"))
      << t.lastError()->toStdString();
}

struct FailCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  Json script;
  bool attach;
  QString error;    // "{dir}" stands for the data directory
  int statusAsked;  // status requests that reached a daemon
  bool started;     // tolva_start was called
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in FailCase's namespace;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

class BootFailures : public testing::TestWithParam<FailCase> {};

TEST_P(BootFailures, EndWithTheirText) {
  const FailCase& c = GetParam();
  Stub stub(c.script);
  // Declared after the stub so that it is destroyed first, while the script, the log's directory
  // and the environment variables still stand.
  Tolva t{nullptr};
  quick(t);
  run(t.boot(c.attach, stub.dir()));
  EXPECT_FALSE(t.ready());
  ASSERT_TRUE(t.lastError());
  EXPECT_EQ(*t.lastError(), QString(c.error).replace("{dir}", stub.dir()));
  EXPECT_EQ(static_cast<int>(stub.requests("status").size()), c.statusAsked);
  EXPECT_EQ(!stub.log("start").empty(), c.started);
  EXPECT_FALSE(t.eventsStarted());
}

const Json kNoServer = {{"ok", false}, {"why", "后台说不行"}};
// Without a reason in the reply, boot has to fall back on its own text; with kNoServer the reason
// must reach the user.
const Json kNoServerNoWhy = {{"ok", false}};
const QString kNoSvcStart =
    "在终端里 sudo systemctl start tolva（或者重装：sudo tolva service install）";

// The start code picks the path. After 0, status is asked once and a refusal is final; after 1 or
// 3 boot keeps asking, 301 times here; 2 with up false ends at the failed connection, before any
// status request. A running service that keeps refusing gets 26 requests. The limits are checked
// as counts, so the 1 ms polls shorten the wait without changing the result.
INSTANTIATE_TEST_SUITE_P(
    Boot, BootFailures,
    testing::Values(
        FailCase{"attach_no_daemon", Json::object(), true,
                 "连不上本机的 tolva（{dir}/tolva.sock）：Connection refused (os error 111)", 0,
                 false},
        FailCase{"attach_no_why",
                 {{"daemon", true}, {"ops", {{"status", kNoServerNoWhy}}}},
                 true,
                 "连不上本机后台",
                 1,
                 false},
        FailCase{"service_start_fails",
                 {{"service", 2}, {"service_ctl", {{"code", -1}, {"text", "没权限"}}}},
                 false,
                 "tolva 系统服务没在跑，也起不来：没权限",
                 0,
                 false},
        FailCase{"service_start_fails_silently",
                 {{"service", 2}, {"service_ctl", {{"code", -1}}}},
                 false,
                 "tolva 系统服务没在跑，也起不来：" + kNoSvcStart,
                 0,
                 false},
        FailCase{"service_never_answers",
                 {{"service", 1}, {"daemon", true}, {"ops", {{"status", kNoServer}}}},
                 false,
                 "连不上 tolva 系统服务：后台说不行",
                 26,
                 false},
        FailCase{"start_refused",
                 {{"start", {{"code", -1}, {"text", "这个进程里已经在跑 /x 的后台"}}}},
                 false,
                 "这个进程里已经在跑 /x 的后台",
                 0,
                 true},
        FailCase{"slow_start_with_why",
                 {{"start", {{"code", 3}}}, {"ops", {{"status", kNoServer}}}},
                 false,
                 "后台说不行",
                 301,
                 true},
        FailCase{"slow_start",
                 {{"start", {{"code", 1}}}, {"ops", {{"status", kNoServerNoWhy}}}},
                 false,
                 "后台 1 分钟还没起来：多半是这台连不上网，或者这个应用被限制了联网（看看系统设置"
                 "里它的联网权限）",
                 301,
                 true},
        FailCase{"started_not_answering",
                 {{"start", {{"code", 0}}}, {"ops", {{"status", kNoServerNoWhy}}}},
                 false,
                 "后台起来了但连不上本机命令口",
                 1,
                 true},
        FailCase{
            "other_daemon_not_answering",
            {{"start", {{"code", 2}, {"up", false}}}, {"open_error", "连本机的 tolva 3 秒没连上"}},
            false,
            "连本机的 tolva 3 秒没连上",
            0,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Boot, UnwritableConfigIsTheFileError) {
  Stub stub;
  // A plain file in the parent directory's place makes creation fail even for root, which a
  // directory without write permission would not.
  QFile blocker(stub.path("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString dir = stub.path("file") + "/data";
  Tolva t{nullptr};
  quick(t);
  run(t.boot(false, dir));
  ASSERT_TRUE(t.lastError());
  EXPECT_EQ(*t.lastError(), "建 " + dir + "：Not a directory");
  EXPECT_TRUE(stub.log("start").empty());
}

TEST(Boot, RunningServiceAnswersAtTheThirdRequest) {
  // Status replies are served in order: two refusals, then success. The count of 3 below shows
  // that boot stops asking once it is answered.
  Stub stub({{"service", 1},
             {"daemon", true},
             {"ops",
              {{"status", Json::array({kNoServer, kNoServer, statusReply()})},
               {"settings", {{"$settings", true}}}}}});
  Tolva t{nullptr};
  quick(t);
  run(t.boot(false, stub.dir()));
  EXPECT_TRUE(t.ready()) << t.lastError().value_or("").toStdString();
  EXPECT_FALSE(t.lastError());
  EXPECT_FALSE(t.inProcess());
  EXPECT_EQ(t.serviceState(), 1);
  EXPECT_EQ(t.myId(), "123456789");
  // The service's data directory is not the user's: the recent list lives in the user's own.
  const QString userDir = qEnvironmentVariable("XDG_CONFIG_HOME") + "/tolva";
  EXPECT_EQ(t.recentDir(), userDir);
  EXPECT_TRUE(QDir(userDir).exists());
  EXPECT_EQ(stub.requests("status").size(), 3u);
  EXPECT_TRUE(stub.log("start").empty());
  EXPECT_TRUE(stub.log("service_ctl").empty());
}

TEST(Boot, InstalledServiceIsStartedFirst) {
  Stub stub({{"service", 2},
             {"daemon", true},
             {"ops", {{"status", statusReply()}, {"settings", {{"$settings", true}}}}}});
  Tolva t{nullptr};
  quick(t);
  run(t.boot(false, stub.dir()));
  EXPECT_TRUE(t.ready());
  EXPECT_EQ(t.serviceState(), 1);
  ASSERT_EQ(stub.log("service_ctl").size(), 1u);
  EXPECT_EQ(stub.log("service_ctl")[0]["op"], 1);
  // Asking systemd blocks: never on the GUI thread.
  ASSERT_FALSE(stub.log("service").empty());
  // The assertion above keeps this loop from passing on an empty log.
  for (const Json& call : stub.log("service")) EXPECT_EQ(call["first"], false);
}

TEST(Boot, AnsweringDaemonIsUsedAsItIs) {
  Stub stub({{"daemon", true},
             {"ops",
              {{"status", statusReply()},
               {"settings", {{"$settings", true}}},
               {"update_check", {{"ok", true}}}}}});
  Tolva t{nullptr};
  quick(t);
  run(t.boot(false, stub.dir()));
  EXPECT_TRUE(t.ready());
  EXPECT_FALSE(t.inProcess());
  EXPECT_TRUE(stub.log("start").empty());
  EXPECT_FALSE(QFile::exists(stub.path("tolva.json")));
  EXPECT_EQ(t.recentDir(), stub.dir());
  // The update check may go out after boot has returned, so its request is awaited instead of
  // being looked up at once.
  EXPECT_TRUE(test::waitUntil([&] { return !stub.requests("update_check").empty(); }));
  EXPECT_TRUE(t.eventsStarted());
}

TEST(DefaultConfig, WrittenBeforeTheInProcessStart) {
  Stub stub({{"start", {{"code", 0}}},
             {"ops", {{"status", statusReply()}, {"settings", {{"$settings", true}}}}}});
  const QString dir = stub.path("new/data");
  Tolva t{nullptr};
  quick(t);
  run(t.boot(false, dir));
  EXPECT_TRUE(t.ready()) << t.lastError().value_or("").toStdString();
  EXPECT_TRUE(t.inProcess());
  // Compared byte for byte, so key order, the two-space indent and the final newline are all part
  // of the expected file.
  const std::string want = std::string("{\n  \"server\": \"") + kDefaultServer +
                           "\",\n  \"server_fp\": \"" + kDefaultServerFp + "\",\n  \"name\": \"" +
                           QSysInfo::machineHostName().toStdString() +
                           "\",\n  \"auth\": \"password\",\n  \"accept_click\": true,\n"
                           "  \"accept_otp\": true,\n  \"allow\": {}\n}\n";
  QFile file(dir + "/tolva.json");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll().toStdString(), want);
  const std::vector<Json> starts = stub.log("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["config"], want) << "the file was there when the daemon started";
  // Hidden entries are listed too, so a temporary file left beside the config would fail this.
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"tolva.json"});
}

TEST(DefaultConfig, ExistingFileIsLeftAsItWas) {
  Stub stub({{"start", {{"code", 0}}},
             {"ops", {{"status", statusReply()}, {"settings", {{"$settings", true}}}}}});
  // One line without a name or the other default keys, so merging in defaults or reformatting
  // would change the bytes.
  const QByteArray mine = "{\"server\":\"127.0.0.1:1\",\"server_fp\":\"ab\"}";
  QFile file(stub.path("tolva.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(mine);
  file.close();
  Tolva t{nullptr};
  quick(t);
  run(t.boot(false, stub.dir()));
  EXPECT_TRUE(t.ready());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), mine);
}

TEST(DefaultConfig, FileAppearingBeforeTheLinkWins) {
  Stub stub;
  const QString dir = stub.path("d");
  // The callback plays another program that creates the file just before the new one is linked
  // into place. Linking, unlike renaming, does not replace an existing file, so the other content
  // stays.
  writeDefaultConfig(dir, "机器", [&] {
    QFile other(dir + "/tolva.json");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    // The write is flushed when other is destroyed at the end of the lambda, before
    // writeDefaultConfig goes on.
    other.write("theirs");
  });
  QFile file(dir + "/tolva.json");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "theirs");
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"tolva.json"});
}

// A booted state over a daemon that the script answers for; service or not.
Json hosted(int service, const Json& ops) {
  Json all = {{"status", statusReply()}, {"settings", {{"$settings", true}}}};
  // An op named by the caller replaces the default reply, so a status list given here must itself
  // begin with a reply that lets boot succeed.
  for (const auto& [k, v] : ops.items()) all[k] = v;
  return {{"service", service}, {"daemon", true}, {"ops", all}};
}

TEST(Restart, ServiceWhoseDaemonNeverComesBack) {
  Stub stub(hosted(
      1, {{"restart", {{"ok", true}}}, {"status", Json::array({statusReply(), kNoServer})}}));
  Tolva t{nullptr};
  quick(t);
  run(t.boot(true, stub.dir()));
  ASSERT_TRUE(t.ready());
  const std::size_t before = stub.requests("status").size();
  EXPECT_EQ(run(t.restartDaemon()), "服务里的后台 20 秒没重新起来");
  EXPECT_EQ(stub.requests("restart").size(), 1u);
  // The last reply of a list is repeated, so kNoServer answers each of the 40 polls. At 1 ms apart
  // they end quickly; the 20 seconds in the text do not pass here.
  EXPECT_EQ(stub.requests("status").size() - before, 40u);
}

TEST(Restart, ServiceDaemonBackOrRefusing) {
  // Boot takes the first status reply. The first restart is accepted, meets two refusals and ends
  // at the fourth reply, whose name shows that the state was read afresh. The second is refused
  // with a reason, which comes back as it is; the third has none, so the raw reply becomes the
  // text.
  Stub stub(hosted(1, {{"restart", Json::array({{{"ok", true}},
                                                {{"ok", false},
                                                 {"why",
                                                  "这个后台不是系统服务，重启不了（重启 "
                                                  "tolva 后生效）"}},
                                                {{"ok", false}}})},
                       {"status", Json::array({statusReply(), kNoServer, kNoServer,
                                               statusReply({{"name", "回来了"}})})}}));
  Tolva t{nullptr};
  quick(t);
  run(t.boot(true, stub.dir()));
  EXPECT_EQ(run(t.restartDaemon()), std::nullopt);
  EXPECT_EQ(t.runningName(), "回来了");
  EXPECT_EQ(run(t.restartDaemon()), "这个后台不是系统服务，重启不了（重启 tolva 后生效）");
  EXPECT_EQ(run(t.restartDaemon()), "{\"ok\":false}");
}

TEST(Restart, DaemonOfAnotherProgramIsLeftAlone) {
  Stub stub(hosted(0, Json::object()));
  Tolva t{nullptr};
  quick(t);
  run(t.boot(true, stub.dir()));
  // With service 0 and the daemon outside this process, restarting is not this object's to do: it
  // returns a text and sends neither a restart request nor a stop.
  EXPECT_EQ(run(t.restartDaemon()), "后台不在本进程里：重启 tolva 后生效");
  EXPECT_TRUE(stub.requests("restart").empty());
  EXPECT_TRUE(stub.log("stop").empty());
}

TEST(Restart, InProcessDaemonIsStoppedAndStarted) {
  // The first reply serves boot, the second the restart: one stop, then a start whose failure text
  // becomes the result.
  Stub stub({{"start", Json::array({{{"code", 0}}, {{"code", -1}, {"text", "起不来了"}}})},
             {"ops", {{"status", statusReply()}, {"settings", {{"$settings", true}}}}}});
  Tolva t{nullptr};
  quick(t);
  run(t.boot(false, stub.dir()));
  ASSERT_TRUE(t.inProcess());
  EXPECT_EQ(run(t.restartDaemon()), "起不来了");
  EXPECT_EQ(stub.log("stop").size(), 1u);
  EXPECT_EQ(stub.log("start").size(), 2u);
}

}  // namespace
}  // namespace tolva::ui
