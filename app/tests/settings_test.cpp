// The settings, diagnostics and connection-log pages' states over the stand-in library: what each
// change sends, the port and password checks, the restart after a name or port change, the
// export list, the key on the clipboard, the log tail and its export, and the log's rows.
#include "app/pages/settings.hpp"

#include <map>

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"
#include "app/pages/connlog.hpp"
#include "app/pages/diag.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;
using test::waitUntil;

struct Toast {
  QString text;
  bool error = false;
};

// A state booted over the stand-in with these settings, status and replies; toasts recorded.
class Page : public testing::Test {
 protected:
  // The connection has receiver as its context object, so it ends when the fixture goes and no
  // later toast is written into a destroyed list.
  Page() {
    Dialogs::I().setHasScreen(true);
    QObject::connect(&Dialogs::I(), &Dialogs::toastAsked, &receiver,
                     [this](const QString& text, bool error) {
                       toasts.push_back({text, error});
                     });
  }
  ~Page() override { Dialogs::I().setHasScreen(false); }

  // Boots the state from the script, and may be called again within one test. The settings and ops
  // entries are rebuilt on each call, while other script entries, such as version or service, stay
  // as the test last set them. With attach false the script reports no running daemon and a start
  // that succeeds, so the state has to start one itself.
  void boot(const Json& more = Json::object(), const Json& status = statusReply(),
            bool attach = true) {
    Json ops = {{"status", status}, {"settings", {{"$settings", true}}}};
    // Entries of more replace the defaults of the same name: a test that passes its own "settings"
    // list replaces the plain settings reply, and the first element of that list then has to
    // answer the read made during boot.
    for (const auto& [k, v] : more.items()) ops[k] = v;
    script["settings"] = settings;
    script["ops"] = ops;
    if (!attach) {
      script["start"] = {{"code", 0}};
      script["daemon"] = false;
    }
    stub.write(script);
    // One-millisecond polls keep the waits during boot and restart short, while a refresh period
    // of an hour keeps the periodic refresh out of a test's run, where it could use up a scripted
    // reply.
    t.timing.statusPoll = std::chrono::milliseconds(1);
    t.timing.restartPoll = std::chrono::milliseconds(1);
    t.timing.refreshPeriod = std::chrono::hours(1);
    run(t.boot(attach, stub.dir()));
    // A fatal assertion in a helper leaves only the helper, so a test goes on after a failed boot
    // with this failure already recorded.
    ASSERT_TRUE(t.ready()) << t.lastError().value_or("").toStdString();
  }
  // The set maps of the settings requests sent since the boot.
  std::vector<Json> sets() const {
    std::vector<Json> out;
    for (const Json& r : stub.requests("settings")) {
      // A settings request without a set map is a plain read and is left out, so back() is the
      // latest change and an empty result means that nothing was changed.
      if (r.contains("set") && !r["set"].is_null()) out.push_back(r["set"]);
    }
    return out;
  }
  // Waits for the state to leave busy (each change is asynchronous).
  void settle(SettingsState& s) {
    // This passes at once when the state is not busy, so it does not prove that a change was
    // begun; the tests check what was sent afterwards.
    EXPECT_TRUE(waitUntil([&] { return !s.busy(); }));
  }
  QString lastToast() const { return toasts.empty() ? QString() : toasts.back().text; }

  Stub stub;
  Json script = {{"daemon", true}, {"version", ""}};
  Json settings = {{"ui", Json::object()}};
  Tolva t{nullptr};
  QObject receiver;
  std::vector<Toast> toasts;
};

using SettingsPage = Page;

TEST_F(SettingsPage, FeatureSwitchSendsOnlyThatFeature) {
  settings["features"] = {{"desktop", true}, {"vpn", "yes"}};
  boot();
  SettingsState s(t, nullptr);
  const FeatureRows& features = *s.featureModel();
  auto at = [&](int row, int role) { return features.data(features.index(row), role); };
  ASSERT_EQ(features.count(), 11);
  EXPECT_EQ(at(0, FeatureRows::NameRole), "desktop");
  EXPECT_TRUE(at(0, FeatureRows::OnRole).toBool());
  EXPECT_FALSE(at(5, FeatureRows::OnRole).toBool()) << "a value that is no flag shows off";
  EXPECT_EQ(at(4, FeatureRows::LabelRole), "Terminal (shell)");
  // Busy while the change is on its way; the stand-in may answer before setFeature returns.
  std::vector<bool> busy;
  QObject::connect(&s, &SettingsState::busyChanged, [&] { busy.push_back(s.busy()); });
  s.setFeature("shell", true);
  settle(s);
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  const std::vector<Json> sent = stub.requests("settings");
  ASSERT_FALSE(sent.empty());
  // The request names just the switched feature. Sending the whole feature map instead would write
  // back the other values as this page last read them, here including the "yes" that is no flag.
  EXPECT_EQ(sent.back().dump(), R"({"op":"settings","set":{"features":{"shell":true}}})");
  EXPECT_TRUE(toasts.empty()) << "an accepted change shows no toast";
}

