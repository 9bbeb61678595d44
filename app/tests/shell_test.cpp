// The shell's models: the session list, the window channel's interface side with its key-grab
// owners, the close prompt and quit routine, the formatters, withPassword and the separate
// window's command line.
#include <utility>

#include <QAbstractItemModelTester>
#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/core/app_context.hpp"
#include "app/core/app_window.hpp"
#include "app/core/channel.hpp"
#include "app/core/close_prompt.hpp"
#include "app/core/desk_window.hpp"
#include "app/core/format.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/sessions.hpp"
#include "app/core/tolva.hpp"
#include "app/core/tools.hpp"
#include "app/core/with_password.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::waitUntil;

// ---- sessions

QStringList peers(const Sessions& s) {
  QStringList out;
  // Ids are collected in row order, so a comparison with the result checks the order of the
  // sessions as well as which ones are open.
  for (const OpenSession& o : s.sessions()) out << o.peer;
  return out;
}

// Opening a peer that already has a session must not add a second row: the old row is selected
// again. An empty name leaves the stored name as it is, and a non-empty one replaces it.
TEST(ShellSessions, OpenAgainSelectsAndKeepsTheName) {
  Sessions s{AppContext::I().tolva(), AppContext::I().window()};
  s.open("111", "甲");
  s.open("222", "");
  EXPECT_EQ(s.selected(), 1);
  s.open("111", "");
  EXPECT_EQ(peers(s), (QStringList{"111", "222"}));
  EXPECT_EQ(s.selected(), 0);
  EXPECT_EQ(s.sessions()[0].name, "甲");
  s.open("111", "新名");
  EXPECT_EQ(s.sessions()[0].name, "新名");
  // Without a tab argument the counter stays put, so the three earlier opens of 111 leave it at 0
  // and these two bring it to 2.
  s.open("111", "", 2);
  s.open("111", "", 2);
  EXPECT_EQ(s.sessions()[0].tab, 2);
  EXPECT_EQ(s.sessions()[0].tabRequests, 2) << "the same tab again is a new request";
  // A tab given with the very first open is the session's starting tab, not a request to an open
  // session, so the counter stays 0.
  s.open("333", "", 4);
  EXPECT_EQ(s.sessions()[2].tab, 4);
  EXPECT_EQ(s.sessions()[2].tabRequests, 0);
}

// One close on the sessions a, b, c in rows 0 to 2. The select field is a row number, or -1 for
// home.
struct CloseCase {
  const char* name;
  int select;
  const char* close;
  int selectedAfter;
};

class ShellSessionsClose : public testing::TestWithParam<CloseCase> {};