TEST_F(SettingsPage, PortFieldIsCheckedBeforeSending) {
  boot();
  SettingsState s(t, nullptr);
  // One value past the upper end, a sign, trailing letters, a fraction, full-width digits and a
  // hex form: the check takes plain ASCII decimal digits and nothing that a lenient number parser
  // might let through.
  const char* bad[] = {"65536", "-1", "1a", "1.5", "１２", "0x10"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    toasts.clear();
    run(s._savePort(text));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "The port must be 1-65535 (empty = pick any)");
    EXPECT_TRUE(toasts[0].error);
  }
  EXPECT_TRUE(sets().empty()) << "a bad port sends nothing";
  struct Case {
    const char* text;
    int port;
  };
  // Blank text and "0" both become port 0, the value that stands for an empty field. Surrounding
  // blanks are dropped, and 65535 is still inside the range.
  const Case good[] = {{"", 0}, {"  ", 0}, {"0", 0}, {" 65535 ", 65535}, {"31152", 31152}};
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    toasts.clear();
    run(s._savePort(c.text));
    ASSERT_FALSE(sets().empty());
    EXPECT_EQ(sets().back(), (Json{{"port", c.port}}));
    EXPECT_EQ(lastToast(), "Saved");
  }
}

TEST_F(SettingsPage, RestartAnswerRestartsTheDaemon) {
  struct Case {
    const char* name;
    Json restartReply;
    int service;
    const char* toast;
    bool error;
  };
  // A service value of 1 makes the page ask the daemon to restart; with 0 no such request goes out
  // and the toast tells the user to restart the program. A null restartReply means that no reply
  // is scripted, because none should be needed.
  const Case cases[] = {
      {"service restarts", {{"ok", true}}, 1, "Daemon restarted", false},
      {"service refuses",
       {{"ok", false}, {"why", "这个后台不是系统服务，重启不了（重启 tolva 后生效）"}},
       1,
       "这个后台不是系统服务，重启不了（重启 tolva 后生效）",
       false},
      {"daemon elsewhere", Json(), 0, "后台不在本进程里：重启 tolva 后生效", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toasts.clear();
    script["service"] = c.service;
    // The first reply answers the read during boot and the second answers the saved name; its
    // restart flag is what sets off the restart step.
    Json more = {
        {"settings", Json::array({{{"$settings", true}}, {{"ok", true}, {"restart", true}}})}};
    if (!c.restartReply.is_null()) more["restart"] = c.restartReply;
    boot(more);
    const std::size_t restarts = stub.requests("restart").size();
    SettingsState s(t, nullptr);
    run(s._saveName("  新名字 "));
    EXPECT_EQ(sets().back(), (Json{{"name", "新名字"}}));
    EXPECT_EQ(stub.requests("restart").size() - restarts, c.service == 1 ? 1u : 0u);
    ASSERT_FALSE(toasts.empty());
    EXPECT_EQ(lastToast(), c.toast);
    // Even a refused restart is shown as a plain toast and not as an error, because the name
    // itself was accepted and just takes effect later.
    EXPECT_EQ(toasts.back().error, c.error);
    EXPECT_FALSE(s.busy());
  }
}

TEST_F(SettingsPage, RefusedChangeShowsWhyAndKeepsTheMap) {
  settings["name"] = "旧名";
  boot({{"settings",
         Json::array({{{"$settings", true}}, {{"ok", false}, {"why", "口要是 0～65535 的数"}}})}});
  SettingsState s(t, nullptr);
  EXPECT_EQ(s.nameText(), "旧名");
  EXPECT_EQ(s.portText(), "") << "port 0 or missing is an empty field";
  run(s._save({{"term_keep", 5}}));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].text, "口要是 0～65535 的数");
  EXPECT_TRUE(toasts[0].error);
  // The refusal holds only ok and why. Had it been taken over as the new settings map, the name
  // would be gone here.
  EXPECT_EQ(textAt(t.lastSettings(), "name"), "旧名");
}

// What the page shows notifies by its own property: a new mesh size is that property's signal
// alone, and a refused change notifies them all, so that a moved control shows the saved value.
TEST_F(SettingsPage, EachShownValueNotifiesAlone) {
  settings["ui"] = {{"meet_mesh_max", 3}};
  boot();
  SettingsState s(t, nullptr);
  std::map<std::string, int> seen;
  const std::pair<const char*, void (SettingsState::*)()> watched[] = {
      {"meshMax", &SettingsState::meshMaxChanged},
      {"relayText", &SettingsState::relayTextChanged},
      {"acceptClick", &SettingsState::acceptClickChanged},
      {"home", &SettingsState::homeChanged},
      {"termKeep", &SettingsState::termKeepChanged}};
  for (const auto& [name, signal] : watched) {
    // The name is copied into the lambda because the loop's binding ends with its iteration, while
    // the connection lives on.
    QObject::connect(&s, signal, [&seen, n = std::string(name)] { ++seen[n]; });
  }
  // In Fatal mode the tester ends the program at the first change signal that does not fit the
  // model's rows, so both models are checked during the whole test without further assertions.
  QAbstractItemModelTester features(s.featureModel(),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester exports(s.exportModel(),
                                   QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy featureChanges(s.featureModel(), &QAbstractItemModel::dataChanged);
  QSignalSpy exportInserts(s.exportModel(), &QAbstractItemModel::rowsInserted);
  s.setUi("meet_mesh_max", 5.0);
  ASSERT_TRUE(waitUntil([&] { return s.meshMax() == 5; }));
  // Comparing the whole map checks two things at once: the mesh size notified exactly once, and
  // none of the other watched properties notified at all.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"meshMax", 1}}));
  EXPECT_EQ(featureChanges.size(), 0);
  // An added folder is a row inserted after the home folder's, the home folder's row kept.
  EXPECT_TRUE(s.addExport("/opt/x"));
  settle(s);
  ASSERT_EQ(s.exportModel()->count(), 2);
  ASSERT_EQ(exportInserts.size(), 2) << "the home folder's row, then the added one";
  // Argument 1 of rowsInserted is the first new row. Row 1 means that the added folder came in
  // behind the home folder's row, which was not removed and inserted again.
  EXPECT_EQ(exportInserts[1][1].toInt(), 1);

  seen.clear();
  // The reply is changed after the boot, so the page has loaded good settings and just the next
  // change is refused.
  script["ops"]["settings"] = Json::array({{{"ok", false}, {"why", "不行"}}});
  stub.write(script);
  run(s._save({{"term_keep", 5}}));
  EXPECT_EQ(lastToast(), "不行");
  EXPECT_EQ(
      seen,
      (std::map<std::string, int>{
          {"meshMax", 1}, {"relayText", 1}, {"acceptClick", 1}, {"home", 1}, {"termKeep", 1}}));
}

TEST_F(SettingsPage, ExportsAddRemoveAndPaths) {
  settings["home"] = "/home/u";
  boot();
  SettingsState s(t, nullptr);
  EXPECT_EQ(s.exportModel()->count(), 0);
  EXPECT_TRUE(s.addExport("/opt/proj"));
  settle(s);
  // A change sends the complete list. No exports entry is stored here, which shows as zero rows,
  // yet the list sent begins with the home folder, so adding a first folder does not take the home
  // folder out of it.
  EXPECT_EQ(sets().back().dump(),
            R"({"exports":[{"path":"~","readonly":false},{"path":"/opt/proj","readonly":false}]})");
  const std::size_t before = sets().size();
  EXPECT_FALSE(s.addExport("/opt/proj"));
  EXPECT_EQ(sets().size(), before) << "a folder already listed sends nothing";
  const ExportRows& shown = *s.exportModel();
  ASSERT_EQ(shown.count(), 2);
  EXPECT_EQ(shown.data(shown.index(0), ExportRows::ShownRole), "Home folder (/home/u)");
  // A leading ~ is shown as the home directory from the settings, so "~/src" becomes
  // "/home/u/src"; what is stored and sent keeps the ~.
  EXPECT_EQ(s.shownPath("~/src"), "/home/u/src");
  s.setExportReadonly(1, true);
  settle(s);
  EXPECT_EQ(sets().back()["exports"][1], (Json{{"path", "/opt/proj"}, {"readonly", true}}));
  // Rows move up after a removal: the first call takes out "~", which puts /opt/proj at row 0 for
  // the second. The wait between them matters, because the index refers to the list as last saved.
  s.removeExport(0);
  settle(s);
  s.removeExport(0);
  settle(s);
  // Removing the last folder sends an empty array, which is not the same as having no exports
  // entry: the missing entry made the first added folder come with the home folder.
  EXPECT_EQ(sets().back(), (Json{{"exports", Json::array()}}));

  // Accepted are the home folder, paths below it, absolute paths and drive paths with either
  // slash, with surrounding blanks ignored.
  for (const char* ok : {"~", "~/a", "/x", " /opt/proj ", "C:\\x", "c:/x"}) {
    EXPECT_TRUE(s.exportPathOk(ok)) << ok;
  }
  // A drive without a slash is relative to that drive's current directory, "~x" is not a path
  // below the home folder, and a drive name has to be a letter.
  for (const char* bad : {"", "  ", "rel/x", "C:x", "~x", "1:/x"}) {
    EXPECT_FALSE(s.exportPathOk(bad)) << bad;
  }
}

TEST_F(SettingsPage, ExportsReadSkipsWhatIsNoRecord) {
  settings["exports"] =
      Json::array({"x", {{"path", 7}, {"readonly", "yes"}}, {{"path", "/a"}, {"readonly", true}}});
  boot();
  SettingsState s(t, nullptr);
  // Of the three elements the bare string is dropped. The record with path 7 is kept with the path
  // as text, and its "yes" reads as not read-only because it is no boolean.
  ASSERT_EQ(s._exports().size(), 2u);
  EXPECT_EQ(s._exports()[0], (ExportEntry{"7", false}));
  EXPECT_EQ(s._exports()[1], (ExportEntry{"/a", true}));
}

TEST_F(SettingsPage, TermKeepChoicesTakeTheStoredValue) {
  settings["term_keep"] = 90;
  boot();
  SettingsState s(t, nullptr);
  std::vector<double> minutes;
  std::vector<QString> labels;
  for (const QVariant& c : s.termChoices()) {
    minutes.push_back(c.toMap()["minutes"].toDouble());
    labels.push_back(c.toMap()["label"].toString());
  }
  // The stored 90 is not one of the usual choices, so it is put in at its sorted place between 30
  // and 120; without it the selector could not show the current setting.
  EXPECT_EQ(minutes, (std::vector<double>{0, 5, 30, 90, 120, 480, 1440}));
  EXPECT_EQ(labels[0], "Don't keep (close on disconnect)");
  EXPECT_EQ(labels[3], "90 min");
  // Whole hours are shown as hours, so 120 becomes "2 h", while 90 above stays in minutes.
  EXPECT_EQ(labels[4], "2 h");
  EXPECT_EQ(labels[6], "24 h");
  EXPECT_EQ(SettingsState::termLabel(7.5), "7.5 min");
  s.setTermKeep(480);
  settle(s);
  EXPECT_EQ(sets().back().dump(), R"({"term_keep":480})");
}

TEST_F(SettingsPage, AcceptSwitchesFallBackToAuth) {
  struct Case {
    Json extra;
    bool click;
    bool otp;
  };
  // Without accept flags auth decides: "ask" turns on the click and "password" the one-time
  // password. A flag that is present wins over auth, so accept_password false switches the
  // password way off in the third case, and the last case reverses what "ask" would give.
  const Case cases[] = {
      {{{"auth", "ask"}}, true, false},
      {{{"auth", "password"}}, false, true},
      {{{"auth", "password"}, {"accept_password", false}}, false, false},
      {{{"auth", "ask"}, {"accept_click", false}, {"accept_otp", true}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // The map is started afresh for each case, since a flag left from the case before would hide
    // the fallback.
    settings = {{"ui", Json::object()}};
    for (const auto& [k, v] : c.extra.items()) settings[k] = v;
    boot();
    SettingsState s(t, nullptr);
    EXPECT_EQ(s.acceptClick(), c.click);
    EXPECT_EQ(s.acceptOtp(), c.otp);
  }
}

TEST_F(SettingsPage, VersionLine) {
  struct Case {
    const char* lib;
    Json status;
    const char* line;
  };
  // The daemon's version is added when it differs from the library's or when the daemon reports a
  // source revision. A suffix such as "-7" does not count as a difference. With no library version
  // the daemon's stands alone, and with no daemon version the library's does.
  const Case cases[] = {
      {"1.2.0", {{"app_version", "1.2.0"}}, "1.2.0"},
      {"1.2.0", {{"app_version", "1.2.0"}, {"src_rev", "ab12"}}, "1.2.0 · daemon 1.2.0（ab12）"},
      {"", {{"app_version", "1.1"}, {"src_rev", "c3"}}, "1.1（c3）"},
      {"1.2.0-7", {{"app_version", "1.2.0"}}, "1.2.0-7"},
      {"1.3", {{"app_version", "1.2"}}, "1.3 · daemon 1.2"},
      {"1.3", Json::object(), "1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    script["version"] = c.lib;
    boot(Json::object(), statusReply(c.status));
    SettingsState s(t, nullptr);
    EXPECT_EQ(s._versionText(), c.line);
  }
}

TEST_F(SettingsPage, MeetingRowsAndUiKeys) {
  settings["ui"] = {{"meet_mesh_max", 9}, {"lang", "en"}};
  boot();
  SettingsState s(t, nullptr);
  EXPECT_TRUE(s.meetingRows()) << "the stand-in has the viewer's exports";
  // The check is a replaceable function, so the test can act as a library without the viewer's
  // exports; meetingRows asks it again on each call.
  s.viewerSupported = [] { return false; };
  EXPECT_FALSE(s.meetingRows());
  // The stored 9 is above the limit and is shown as 6.
  EXPECT_EQ(s.meshMax(), 6);
  EXPECT_EQ(s.relayText(), "None (always direct)");
  // Blanks and tabs inside the number are removed before it is saved; the text shown afterwards is
  // grouped in threes again.
  s.saveRelay(" 123 456\t789 ");
  ASSERT_TRUE(waitUntil([&] { return s.relay() == "123456789"; }));
  EXPECT_EQ(s.relayText(), "123 456 789");
  s.setUi("meet_mesh_max", 4.0);
  ASSERT_TRUE(waitUntil([&] { return s.meshMax() == 4; }));
  // The value is compared as text, because a numeric comparison would also accept 4.0, the form in
  // which setUi received it.
  EXPECT_EQ(sets().back()["ui"]["meet_mesh_max"].dump(), "4");

  std::vector<bool> written;
  // Replacing the writer keeps the test from touching the real autostart entry of the user who
  // runs it.
  s.writeAutostart = [&](bool on) { written.push_back(on); };
  run(s._setAutostart(true));
  EXPECT_EQ(written, std::vector<bool>{true});
  EXPECT_TRUE(s.autostart());
  // The entry is written before the setting is sent. When the writer throws, its text becomes the
  // toast and the stored value stays on, so the setting and the entry keep agreeing.
  s.writeAutostart = [](bool) { throw std::runtime_error("写 /x：Permission denied"); };
  const std::size_t before = sets().size();
  run(s._setAutostart(false));
  EXPECT_EQ(sets().size(), before) << "an entry that cannot be written stores nothing";
  EXPECT_EQ(lastToast(), "写 /x：Permission denied");
  EXPECT_TRUE(s.autostart());
}

TEST_F(SettingsPage, AssistantSaveStripsAndKeepsTheToken) {
  settings["assistant"] = {{"via", "555000111"}, {"has_token", false}};
  boot();
  SettingsState s(t, nullptr);
  EXPECT_EQ(s.assistantTitle(), "Gateway node 555 000 111");
  EXPECT_FALSE(s.assistantHasToken());
  s.saveAssistant(" 555 000 222 ", "  tok ");
  settle(s);
  // Blanks go from both ends and from inside the node number, and the token is trimmed at its
  // ends. Port 20100 is filled in although neither the stored map nor the call gives one.
  EXPECT_EQ(sets().back().dump(),
            R"({"assistant":{"port":20100,"token":"tok","via":"555000222"}})");
}

using SettingsSecret = Page;

TEST_F(SettingsSecret, NewPasswordChecksInOrder) {
  boot();
  SettingsState s(t, nullptr);
  struct Case {
    const char* first;
    const char* second;
    const char* error;
    const char* password;
  };
  const QString notAscii = tr("pw_not_ascii");
  // Several rows break more than one rule to fix the order of the checks: the first has a short
  // and different second entry as well, yet the complaint is about the characters. "abc" twice
  // matches but has three characters. Full-width letters, digits and the wide space are folded to
  // ASCII before any check, so "ａｂｃ１" equals "abc1".
  const Case cases[] = {
      {"中文ab", "x", "pw_not_ascii", nullptr},
      {"abcd", "ab中", "pw_not_ascii", nullptr},
      {"abc", "abc", "At least 4 characters", nullptr},
      {"abcd", "abce", "The two entries differ", nullptr},
      {"ａｂｃ１", "abc1", nullptr, "abc1"},
      {"a b　c", "a b c", nullptr, "a b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const QVariantMap r =
        s.checkNewPassword(QString::fromUtf8(c.first), QString::fromUtf8(c.second));
    if (c.error) {
      // The table holds plain C strings, so the key "pw_not_ascii" serves as a mark that is
      // swapped here for the translated text.
      EXPECT_EQ(r["error"].toString(), std::string(c.error) == "pw_not_ascii" ? notAscii : c.error);
      EXPECT_FALSE(r.contains("password"));
    } else {
      EXPECT_EQ(r["password"].toString(), QString::fromUtf8(c.password));
    }
  }
  s.setPassword(s.checkNewPassword("ＡＢｃｄ", "ABcd")["password"].toString());
  settle(s);
  EXPECT_EQ(sets().back().dump(), R"({"password":"ABcd"})") << "full-width letters go out in ASCII";
}

TEST_F(SettingsSecret, SelectorAndSwitchingOff) {
  struct Case {
    Json extra;
    bool password;
    bool key;
  };
  // Without the password_set and key_set flags the older-style secret entry tells what is on, but
  // a key_set of false overrules it. With neither, both are off, and with both flags set the
  // password and the key are on together.
  const Case shown[] = {
      {{{"secret", "key"}}, false, true},
      {{{"secret", "key"}, {"key_set", false}}, false, false},
      {Json::object(), false, false},
      {{{"password_set", true}, {"key_set", true}}, true, true},
  };
  for (const Case& c : shown) {
    SCOPED_TRACE(c.extra.dump());
    settings = {{"ui", Json::object()}};
    for (const auto& [k, v] : c.extra.items()) settings[k] = v;
    boot();
    SettingsState s(t, nullptr);
    EXPECT_EQ(s.passwordOn(), c.password);
    EXPECT_EQ(s.keyOn(), c.key);
  }
  settings = {{"ui", Json::object()}, {"password_set", true}};
  boot();
  SettingsState s(t, nullptr);
  // toggleOf compares the wanted pair with the current one, here password on and key off, and
  // names the one that differs. Turning both off therefore means password off, both on means key
  // on, and the unchanged pair gives an empty map.
  EXPECT_EQ(s.toggleOf(false, false), (QVariantMap{{"kind", "password"}, {"on", false}}));
  EXPECT_EQ(s.toggleOf(true, true), (QVariantMap{{"kind", "key"}, {"on", true}}));
  EXPECT_TRUE(s.toggleOf(true, false).isEmpty());
  s.setPassword("");
  settle(s);
  // Switching the password off is sent as an empty password and not as a removed entry.
  EXPECT_EQ(sets().back().dump(), R"({"password":""})");
  s.importKey("   ");
  s.importKey(" tolva-ed25519-private AAAA \n");
  settle(s);
  // The blanks and the newline that often come along with pasted text are stripped before the key
  // is sent.
  EXPECT_EQ(sets().back().dump(), R"({"key":{"import":"tolva-ed25519-private AAAA"}})");
}

TEST_F(SettingsSecret, CopyKeyAndImportPrefill) {
  boot({{"settings", Json::array({{{"$settings", true}},
                                  {{"ok", true}, {"key_private", "tolva-ed25519-private Zm9v"}},
                                  {{"ok", true}, {"key_private", nullptr}},
                                  {{"ok", false}, {"why", "后台还没起来"}}})}});
  SettingsState s(t, nullptr);
  // The scripted list has one reply for the boot and one for each of the three copies: a key, a
  // null key and a refusal. Another settings request in between would shift them.
  run(s._copyKey());
  EXPECT_EQ(sets().back().dump(), R"({"key":"export"})");
  EXPECT_FALSE(s.busy()) << "copying sets no busy";
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->text(), "tolva-ed25519-private Zm9v");
  // Clipboard managers that know this KDE hint leave the text out of their history, so the key is
  // offered as mime data with the hint and not as bare text.
  EXPECT_EQ(data->data("x-kde-passwordManagerHint"), "secret");
  EXPECT_FALSE(toasts.back().error);
  EXPECT_TRUE(lastToast().startsWith("Key copied")) << lastToast().toStdString();
  EXPECT_EQ(s.importPrefill(), "tolva-ed25519-private Zm9v");
  // The reply that carries the key is used for the clipboard alone; merging it into the settings
  // would keep the private key in memory for as long as they live.
  EXPECT_FALSE(t.lastSettings().contains("key_private")) << "the key kept in the app's settings";

  run(s._copyKey());
  EXPECT_EQ(lastToast(), "This device has no key");
  EXPECT_TRUE(toasts.back().error);
  run(s._copyKey());
  EXPECT_EQ(lastToast(), "后台还没起来");

  // The prefix must be followed by a separator, so "privateX" is not taken for a key, and
  // unrelated clipboard text is not put into the import field.
  for (const char* other : {"hello", "tolva-ed25519-privateX", ""}) {
    QGuiApplication::clipboard()->setText(other);
    EXPECT_EQ(s.importPrefill(), "") << other;
  }
  QGuiApplication::clipboard()->setText("  tolva-ed25519-private QUJD\n");
  EXPECT_EQ(s.importPrefill(), "tolva-ed25519-private QUJD");
}

using Diag = Page;

TEST_F(Diag, LogTailKeepsTheLastLinesOfTheLastBytes) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    int lines;
    int width;
    int first;
    int count;
    bool cut;
  };
  // 100-byte lines: the last 32768 bytes hold 327 whole ones, of which the last 80 are kept;
  // 1000-byte lines: 32 whole ones and the cut end of the one before.
  const Case cases[] = {{"short lines", 1000, 100, 920, 80, false},
                        {"long lines", 100, 1000, 67, 33, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(c.name);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    for (int i = 0; i < c.lines; ++i) {
      QByteArray line = QByteArray::number(i).rightJustified(6, '0');
      // Six digits, width minus seven filler characters and the newline make exactly width bytes,
      // on which the byte sums above depend.
      line += QByteArray(c.width - 7, 'x') + "\n";
      f.write(line);
    }
    f.close();
    const std::optional<QString> tail = DiagState::tailOf(path);
    ASSERT_TRUE(tail);
    const QStringList got = tail->split('\n');
    // The count also shows that the newline at the end of the file does not produce an empty last
    // line.
    ASSERT_EQ(got.size(), c.count);
    EXPECT_TRUE(got.back().startsWith(QString::number(c.lines - 1).rightJustified(6, '0')));
    if (c.cut) {
      EXPECT_LT(got.front().size(), c.width - 1);
    } else {
      EXPECT_TRUE(got.front().startsWith(QString::number(c.first).rightJustified(6, '0')));
    }
  }
  QFile bad(dir.filePath("bad"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("a\r\nb\xff\rc");
  bad.close();
  // Both "\r\n" and a lone "\r" become one newline, and the byte 0xff, which is not valid UTF-8,
  // becomes the replacement character and does not make the read fail.
  EXPECT_EQ(DiagState::tailOf(dir.filePath("bad")), QString("a\nb\uFFFD\nc"));
  // A missing file gives no value, which callers can tell from an empty log.
  EXPECT_FALSE(DiagState::tailOf(dir.filePath("missing")));
}

TEST_F(Diag, StatusRowsAndConnections) {
  boot();
  DiagState d(t, nullptr);
  EXPECT_EQ(d.localRows()[3].toMap()["value"], "-") << "no seen: the public address is -";
  EXPECT_EQ(d.connectionsTitle(), "Connections（0）");
  EXPECT_TRUE(d.connections().isEmpty());
  EXPECT_EQ(d.daemonText(), tr("daemon_out"));
  EXPECT_FALSE(d.hasLogs()) << "a daemon outside the app shows no_logs and no export";

  const Json peer = {{"id", "200000002"},
                     {"name", "乙"},
                     {"outgoing", false},
                     {"secs", 61},
                     {"paths", Json::array({{{"id", 1},
                                             {"kind", "lan"},
                                             {"addr", "10.0.0.2:9"},
                                             {"rtt_ms", 12.34},
                                             {"selected", true}},
                                            {{"id", 2}, {"kind", "relay"}, {"addr", "r"}},
                                            {{"id", 3}, {"kind", "odd"}, {"addr", "x"}}})}};
  boot({{"ping",
         Json::array({{{"ok", true}, {"rtt_ms", 3.26}}, {{"ok", false}, {"why", "不在线"}}})}},
       statusReply({{"server",
                     {{"id", "1"}, {"connected", false}, {"error", "超时"}, {"seen", "1.2.3.4:5"}}},
                    {"peers", Json::array({peer})}}));
  DiagState d2(t, nullptr);
  EXPECT_EQ(d2.localRows()[2].toMap()["value"], tr("server_wait") + " 超时");
  EXPECT_EQ(d2.localRows()[3].toMap()["value"], "1.2.3.4:5");
  EXPECT_EQ(d2.connectionsTitle(), "Connections（1）");
  const QVariantMap conn = d2.connections()[0].toMap();
  // The id is grouped in threes, and 61 seconds are shown as whole minutes.
  EXPECT_EQ(conn["title"], "乙（200 000 002）  ·  1 min");
  const QVariantList paths = conn["paths"].toList();
  ASSERT_EQ(paths.size(), 3);
  EXPECT_EQ(paths[0].toMap()["kind"], "LAN");
  EXPECT_EQ(paths[0].toMap()["addr"], "#1  10.0.0.2:9");
  EXPECT_EQ(paths[0].toMap()["rtt"], "12.3 ms");
  EXPECT_EQ(paths[1].toMap()["kind"], "relay");
  // A path without a measured time gets an empty text and not "0 ms".
  EXPECT_EQ(paths[1].toMap()["rtt"], "");
  // An unknown kind is shown as the daemon sent it.
  EXPECT_EQ(paths[2].toMap()["kind"], "odd");
  run(d2._doPing("200000002"));
  EXPECT_EQ(d2.connections()[0].toMap()["ping"], "RTT 3.3 ms");
  run(d2._doPing("200000002"));
  // A failed ping puts the daemon's reason where the time would stand, so the earlier result does
  // not stay on display.
  EXPECT_EQ(d2.connections()[0].toMap()["ping"], "不在线");
}

TEST_F(Diag, ExportFromTheService) {
  EXPECT_EQ(DiagState::exportName(QDateTime(QDate(2027, 2, 7), QTime(9, 5))),
            "tolva-log-20270207-0905.txt");
  QTemporaryDir downloads;
  script["service"] = 1;
  boot({{"log_tail", Json::array({{{"ok", true}, {"text", "一\n二"}},
                                  {{"ok", true}, {"text", "一\n二"}},
                                  {{"ok", false}, {"why", "读不了日志"}}})}});
  DiagState d(t, nullptr);
  EXPECT_TRUE(d.hasLogs());
  EXPECT_EQ(d.daemonText(), tr("daemon_svc_lin"));
  // The view begins its first read when it is created and gets the text later. That read uses the
  // first log_tail reply, the export the second and _readLog the third.
  ASSERT_TRUE(waitUntil([&] { return d.logText() == "一\n二"; }));
  EXPECT_EQ(stub.requests("log_tail")[0]["lines"], 80);
  d.downloadsDir = [&] { return downloads.path(); };
  // The clock and the folder are replaceable, which makes the file name predictable; the 59
  // seconds do not appear in it.
  d.now = [] { return QDateTime(QDate(2027, 2, 7), QTime(9, 5, 59)); };
  const QString path = downloads.filePath("tolva-log-20270207-0905.txt");
  run(d._export());
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::ReadOnly)) << lastToast().toStdString();
  EXPECT_EQ(out.readAll(), QByteArray("一\n二"));
  EXPECT_EQ(lastToast(), "Exported to " + path);
  // The export asks the service for its own, much longer tail of 5000 lines and does not save the
  // 80 lines on display.
  EXPECT_EQ(stub.requests("log_tail").back()["lines"], 5000);
  run(d._readLog());
  EXPECT_EQ(d.logText(), "读不了日志") << "a failing log request shows its error text";
}

TEST_F(Diag, ExportCopiesTheInProcessLog) {
  QTemporaryDir downloads;
  script["service"] = 0;
  boot({{"events", {{"$frames", Json::array({{{"ok", true}}})}, {"$hold", true}}}}, statusReply(),
       false);
  ASSERT_TRUE(t.inProcess());
  DiagState d(t, nullptr);
  EXPECT_EQ(d.logText(), "") << "no log file yet: the view stays empty";
  QFile log(stub.path("tolva.log"));
  ASSERT_TRUE(log.open(QIODevice::WriteOnly));
  log.write("tolva 起来了\n一\n二\n");
  log.close();
  run(d._readLog());
  // The view drops the final newline, while the export further down copies the file's bytes with
  // it.
  EXPECT_EQ(d.logText(), "tolva 起来了\n一\n二");
  d.downloadsDir = [&] { return downloads.path(); };
  d.now = [] { return QDateTime(QDate(2031, 11, 30), QTime(23, 59)); };
  const QString path = downloads.filePath("tolva-log-20311130-2359.txt");
  QFile old(path);
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  // The old content is longer than the log, so an export that wrote over it without truncating
  // would leave its end behind.
  old.write("an older export, longer than the log itself");
  old.close();
  run(d._export());
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  EXPECT_EQ(out.readAll(), QByteArray("tolva 起来了\n一\n二\n")) << "an existing file is replaced";
  QFile::remove(stub.path("tolva.log"));
  // The file from the export before is still in the folder, so the error can come only from the
  // log that is gone.
  run(d._export());
  EXPECT_TRUE(toasts.back().error) << "a missing log fails the export";
}

using ConnLog = Page;

TEST_F(ConnLog, LoadFilterAndRows) {
  const QString release = stub.path("release");
  const Json entries =
      Json::array({{{"t", 1700000000},
                    {"dir", "out"},
                    {"id", "300000003"},
                    {"name", "丙"},
                    {"secs", 75},
                    {"path", "relay"},
                    {"addr", "1.2.3.4:5"},
                    {"via", {"otp"}},
                    {"svcs", {"file", "shell"}},
                    {"denied", {"vpn"}},
                    {"live", true}},
                   "not a map",
                   7,
                   {{"dir", "out"}, {"id", "400000004"}, {"claimed", "500000005"}}});
  // One reply per load: the first is held back until the release file exists, then come an empty
  // list, the mixed entries and a refusal without a reason.
  boot({{"conn_log", Json::array({{{"$until", release.toStdString()}},
                                  {{"ok", true}, {"entries", Json::array()}},
                                  {{"ok", true}, {"entries", entries}},
                                  {{"ok", false}}})}});
  ConnLogState c(t, nullptr);
  EXPECT_TRUE(c.loading());
  EXPECT_EQ(c.body(), "list") << "while the first load runs: the empty list, not Nothing yet";
  ASSERT_TRUE(waitUntil([&] { return !stub.requests("conn_log").empty(); }));
  EXPECT_EQ(stub.requests("conn_log")[0].dump(), R"({"op":"conn_log","limit":500})");
  // Opening the temporary for writing creates the empty file, and its destructor closes it at the
  // end of the statement; that lets the held reply go.
  QFile(release).open(QIODevice::WriteOnly);
  ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
  run(c._load());
  EXPECT_EQ(c.body(), "empty");
  run(c._load());
  ASSERT_EQ(c.entries().size(), 2u) << "non-map entries are skipped";
  EXPECT_EQ(c.body(), "list");
  const QVariantMap row = c.rows()[0].toMap();
  EXPECT_EQ(row["title"], "丙（300 000 003）");
  EXPECT_EQ(row["subtitle"], fmtTime(1700000000) + "  ·  Outgoing  ·  1 min  ·  " +
                                 pathLabel("relay") + "  ·  1.2.3.4:5");
  EXPECT_EQ(row["via"], "Via：one-time password");
  EXPECT_EQ(row["used"], "Used：" + svcLabel("file") + "、" + svcLabel("shell"));
  EXPECT_EQ(row["denied"], "Denied：" + svcLabel("vpn"));
  EXPECT_TRUE(row["live"].toBool());
  const QVariantMap bare = c.rows()[1].toMap();
  // Without a name the id alone makes the title, and a claimed number that differs from it is
  // shown as unverified.
  EXPECT_EQ(bare["title"], "400 000 004  claims 500 000 005, not verified by the server");
  EXPECT_EQ(bare["via"], "");
  EXPECT_FALSE(bare["live"].toBool());

  c.setFilter("in");
  // The filter works on the loaded entries without dropping them, so switching to "out" brings
  // both rows back without a new load.
  EXPECT_EQ(c.body(), "empty") << "To me on outgoing-only entries: Nothing yet";
  c.setFilter("out");
  EXPECT_EQ(c.rows().size(), 2);
  run(c._load());
  // A refusal that gives no reason is shown as "?", so the error view still has a text.
  EXPECT_EQ(c.error(), "?");
  EXPECT_EQ(c.body(), "error");
  EXPECT_EQ(c.entries().size(), 2u) << "a failed load keeps the entries";
}

}  // namespace
}  // namespace tolva::ui