// The selection has to follow the session and not the row number. With c selected in row 2,
// closing a moves c to row 1, so 1 is expected. When the selected b is closed, row 1 stays
// selected and now holds c. When the selected c is closed, there is no row 2 left and the
// selection falls back to 1.
TEST_P(ShellSessionsClose, Selection) {
  Sessions s{AppContext::I().tolva(), AppContext::I().window()};
  for (const char* p : {"a", "b", "c"}) s.open(p, "");
  s.select(GetParam().select);
  s.close(GetParam().close);
  EXPECT_EQ(s.selected(), GetParam().selectedAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellSessionsClose,
    testing::Values(CloseCase{"LeftOfSelected", 2, "a", 1}, CloseCase{"SelectedMiddle", 1, "b", 1},
                    CloseCase{"SelectedLast", 2, "c", 1}, CloseCase{"RightOfSelected", 0, "c", 0},
                    CloseCase{"Unknown", 1, "zz", 1}, CloseCase{"HomeStaysHome", -1, "b", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellSessions, LastClosedIsHomeAndBadSelectsChangeNothing) {
  Sessions s{AppContext::I().tolva(), AppContext::I().window()};
  int notified = 0;
  QObject::connect(&s, &Sessions::selectedChanged, [&] { ++notified; });
  s.open("a", "");
  s.close("a");
  EXPECT_EQ(s.selected(), -1);
  EXPECT_TRUE(s.sessions().empty());
  s.open("a", "");
  s.open("b", "");
  // The opens above moved the selection and notified, so the counter starts again here to count
  // just the selects below.
  notified = 0;
  // With two sessions open, -2 lies below home, 2 is one past the last row and 1 is already
  // selected. None of them may emit the signal or move the selection.
  for (int bad : {-2, 2, 1}) s.select(bad);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(s.selected(), 1);
  s.select(-1);
  EXPECT_EQ(s.selected(), -1);
}

// Each change is the one row it touches: an open inserts it, a new tab for an open session is a
// dataChanged of that row with the roles that changed, a close removes it; never a reset.
TEST(ShellSessions, ChangesAreRowsNotResets) {
  Sessions s{AppContext::I().tolva(), AppContext::I().window()};
  // The tester checks the model's signals and indexes on each change, and in Fatal mode a breach
  // aborts the test program. It has to be attached before the first open to see the inserts.
  QAbstractItemModelTester tester(&s, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&s, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&s, &QAbstractItemModel::rowsInserted);
  QSignalSpy removes(&s, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changes(&s, &QAbstractItemModel::dataChanged);
  QSignalSpy counts(&s, &Sessions::countChanged);
  for (const char* p : {"a", "b", "c"}) s.open(p, "");
  ASSERT_EQ(inserts.size(), 3);
  // The arguments of rowsInserted are parent, first and last, so index 1 is the row where the
  // third insert took place.
  EXPECT_EQ(inserts[2][1].toInt(), 2);
  EXPECT_EQ(counts.size(), 3);
  EXPECT_EQ(changes.size(), 0);

  s.open("b", "", 3);
  ASSERT_EQ(changes.size(), 1);
  const auto from = changes[0][0].value<QModelIndex>();
  const auto to = changes[0][1].value<QModelIndex>();
  EXPECT_EQ(from.row(), 1);
  EXPECT_EQ(to.row(), 1);
  // The role list is compared exactly. The name is empty here and stays unchanged, so NameRole
  // must not be in it.
  EXPECT_EQ(changes[0][2].value<QList<int>>(),
            (QList<int>{Sessions::TabRole, Sessions::RequestsRole}));
  EXPECT_EQ(s.data(s.index(1), Sessions::TabRole).toInt(), 3);
  EXPECT_EQ(s.data(s.index(1), Sessions::RequestsRole).toInt(), 1);

  s.open("c", "丙");
  ASSERT_EQ(changes.size(), 2);
  EXPECT_EQ(changes[1][0].value<QModelIndex>().row(), 2);
  EXPECT_EQ(changes[1][2].value<QList<int>>(), QList<int>{Sessions::NameRole});
  s.open("c", "");
  EXPECT_EQ(changes.size(), 2) << "showing it again changes no row";

  s.close("a");
  ASSERT_EQ(removes.size(), 1);
  EXPECT_EQ(removes[0][1].toInt(), 0);
  // Closing row 0 moves b up, and its data must be found under the new row number.
  EXPECT_EQ(s.data(s.index(0), Sessions::PeerRole).toString(), "b");
  EXPECT_EQ(s.roleNames().value(Sessions::PeerRole), "peer");
  EXPECT_EQ(resets.size(), 0);
}

TEST(ShellSessions, LabelFallsBackToTheGroupedId) {
  Sessions s{AppContext::I().tolva(), AppContext::I().window()};
  EXPECT_EQ(s.labelOf("123456789", ""), "123 456 789");
  EXPECT_EQ(s.labelOf("123456789", "我的"), "我的");
}

// ---- the window channel, interface side

struct FakeProgram {
  // The handler captures this, so the object must stay at one address for as long as the channel
  // can deliver calls. Each call is recorded before it is answered, so a test that has the reply
  // can already see the call.
  explicit FakeProgram(MethodChannel& ch) {
    ch.program().setHandler([this](const QString& m, const QVariant& a, ChannelEnd::Reply r) {
      calls.push_back({m, a});
      r(replies.contains(m) ? replies[m] : MethodReply::ok());
    });
  }
  std::vector<std::pair<QString, QVariant>> calls;
  // Answers by method name. A method without an entry gets a plain ok, so tests only set the
  // replies that matter to them.
  QHash<QString, MethodReply> replies;
};

class ShellWindow : public testing::Test {
 protected:
  // The interface's answer to a call of the program.
  MethodReply ask(const QString& method, const QVariant& arg = QVariant()) {
    // This goes out from the program end, so the reply comes from the interface's handlers and not
    // from FakeProgram, which answers the opposite direction.
    return run(ch.program().call(method, arg));
  }

  // Declared before the window, which holds a pointer to one end of it: members are destroyed in
  // reverse order, so the channel outlives the window.
  MethodChannel ch;
  AppWindow w{&ch.app()};
};

TEST_F(ShellWindow, KeyGrabOwnersAndKeys) {
  FakeProgram program(ch);
  w.init();
  QObject first, second;
  std::vector<std::tuple<int, int, bool>> keys;
  w.grabKeys(&first, true, [&](int s, int v, bool d) { keys.emplace_back(s, v, d); });
  // The second handler negates the first value, so each recorded tuple shows which owner received
  // the key. All expected tuples start with -0x20.
  w.grabKeys(&second, true, [&](int s, int v, bool d) { keys.emplace_back(-s, v, d); });
  // The first owner has already been replaced, so its release neither clears the second owner nor
  // sends anything. The program sees one key_grab with true for both grabs.
  w.grabKeys(&first, false);
  // grabKeys returns nothing to await, so the test waits until the call has reached the program.
  ASSERT_TRUE(waitUntil([&] { return program.calls.size() == 1; }));
  EXPECT_EQ(w.grabOwner(), &second);
  // Four messages give three key events: the number 1 counts as down, 0 and false count as up, and
  // the list without a third value is dropped.
  ask("grab_key", QVariantList{0x20, 0x44, 1});
  ask("grab_key", QVariantList{0x20, 0x44, 0});
  ask("grab_key", QVariantList{0x20, 0x44, false});
  ask("grab_key", QVariantList{0x20, 0x44});
  w.grabKeys(&second, false);
  ASSERT_TRUE(waitUntil([&] { return program.calls.size() == 2; }));
  EXPECT_EQ(program.calls[0].first, "key_grab");
  EXPECT_EQ(program.calls[0].second, QVariant(true));
  EXPECT_EQ(program.calls[1].second, QVariant(false));
  using K = std::tuple<int, int, bool>;
  EXPECT_EQ(keys,
            (std::vector<K>{K{-0x20, 0x44, true}, K{-0x20, 0x44, false}, K{-0x20, 0x44, false}}));
}

TEST_F(ShellWindow, HooksPointerAndFullScreen) {
  FakeProgram program(ch);
  w.init();
  EXPECT_EQ(ask("close_requested").value, QVariant(false)) << "no close hook yet";
  EXPECT_EQ(ask("quit_requested").value, QVariant(false));
  int closes = 0;
  w.closeHook = [&]() -> QCoro::Task<void> {
    ++closes;
    co_return;
  };
  EXPECT_TRUE(ask("close_requested").isTrue());
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(ask("no_such").value.isNull());

  std::vector<std::pair<double, double>> moves;
  ask("pointer_delta", QVariantList{1.0, 2.0});  // no handler: ignored
  w.onMotion = [&](double x, double y) { moves.emplace_back(x, y); };
  // A list with a single number is dropped and not read as a move with y = 0, so only the pair
  // below is recorded.
  ask("pointer_delta", QVariantList{3.0});
  ask("pointer_delta", QVariantList{4, 5.5});
  EXPECT_EQ(moves, (std::vector<std::pair<double, double>>{{4, 5.5}}));

  program.replies["pointer_lock"] = MethodReply::ok(true);
  EXPECT_TRUE(run(w.lockPointer(true, QPointF(10, 20))));
  EXPECT_TRUE(w.pointerLocked());
  const QVariantMap sent = program.calls.back().second.toMap();
  EXPECT_EQ(sent.value("x"), QVariant(10.0));
  // The program can end the lock on its own, and the window's state must follow although
  // lockPointer(false) was not called.
  ask("pointer_unlocked");
  EXPECT_FALSE(w.pointerLocked());
  program.replies["pointer_lock"] = MethodReply::notImplemented();
  EXPECT_FALSE(run(w.lockPointer(true))) << "no reply counts as false";
  // Without a point, x is sent as -1.
  EXPECT_EQ(program.calls.back().second.toMap().value("x"), QVariant(-1.0));
  // The program still answers notImplemented here, yet releasing the pointer counts as success.
  EXPECT_TRUE(run(w.lockPointer(false)));

  const std::size_t before = program.calls.size();
  run(w.setFull(true));
  run(w.setFull(true));
  EXPECT_EQ(program.calls.size(), before + 1) << "only a change is sent";
  ask("fullscreen_changed", false);
  EXPECT_FALSE(w.full()) << "the window left full screen by itself";
  EXPECT_EQ(program.calls.size(), before + 1) << "without a call back";

  // The tray as the program reports it: only the boolean false takes it away.
  EXPECT_TRUE(w.tray()) << "there until the program says otherwise";
  int trayChanges = 0;
  QObject::connect(&w, &AppWindow::trayChanged, [&] { ++trayChanges; });
  ask("tray_changed", false);
  EXPECT_FALSE(w.tray());
  ask("tray_changed", false);
  // The number 1 would convert to true, so this checks that the value's type is tested too. The
  // repeated false and this 1 emit nothing, which leaves two changes in total.
  ask("tray_changed", 1);
  EXPECT_FALSE(w.tray()) << "only the boolean true brings it back";
  ask("tray_changed", true);
  EXPECT_TRUE(w.tray());
  EXPECT_EQ(trayChanges, 2);
}

// ---- close prompt and quit routine

class ShellClose : public testing::Test {
 protected:
  void boot(const Json& ui) {
    // The stub's answers must be written before state.boot, which is pointed at the stub's
    // directory.
    stub.write({{"daemon", true},
                {"settings", {{"ui", ui}}},
                {"ops", {{"status", test::statusReply()}, {"settings", {{"$settings", true}}}}}});
    // One hour keeps the periodic refresh out of the test's running time, so it adds no requests
    // of its own.
    state.timing.refreshPeriod = std::chrono::hours(1);
    run(state.boot(true, stub.dir()));
    ASSERT_TRUE(state.ready());
  }
  // The callbacks read the fixture's fields when they are called, not when the prompt is built. A
  // test can therefore change choice, screen or quitAnyway between two calls on the same prompt.
  ClosePrompt prompt() {
    ClosePrompt::Parts p;
    p.window = &w;
    p.state = &state;
    p.hasScreen = [this] { return screen; };
    p.askClose = [this]() -> QCoro::Task<std::optional<CloseChoice>> {
      ++dialogs;
      co_return choice;
    };
    p.askQuitFailed = [this](QString text) -> QCoro::Task<bool> {
      failedTexts << text;
      co_return quitAnyway;
    };
    p.serviceState = [this] { return service; };
    p.stopService = [this]() -> QCoro::Task<CodeText> { co_return stopped; };
    return ClosePrompt(p);
  }
  QStringList sent() {
    QStringList out;
    for (const auto& c : program.calls) out << c.first;
    return out;
  }

  // The order matters: state boots from the stub's directory, and the window and the fake program
  // both refer to the channel, so each is declared after what it uses.
  test::Stub stub;
  Tolva state{nullptr};
  MethodChannel ch;
  AppWindow w{&ch.app()};
  FakeProgram program{ch};
  bool screen = true;
  int dialogs = 0;
  // Empty means that the user cancelled the dialog.
  std::optional<CloseChoice> choice;
  QStringList failedTexts;
  bool quitAnyway = false;
  int service = 0;
  CodeText stopped{0, {}};
};

// A stored action of tray or quit runs without a dialog. An unknown value such as odd is treated
// as no decision: the dialog opens, and since choice is empty it counts as cancelled and nothing
// is sent.
TEST_F(ShellClose, CloseActions) {
  struct Case {
    const char* action;
    const char* sent;
    int dialogs;
  };
  for (const Case& c : {Case{"tray", "hide", 0}, Case{"quit", "quit", 0}, Case{"odd", "", 1}}) {
    program.calls.clear();
    dialogs = 0;
    boot({{"close_action", c.action}});
    ClosePrompt p = prompt();
    run(p.onClose());
    EXPECT_EQ(sent().join(","), c.sent) << c.action;
    EXPECT_EQ(dialogs, c.dialogs) << c.action;
    // The flag must be down again after each outcome, also after a cancel.
    EXPECT_FALSE(p.closing());
  }
}

TEST_F(ShellClose, AskCancelThenRememberTray) {
  boot(Json::object());
  ClosePrompt p = prompt();
  run(p.onClose());
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(sent().isEmpty()) << "cancelled: nothing happens";
  // The second value asks to remember the choice, which is what causes the save checked below.
  choice = CloseChoice{"tray", true};
  run(p.onClose());
  EXPECT_EQ(dialogs, 2) << "the next close asks again";
  EXPECT_EQ(sent(), QStringList{"hide"});
  const std::vector<Json> saves = stub.requests("settings");
  ASSERT_FALSE(saves.empty());
  EXPECT_EQ(saves.back()["set"]["ui"]["close_action"], "tray");
  EXPECT_EQ(state.closeAction(), "tray");
  run(p.onClose());
  EXPECT_EQ(dialogs, 2) << "remembered: no dialog";
  screen = false;
  // The fresh boot drops the remembered action and the empty choice would cancel a dialog, so a
  // hide can only come from the path without a screen.
  choice.reset();
  boot(Json::object());
  program.calls.clear();
  run(p.onClose());
  EXPECT_EQ(sent(), QStringList{"hide"}) << "without a screen the answer is tray";
}

// The window is hidden before the service is stopped and presented again when the stop fails, so
// that the question can be seen. Declining ends the routine with the window showing, and accepting
// adds the quit call.
TEST_F(ShellClose, FailingServiceStop) {
  boot({{"close_action", "quit"}});
  service = 1;
  stopped = CodeText{-1, "停不了"};
  ClosePrompt p = prompt();
  run(p.quitAll());
  EXPECT_EQ(sent(), (QStringList{"hide", "present"}));
  EXPECT_EQ(failedTexts, QStringList{"停不了"});
  EXPECT_FALSE(p.quitting()) << "cancelled: the program keeps running";
  run(p.quitAll());
  EXPECT_EQ(failedTexts.size(), 2) << "a later tray quit asks again";
  quitAnyway = true;
  program.calls.clear();
  run(p.quitAll());
  EXPECT_EQ(sent(), (QStringList{"hide", "present", "quit"}));
  EXPECT_TRUE(p.quitting());
  // The stop result is still the failing one, so a needless attempt to stop the service would show
  // up as hide and present. A new prompt is used because the first one still reports quitting.
  service = 0;
  ClosePrompt inProcess = prompt();
  program.calls.clear();
  run(inProcess.quitAll());
  EXPECT_EQ(sent(), QStringList{"quit"}) << "a daemon in this process: straight to quit";
}

// ---- formatters

TEST(ShellFormat, Values) {
  // Counted in steps of 1024, labelled in binary units: 300,000,000 bytes are not 286.1 MB.
  const std::pair<double, const char*> sizes[] = {
      {1023, "1023 B"},           {1024, "1.0 KiB"},        {1048576, "1.0 MiB"},
      {300'000'000, "286.1 MiB"}, {1073741824, "1.00 GiB"}, {5e12, "4656.61 GiB"}};
  // The pairs test both sides of the first unit step, 1023 and 1024. GiB takes two decimals and is
  // the largest unit: 5e12 / 1073741824 gives 4656.61 and is not scaled further.
  for (const auto& [n, text] : sizes) EXPECT_EQ(fmtBytes(n), text) << n;
  EXPECT_EQ(fmtTime(0), "");
  // Half a second gives an empty text just like 0.
  EXPECT_EQ(fmtTime(0.5), "");
  // Only the length is compared, which keeps the test independent of the machine's time zone.
  EXPECT_EQ(fmtTime(86400 * 365).size(), 16);
  EXPECT_EQ(fmtDuration(59, "en"), "59 s");
  EXPECT_EQ(fmtDuration(60, "en"), "1 min");
  // 3661 is 3600 + 60 + 1, and the leftover second is not shown once there are hours.
  EXPECT_EQ(fmtDuration(3661, "en"), "1 h 1 min");
  EXPECT_EQ(fmtDuration(3661, "zh"), "1 小时 1 分");
  EXPECT_EQ(fmtDuration(59, "zh"), "59 秒");
  EXPECT_EQ(pathLabel("quic"), "quic");
  EXPECT_EQ(peerLabel("123456789", ""), "123 456 789");
  EXPECT_EQ(peerLabel("123456789", "987654321"),
            "123 456 789，" + tr("claimed_id", {{"id", "987 654 321"}}));
  // A password refusal shows its own text alone, while denied puts the translated label in front
  // of the reason.
  EXPECT_EQ(refusalText(Refused("要密码", QString("password"))), "要密码");
  EXPECT_EQ(refusalText(Refused("不让", QString("denied"))), tr("denied") + "：不让");
  EXPECT_EQ(refusalText(std::runtime_error("坏了")), "坏了");
  // A missing setting gives 3, 40 is held to 16, and 1.5 comes out as 2.
  EXPECT_EQ(Call::meshMax(Json::object()), 3);
  EXPECT_EQ(Call::meshMax({{"meet_mesh_max", 40}}), 16);
  EXPECT_EQ(Call::meshMax({{"meet_mesh_max", 1.5}}), 2);
  EXPECT_EQ(Call::relayDefault({{"meet_relay", "555"}}), "555");
}

// ---- withPassword

class ShellPassword : public testing::Test {
 protected:
  WithPasswordParts parts() {
    WithPasswordParts p;
    p.ask = [this](PasswordQuestion q) -> QCoro::Task<std::optional<QString>> {
      questions.push_back(q);
      // In this mode the dialog stays open, polling every 10 ms until approve is called, and then
      // returns the marker in place of a typed password.
      if (waitForApproval) {
        while (!approved) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        co_return approvalMarker();
      }
      // An empty queue stands for a cancelled dialog, so a test without answers tests the cancel
      // path.
      if (answers.empty()) co_return std::nullopt;
      const QString a = answers.front();
      answers.pop_front();
      co_return a;
    };
    p.approve = [this] { approved = true; };
    p.login = [this](QString, QString pw) -> QCoro::Task<Json> {
      logins << pw;
      co_return pw == "right" ? Json{{"ok", true}} : Json{{"ok", false}, {"why", "密码不对"}};
    };
    p.nameOf = [](QString) { return QString(); };
    // A short period lets the repeated tries run within a few hundredths of a second.
    p.retryEvery = std::chrono::milliseconds(20);
    return p;
  }
  // Refuses with auth until a login succeeded (or, with clickAfter, until that many tries).
  std::function<QCoro::Task<Json>()> op(const char* auth, int clickAfter = -1) {
    return [this, auth, clickAfter]() -> QCoro::Task<Json> {
      ++tries;
      // With clickAfter = 2, tries 1 and 2 are refused and try 3 succeeds without any login.
      if (logins.contains("right") || (clickAfter >= 0 && tries > clickAfter)) co_return Json();
      throw Refused("要密码", QString(auth));
    };
  }

  std::deque<QString> answers;
  std::vector<PasswordQuestion> questions;
  QStringList logins;
  int tries = 0;
  bool waitForApproval = false;
  bool approved = false;
};

// The operation is refused, "wrong" fails to log in, and the login's reason becomes the error of
// the second question. After "right" the operation runs again and its own result, a null Json, is
// returned.
TEST_F(ShellPassword, WrongThenRight) {
  answers = {"wrong", "right"};
  EXPECT_TRUE(run(withPassword("123456789", op("password"), parts())).is_null());
  EXPECT_EQ(logins, (QStringList{"wrong", "right"}));
  ASSERT_EQ(questions.size(), 2u);
  // nameOf returns an empty name, so the question shows the grouped id.
  EXPECT_EQ(questions[0].name, "123 456 789");
  EXPECT_FALSE(questions[0].error);
  EXPECT_EQ(questions[1].error, QString("密码不对"));
  EXPECT_FALSE(questions[0].orClick);
}

TEST_F(ShellPassword, CancelAndOtherRefusalsPassOn) {
  try {
    run(withPassword("1", op("password"), parts()));
    ADD_FAILURE() << "no failure";
  } catch (const Refused& r) {
    // Cancelling hands the operation's own refusal on to the caller, with its text intact.
    EXPECT_EQ(r.why, "要密码");
  }
  EXPECT_EQ(questions.size(), 1u);
  questions.clear();
  EXPECT_THROW(run(withPassword("1", op("denied"), parts())), Refused);
  EXPECT_TRUE(questions.empty()) << "a refusal without a password is not asked about";
}

// The operation is retried while the question is still open. The first two tries are refused and
// the third succeeds, approve then ends the dialog, and no login takes place because the marker is
// not a password.
TEST_F(ShellPassword, AllowClickedWhileTheDialogIsOpen) {
  waitForApproval = true;
  EXPECT_TRUE(run(withPassword("1", op("password_or_ask", 2), parts())).is_null());
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].orClick);
  EXPECT_TRUE(approved);
  EXPECT_TRUE(logins.isEmpty());
}

// ---- the separate window's command line

TEST(ShellDeskArgs, ParseAndBuild) {
  EXPECT_FALSE(DeskWindowArgs::parse({"--desk"})) << "--desk last: the main window";
  EXPECT_FALSE(DeskWindowArgs::parse({"tolva://1"}));
  const auto a = DeskWindowArgs::parse({"--desk", "123", "--display", "@1", "--title", "远程"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->peer, "123");
  EXPECT_EQ(a->display, "@1");
  EXPECT_EQ(a->dir, "");
  EXPECT_EQ(a->title, "远程");
  // A trailing --title without a value still parses and leaves the title empty, unlike --desk,
  // which needs its peer.
  const auto bare = DeskWindowArgs::parse({"--desk", "123", "--title"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->title, "");
  // An empty dir or title is left out together with its flag, so no flag is written without a
  // value.
  EXPECT_EQ((DeskWindowArgs{"1", "@2", "", ""}.toArgs()),
            (QStringList{"--desk", "1", "--display", "@2"}));
  EXPECT_EQ((DeskWindowArgs{"1", "@2", "/d", "t"}.toArgs()),
            (QStringList{"--desk", "1", "--display", "@2", "--dir", "/d", "--title", "t"}));
}

}  // namespace
}  // namespace tolva::ui
