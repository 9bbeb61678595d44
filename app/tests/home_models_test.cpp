// The home page's models over the stand-in library: per-peer desktop preferences and notes, the
// peer kind memory, the account and the device lists with their probing.
#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/account.hpp"
#include "app/core/app_context.hpp"
#include "app/core/desk_prefs.hpp"
#include "app/core/devices.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/links.hpp"
#include "app/core/outward.hpp"
#include "app/core/peer_kind.hpp"
#include "app/core/session_page.hpp"
#include "app/core/sessions.hpp"
#include "app/core/tolva.hpp"
#include "app/core/update_banner.hpp"
#include "app/core/watchers.hpp"
#include "app/pages/files_tab.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;

// A state booted (attach mode) over the stand-in with these settings, status and replies.
class Home : public testing::Test {
 protected:
  void boot(const Json& status = statusReply(), const Json& more = Json::object()) {
    Json ops = {{"status", status}, {"settings", {{"$settings", true}}}};
    for (const auto& [k, v] : more.items()) ops[k] = v;
    stub.write({{"daemon", true}, {"settings", settings}, {"ops", ops}});
    // Both hooks are set before boot(), so the state runs with them from its start. With a period
    // of an hour, no timed refresh mixes its requests into those a test counts.
    t.timing.refreshPeriod = std::chrono::hours(1);
    // Reads the member at each call, so a test moves the state's time by adding to `now` and waits
    // for nothing.
    t.steadyNow = [this] { return now; };
    run(t.boot(true, stub.dir()));
    ASSERT_TRUE(t.ready()) << t.lastError().value_or("").toStdString();
  }
  // Puts a file into the directory the state is booted on. The tests call it before boot() for
  // lists the state finds there, such as peers.json and app_recent.json; the file is flushed and
  // closed when `f` goes out of scope.
  void writeFile(const char* name, const QByteArray& bytes) {
    QFile f(stub.path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // The desktop preferences of all peers, keyed by peer id. It is a copy, so a comparison keeps
  // its value when a later save changes the settings.
  Json desk() const { return t.lastSettings()["ui"]["desk"]; }

  Stub stub;
  Json settings = {{"ui", Json::object()}};
  Tolva t{nullptr};
  // Starts far from the clock's zero, so a time point left at its default lies long in the past
  // and not at the present moment.
  Tolva::Clock::time_point now{std::chrono::hours(1000)};
};

using HomePrefs = Home;

// Stored entries that are out of range, unknown or of the wrong type are read as a usable value;
// the entry is what a settings file might hold, not what the writers below would store.
TEST_F(HomePrefs, ReadsFallBackToTheirDefaults) {
  struct Case {
    const char* peer;
    Json entry;
    int scalePct;
    const char* codec;
    const char* scaleMode;
    Quality quality;
  };
  // Peer a: 12.6 is raised to the lowest scale, 25, and the codec vp9 is not known, so auto. Peer
  // b: 399.5 is rounded to 400. Peer c: a custom quality takes its fps of 60 and fills the two
  // values it lacks from the default. Peer d: a number as codec and a text as scale count as not
  // set.
  const Case cases[] = {
      {"a", {{"scale_pct", 12.6}, {"codec", "vp9"}}, 25, "auto", "fit", {15, 1920, 2000}},
      {"b",
       {{"scale_pct", 399.5}, {"codec", "h264"}, {"scale", "custom"}},
       400,
       "h264",
       "custom",
       {15, 1920, 2000}},
      {"c",
       {{"q", "custom"}, {"fps", 60}, {"scale", "zoom"}},
       100,
       "auto",
       "fit",
       {60, 1920, 2000}},
      {"d", {{"q", "clear"}, {"codec", 3}, {"scale_pct", "x"}}, 100, "auto", "fit", {30, 0, 8000}},
      {"missing", Json(), 100, "auto", "fit", {15, 1920, 2000}},
  };
  for (const Case& c : cases) {
    // A null entry is not written at all, so "missing" tests a peer the map does not hold rather
    // than one with an empty entry.
    if (!c.entry.is_null()) settings["ui"]["desk"][c.peer] = c.entry;
  }
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(DeskPrefs::scalePct(t, c.peer), c.scalePct);
    EXPECT_EQ(DeskPrefs::codec(t, c.peer), c.codec);
    EXPECT_EQ(DeskPrefs::scaleMode(t, c.peer), c.scaleMode);
    EXPECT_EQ(DeskPrefs::quality(t, c.peer), c.quality);
  }
  // The three numbers are fps, max_width and kbps, as the messages further down name them. The
  // flag takes the width limit from the balanced preset, 1920 to 0, and an unknown preset name
  // gives the same values as a peer without an entry.
  EXPECT_EQ(Quality::preset("smooth", true), (Quality{30, 1280, 1500}));
  EXPECT_EQ(Quality::preset("balanced", true), (Quality{15, 0, 2000}));
  EXPECT_EQ(Quality::preset("nonsense"), (Quality{15, 1920, 2000}));
  EXPECT_EQ(DeskPrefs::quality(t, "missing", true), (Quality{15, 0, 2000}));
  // The text is compared byte by byte, so the order of the keys counts as well as their values.
  EXPECT_EQ(vq::msg::desk_viewer_text(Quality{}.toMsg()),
            R"({"t":"config","fps":15,"max_width":1920,"kbps":2000})");
  // Zero and negative differ here: a max_width of 0 is sent as it is, while the fps of -1 leaves
  // its key out.
  EXPECT_EQ(vq::msg::desk_viewer_text(Quality{-1, 0, 500}.toMsg()),
            R"({"t":"config","max_width":0,"kbps":500})")
      << "a negative value is left out, as the host skips it";
}

// Notes and preferences are maps inside the "ui" block. A change to one peer has to carry the
// other peers along, which is why 222 is there and must still be present at the end.
TEST_F(HomePrefs, WritesEditTheWholeMap) {
  settings["ui"]["notes"] = {{"111", "机房"}, {"222", "留着"}};
  settings["ui"]["desk"] = {{"111", {{"q", "smooth"}, {"sound", true}}}};
  boot();
  // A note of blanks alone is trimmed to nothing and takes the entry out of the map; the next one
  // is stored without the blanks around it.
  run(DeskPrefs::setNote(t, "111", "   "));
  run(DeskPrefs::setNote(t, "333", "  楼上那台 "));
  EXPECT_EQ(t.lastSettings()["ui"]["notes"], (Json{{"222", "留着"}, {"333", "楼上那台"}}));
  EXPECT_EQ(DeskPrefs::note(t, "333"), "楼上那台");
  // An empty optional removes the key and a value sets it. From q and sound, removing sound and
  // setting codec leaves codec and q: keys the call does not name stay as they were.
  run(DeskPrefs::set(t, "111", {{"sound", std::nullopt}, {"codec", Json("av1")}}));
  run(DeskPrefs::set(t, "444", {{"sound", std::nullopt}}));
  EXPECT_EQ(desk(), (Json{{"111", {{"codec", "av1"}, {"q", "smooth"}}}, {"444", Json::object()}}))
      << "removing from a peer without an entry stores an empty one";
}

using HomePeerKind = Home;

TEST_F(HomePeerKind, RememberStoresOnlyWhatAProbeReported) {
  settings["ui"]["desk"] = {{"111", {{"peer_os", "linux"}, {"peer_kind", "car"}}}};
  boot();
  // A reply that is online but names neither os nor kind must not wipe what an earlier probe
  // found.
  run(PeerKind::remember(t, "111", {{"ok", true}, {"online", true}}));
  EXPECT_EQ(desk()["111"], (Json{{"peer_os", "linux"}, {"peer_kind", "car"}}));
  EXPECT_EQ(PeerKind::os(t, "111"), "linux") << "no probe in this run: the stored value";
  EXPECT_TRUE(PeerKind::isCar(t, "111"));
  // The stored values would look the same after a needless save, so the number of settings
  // requests is compared instead.
  const size_t before = stub.requests("settings").size();
  run(PeerKind::remember(t, "111", {{"os", "linux"}, {"kind", "car"}}));
  EXPECT_EQ(stub.requests("settings").size(), before) << "nothing new: nothing saved";
  // An os without a kind is a full answer: the kind is stored as null, so the old "car" does not
  // stay beside the new "android". Read back, null gives an empty string.
  run(PeerKind::remember(t, "111", {{"os", "android"}}));
  EXPECT_EQ(desk()["111"], (Json{{"peer_kind", nullptr}, {"peer_os", "android"}}));
  EXPECT_TRUE(PeerKind::isAndroid(t, "111"));
  EXPECT_EQ(PeerKind::kind(t, "111"), "");
}

TEST_F(HomePeerKind, AProbeIsRememberedBesideAnotherEdit) {
  boot(statusReply(), {{"probe", {{"ok", true}, {"online", true}, {"os", "windows"}}}});
  // Both start before either save has come back; both are kept.
  QCoro::Task<void> a = PeerKind::remember(t, "111", {{"os", "macos"}, {"kind", "pc"}});
  // A QCoro task runs from the call up to its first wait, so both edits are under way before run()
  // waits for the first. If each wrote the map as it found it at its start, the later save would
  // drop the other's keys.
  QCoro::Task<Json> b = DeskPrefs::set(t, "111", {{"q", Json("smooth")}});
  run(std::move(a));
  EXPECT_TRUE(isTrue(run(std::move(b)), "ok"));
  EXPECT_EQ(desk()["111"], (Json{{"peer_kind", "pc"}, {"peer_os", "macos"}, {"q", "smooth"}}));
  run(t.probe("222"));
  // The probe's own answer is back when run() returns, but the state saves the os by itself after
  // that, so the test waits for the entry to appear.
  ASSERT_TRUE(test::waitUntil([&] { return desk().contains("222"); }));
  EXPECT_EQ(desk()["222"], (Json{{"peer_kind", nullptr}, {"peer_os", "windows"}}));
  EXPECT_EQ(PeerKind::os(t, "222"), "windows");
}

using HomeAccount = Home;

// The account's status reply. Signed out, it carries an empty address and not a missing key.
Json status(bool in, const char* email = "a@b.invalid") {
  return {{"ok", true}, {"logged_in", in}, {"email", in ? email : ""}};
}

// The account replies are handed out in the order listed, one per request. One more or one fewer
// request in the code under test shifts all the replies after it, so the list is also a check on
// the sequence.
TEST_F(HomeAccount, SignInWithoutACodeAndSignOutThatFails) {
  const Json devices = {{"ok", true},
                        {"devices", {{{"id", 555}, {"name", "甲"}, {"os", "linux"}}}}};
  boot(statusReply(), {{"account", Json::array({
                                       {{"ok", true}},  // send_code, no "sent"
                                       status(true),    // status
                                       devices,         // the devices asked here
                                       devices,         // the account list's own load
                                       devices,         // and its probing's
                                       {{"ok", false}, {"why", "网络断了"}},  // logout
                                       status(true),                          // status after it
                                   })}});
  Account a(t, nullptr);
  // Success with nothing to tell is an empty string inside the optional, not nullopt. The reply
  // lacked "sent", so the account went on to ask for the status, and that is what makes loggedIn()
  // true on the next line.
  EXPECT_EQ(run(a.sendCode("a@b.invalid")), std::optional<QString>(QString()));
  EXPECT_TRUE(a.loggedIn());
  EXPECT_EQ(a.email(), "a@b.invalid");
  run(a.loadDevices());
  ASSERT_EQ(a.devices().size(), 1u);
  DeviceLists lists(t, a, nullptr);
  lists.setList("account");
  // The list loads the devices, then its probing loads them again: both answered before the rows.
  ASSERT_TRUE(test::waitUntil([&] {
    // Five requests by now: send_code, status, the load asked above, the list's load and its
    // probing's load. The count alone would be met while the fifth answer is still on its way,
    // hence the two flags.
    return stub.requests("account").size() >= 5 && !lists.probing() && !a.loadingDevices();
  }));
  // The os comes with its separator in front, ready to be put behind other text.
  EXPECT_EQ(lists._osOf("555"), "  ·  linux");
  ASSERT_EQ(lists._ids().size(), 1u);
  EXPECT_EQ(lists._ids()[0], (DeviceLists::Row{"555", "甲"}));
  run(a.logout());
  EXPECT_TRUE(a.devices().empty()) << "signing out forgets the devices even when it fails";
  const auto acts = stub.requests("account");
  // Six are enough for what is read below: the logout is the sixth, at index 5. The status asked
  // after it may be logged or not at this point.
  ASSERT_GE(acts.size(), 6u);
  // The code is sent as an empty string when there is none yet; the key is not left out.
  EXPECT_EQ(
      acts[0],
      (Json{{"op", "account"}, {"act", "send_code"}, {"email", "a@b.invalid"}, {"code", ""}}));
  EXPECT_EQ(acts[5].value("act", ""), "logout");
}

// Signing in with a second step: login, two refusals, the accepted code, then the status and a
// device list that is refused. As above, the replies are used up in this order.
TEST_F(HomeAccount, SecondSteps) {
  boot(statusReply(),
       {{"account", Json::array({
                        {{"ok", true}, {"tfa", "totp"}},         // login
                        {{"ok", false}, {"why", "验证码不对"}},  // tfa refused
                        {{"ok", false}},                         // tfa refused, no why
                        {{"ok", true}},                          // tfa accepted
                        status(true),                            // status
                        {{"ok", false}, {"why", "列不出来"}},    // devices refused
                        status(true),
                        {{"ok", true}, {"tfa", "email"}, {"email", "x@y.invalid"}},  // login
                    })}});
  Account a(t, nullptr);
  // nullopt means that the step had no error, not that the sign-in is complete: a tfa() that is
  // not empty tells that a code is still wanted.
  EXPECT_EQ(run(a.login(" a@b.invalid", "123456")), std::nullopt);
  EXPECT_EQ(a.tfa(), "totp");
  EXPECT_EQ(a.tfaEmail(), " a@b.invalid") << "no address in the reply: the typed one";
  EXPECT_EQ(run(a.verifyTfa("000000")), std::optional<QString>("验证码不对"));
  EXPECT_EQ(a.tfa(), "totp") << "a refused code keeps the step";
  // A refusal without a reason still has to read as a failure, so "?" stands in for the text.
  EXPECT_EQ(run(a.verifyTfa("000000")), std::optional<QString>("?"));
  // Accepting the code clears the step and asks for the status, which signs the account in. The
  // device list is then loaded on its own, and the waits below follow it.
  EXPECT_EQ(run(a.verifyTfa("111111")), std::nullopt);
  EXPECT_EQ(a.tfa(), "");
  EXPECT_TRUE(a.loggedIn());
  ASSERT_TRUE(test::waitUntil([&] { return a.devicesError() == "列不出来"; }));
  // Seven requests: one login, three codes, a status, the devices and a status again. Logging in
  // before the seventh was logged could give the login the status reply and the status the
  // login's.
  ASSERT_TRUE(test::waitUntil([&] { return !a.loadingDevices(); }));
  // The status asked after the refused list may reach the stand-in after the flags dropped.
  ASSERT_TRUE(test::waitUntil([&] { return stub.requests("account").size() == 7; }));
  EXPECT_EQ(run(a.login("a@b.invalid", "1")), std::nullopt);
  EXPECT_EQ(a.tfa(), "email");
  // The address in the reply wins over the typed one, which the first login fell back to.
  EXPECT_EQ(a.tfaEmail(), "x@y.invalid");
}

class HomeDevices : public Home {
 protected:
  // The probe requests logged from line `from` on, with whether each began after the one
  // before had ended.
  std::vector<std::pair<QString, bool>> probesSince(size_t from) const {
    std::vector<std::pair<QString, bool>> out;
    const std::vector<Json> lines = stub.log();
    // The handles of probes begun and not yet closed. For request A, close A, request B both
    // entries are true; for request A, request B the second is false, as A's handle is still in
    // the set. A probe begun before `from` is not seen, so `from` should be taken when none is
    // running.
    std::set<Json> open;
    for (size_t i = from; i < lines.size(); ++i) {
      const Json& l = lines[i];
      const QString call = textAt(l, "call");
      if (call == "request" && textAt(member(l, "req"), "op") == "probe") {
        out.emplace_back(textAt(member(l, "req"), "peer"), open.empty());
        open.insert(member(l, "handle"));
      } else if (call == "close") {
        // The log holds closes of other requests too; erasing a handle that is not in the set does
        // nothing.
        open.erase(member(l, "handle"));
      }
    }
    return out;
  }
};

// Covers what a row shows for a connected peer, one on the LAN and an unknown one, then the
// favourites and the desktop shortcut.
TEST_F(HomeDevices, RowsPresenceAndStars) {
  writeFile("peers.json", R"({"9":{"name":"b"},"8":{"name":"B"},"7":{"name":"a"}})");
  settings["ui"]["notes"] = {{"111", "机房那台"}};
  // One peer is connected over a LAN path and another is merely seen on the LAN. The second has
  // its id as a number, which the lists turn into the string "333".
  boot(statusReply(
      {{"peers",
        Json::array(
            {{{"id", "111"},
              {"name", "连着的"},
              {"paths", Json::array({{{"kind", "lan"}, {"selected", true}, {"rtt_ms", 0.25}}})}}})},
       {"lan", Json::array({{{"id", 333}, {"name", "旁边"}}})}}));
  Account a(t, nullptr);
  DeviceLists lists(t, a, nullptr);
  EXPECT_TRUE(lists._ids().empty());
  lists.setList("known");
  // Sorted by name and not by id, with capitals first: "B" comes before "a", and "a" before "b".
  EXPECT_EQ(lists._ids(), (std::vector<DeviceLists::Row>{{"8", "B"}, {"7", "a"}, {"9", "b"}}));
  lists.setList("lan");
  EXPECT_EQ(lists._ids(), (std::vector<DeviceLists::Row>{{"333", "旁边"}}));
  EXPECT_EQ(lists._presenceText("333"), "LAN");
  // The round trip is shown with one decimal, and 0.25, exactly half way, goes up to 0.3.
  EXPECT_EQ(lists._presenceText("111"), "connected · LAN 0.3 ms");
  EXPECT_EQ(lists._presenceText("444"), "unchecked");
  // The id and the presence share the first line; the peer's note gets a line of its own.
  EXPECT_EQ(lists.subtitle("111"), "111  ·  connected · LAN 0.3 ms\n机房那台");
  // A name from the LAN shows its controls and direction marks written out.
  EXPECT_EQ(lists.title("333", "旁边"), "旁边");
  // U+202E turns the writing direction of what follows, so "cod.exe" would be shown as "exe.doc".
  // Written out, the mark is visible and has no effect.
  EXPECT_EQ(lists.title("333", "a\x1b]0;x\x07\u202ecod.exe"), "a\\x1b]0;x\\x07\\u{202e}cod.exe");
  EXPECT_EQ(lists.title("333", ""), "333");
  // A star is a switch. The newest goes to the front, so 555 comes before 444, and starring 555
  // again below takes it out; the list on show follows without another setList().
  run(lists._star("444", "四"));
  run(lists._star("555", "五"));
  const auto sets = stub.requests("settings");
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back()["set"]["ui"]["favorites"],
            (Json::array({{{"id", "555"}, {"name", "五"}}, {{"id", "444"}, {"name", "四"}}})));
  lists.setList("fav");
  EXPECT_EQ(lists._ids().size(), 2u);
  run(lists._star("555", "五"));
  EXPECT_EQ(lists._ids(), (std::vector<DeviceLists::Row>{{"444", "四"}}));
  QTemporaryDir desktop;
  // Sends the shortcut to a temporary directory instead of the real desktop. The variable belongs
  // to the whole process and is unset right after the call, so no later test inherits it.
  qputenv("TOLVA_DESKTOP_DIR", desktop.path().toUtf8());
  lists._shortcut("123456789", "A/B: C");
  qunsetenv("TOLVA_DESKTOP_DIR");
  // The slash and the colon each become an underscore while the blank stays: "A/B: C" gives "A_B_
  // C".
  QFile entry(desktop.filePath("A_B_ C.desktop"));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << "the shortcut's name keeps only safe characters";
  const QStringList lines = QString::fromUtf8(entry.readAll()).split("\n");
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[0], "[Desktop Entry]");
  EXPECT_TRUE(lines.contains("Name=A_B_ C"));
  EXPECT_TRUE(lines.filter(QRegularExpression("^Exec=\".+\" \"tolva://123456789\"$")).size() == 1)
      << lines.join("|").toStdString();
  // With no name given, the notice uses the id in groups of three, and the two MAC addresses are
  // joined by a blank.
  EXPECT_EQ(wakeNotice("123456789", "", {"aa:bb", "cc:dd"}),
            "Sent a wake-up packet to 123 456 789 (MAC aa:bb cc:dd); if its network card has "
            "Wake-on-LAN on, it will start shortly");
}

using HomeLocal = Home;

// The "me" block while the server is out of reach: the server's own words after "Connecting to
// server…"; while the local daemon is gone: that it is, what to do, and back once it answers.
TEST_F(HomeLocal, ServerErrorAndALocalDaemonThatGoesAndComesBack) {
  const std::string why = "解析不了服务器 rendezvous.tolva.invalid:31150：30 秒后再试";
  // The server block has no id and is not connected, but it gives a reason, and the line has to
  // repeat that reason word for word.
  boot(statusReply({{"server", {{"id", ""}, {"connected", false}, {"error", why}}}}));
  Account a(t, nullptr);
  DeviceLists lists(t, a, nullptr);
  EXPECT_EQ(lists.serverLine(),
            "本机  ·  Connecting to server…（" + QString::fromStdString(why) + "）");
  EXPECT_EQ(lists.localProblem(), "");

  // Killed: no daemon takes the channel.
  setReplyDeadline(std::chrono::milliseconds(300));
  // Kept in a variable because the same replies are written again when the daemon comes back.
  const Json ops = {{"status", statusReply()}, {"settings", {{"$settings", true}}}};
  stub.write({{"daemon", false}, {"ops", ops}});
  run(t.refresh());
  EXPECT_EQ(t.localProblem(), "not_running");
  EXPECT_EQ(lists.localProblem(), "The local tolva is not running");
  EXPECT_EQ(lists.localHint(),
            "Start tolva again (for example tolva in a terminal); this window connects to it by "
            "itself");
  EXPECT_TRUE(t.lastError()->contains("tolva.sock")) << t.lastError()->toStdString();
  // The id belongs to the daemon's answer and goes with it, so the window does not keep showing
  // one it cannot confirm.
  EXPECT_EQ(t.myId(), "");

  // Stopped: it takes the channel and says nothing.
  stub.write({{"daemon", true},
              {"ops",
               {{"status",
                 {{"$after", stub.path("never").toStdString()},
                  {"$frames", Json::array({statusReply()})}}}}}});
  // The reply hangs on a file that this test does not create. The deadline of 300 ms set above
  // ends the wait, and it is what tells a silent daemon from a missing one.
  run(t.refresh());
  EXPECT_EQ(t.localProblem(), "not_answering");
  EXPECT_EQ(lists.localProblem(), "The local tolva does not answer: it is stopped or stuck");
  EXPECT_EQ(t.lastError(), QString(kNoAnswerText));

  // Back.
  stub.write({{"daemon", true}, {"ops", ops}});
  // Refreshes inside the wait, since the timed refresh is an hour away and would not notice the
  // daemon in time.
  ASSERT_TRUE(test::waitUntil([&] {
    run(t.refresh());
    return t.localProblem().isEmpty();
  }));
  EXPECT_EQ(t.myId(), "123456789");
  EXPECT_EQ(lists.serverLine(), "本机  ·  Connected to server");
  EXPECT_EQ(lists.localHint(), "");
  // The deadline is set by a free function and not on `t`, so it would outlast this test if it
  // were not put back.
  setReplyDeadline(kReplyDeadline);
}

// What the connect box keeps of a paste, and what it refuses to open: a text that names no peer
// gets a notice and stays out of the recent list.
TEST_F(HomeLocal, TheConnectBoxKeepsPastedDigitsAndRefusesJunk) {
  // Plain blanks stay, while no-break spaces and line ends go. Brackets, colons and the percent
  // sign are needed for an IPv6 address with a zone; the slash, the underscore, the exclamation
  // mark and the Chinese character are dropped.
  const std::pair<QString, QString> kept[] = {
      {"123 456 789", "123 456 789"},
      {QString::fromUtf8("123\u00a0456\u00a0789\n"), "123456789"},
      {"123456789\r\n", "123456789"},
      {QString::fromUtf8("abc def/_中!"), "abc def"},
      {"[fe80::1%12]:31150", "[fe80::1%12]:31150"},
  };
  for (const auto& [in, out] : kept)
    EXPECT_EQ(DeviceLists::keepTargetChars(in), out) << in.toStdString();

  boot();
  Account a(t, nullptr);
  DeviceLists lists(t, a, nullptr);
  QStringList toasts;
  // Dialogs::I() outlives this test, but the handler writes to the local `toasts`. Tying the
  // connection to this object ends it when the test returns, and as it is declared after `toasts`
  // it is destroyed first.
  QObject guard;
  // Another setting of a shared object; it is turned off again at the end of the test.
  Dialogs::I().setHasScreen(true);
  QObject::connect(&Dialogs::I(), &Dialogs::toastAsked, &guard,
                   [&](const QString& text, bool error) {
                     if (error) toasts.append(text);
                   });
  // Made of digits alone, so it passes any filter on characters and has to be refused for its
  // length.
  const QString longId(10000, '9');
  for (const QString& junk : {longId, QStringLiteral("abc def"), QStringLiteral("host.example")}) {
    lists.open(junk);
  }
  ASSERT_EQ(toasts.size(), 3);
  // The notice quotes the first 40 characters and an ellipsis, so a huge paste cannot fill the
  // screen.
  EXPECT_EQ(toasts[0], "Not a device ID, IP:port or fingerprint: " + longId.left(40) + "…");
  // The blank is gone from the quoted text: blanks are taken out of the target before it is
  // judged, as a grouped id like "123 456 789" needs.
  EXPECT_EQ(toasts[1], "Not a device ID, IP:port or fingerprint: abcdef");
  EXPECT_TRUE(t.recent().empty()) << t.recent();
  // The path of a real paste: the box filters the text, then opens it. The recent entry holds the
  // bare id, and the count of error notices stays at three.
  lists.open(DeviceLists::keepTargetChars(QString::fromUtf8("123\u00a0456\u00a0789\n")));
  ASSERT_EQ(t.recent().size(), 1u);
  EXPECT_EQ(t.recent()[0]["id"], "123456789");
  EXPECT_EQ(toasts.size(), 3);
  // Opening the peer made a session in the shared AppContext, which does not go away with `t`.
  AppContext::I().sessions().close("123456789");
  Dialogs::I().setHasScreen(false);
}

// The shown rows follow the state row by row: a probe's answer changes that peer's row alone (its
// presence and the subtitle that tells it), a star its favourite, a removal takes its row out.
TEST_F(HomeDevices, RowsChangeOneByOne) {
  // The three entries have the same time, so the rows are expected in the order of the file: "2"
  // is at row 1.
  Json recent = Json::array();
  for (const char* id : {"1", "2", "3"}) recent.push_back({{"id", id}, {"name", ""}, {"at", 1}});
  writeFile("app_recent.json", QByteArray::fromStdString(recent.dump()));
  boot(statusReply(), {{"probe", {{"ok", true}, {"online", true}}}});
  Account a(t, nullptr);
  DeviceLists lists(t, a, nullptr);
  DeviceRows& rows = *lists.rows();
  // Checks the model's rules after each signal. In Fatal mode a broken rule stops the process
  // where it happens, not at a later expectation.
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_EQ(rows.count(), 3);
  EXPECT_EQ(rows.data(rows.index(1), DeviceRows::PeerRole).toString(), "2");
  EXPECT_EQ(rows.data(rows.index(1), DeviceRows::PresenceRole).toString(), "unknown");
  QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&rows, &QAbstractItemModel::rowsInserted);
  QSignalSpy removes(&rows, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changes(&rows, &QAbstractItemModel::dataChanged);

  run(t.probe("2"));
  // Exactly one signal, from row 1 to row 1. The roles matter as well: a signal without them makes
  // a view read the whole row again.
  ASSERT_EQ(changes.size(), 1);
  EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 1);
  EXPECT_EQ(changes[0][2].value<QList<int>>(),
            (QList<int>{DeviceRows::SubtitleRole, DeviceRows::PresenceRole}));
  EXPECT_EQ(rows.data(rows.index(1), DeviceRows::PresenceRole).toString(), "online");

  // Emptied so that index 0 below is the star's change and not the probe's.
  changes.clear();
  run(lists._star("3", ""));
  // The star is saved through the settings, and the row may change after run() has returned.
  ASSERT_TRUE(test::waitUntil([&] { return !changes.isEmpty(); }));
  EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 2);
  EXPECT_EQ(changes[0][2].value<QList<int>>(), QList<int>{DeviceRows::FavoriteRole});

  lists.removeRecent("1");
  ASSERT_TRUE(test::waitUntil([&] { return !removes.isEmpty(); }));
  // rowsRemoved carries the parent, the first row and the last row, so index 1 is the first row
  // removed.
  EXPECT_EQ(removes[0][1].toInt(), 0);
  EXPECT_EQ(rows.count(), 2);
  EXPECT_EQ(rows.data(rows.index(0), DeviceRows::PeerRole).toString(), "2");
  EXPECT_EQ(inserts.size(), 0);

  // Another list is its rows brought in by row, the peers both lists hold kept.
  lists.setList("fav");
  // Of the rows "2" and "3" only the latter is a favourite, so "2" is taken out and the row of "3"
  // stays in place.
  EXPECT_EQ(rows.count(), 1);
  EXPECT_EQ(rows.data(rows.index(0), DeviceRows::PeerRole).toString(), "3");
  // The spy has watched since the rows were first filled. A reset would make a view build its
  // delegates anew and lose its scroll position and focus.
  EXPECT_EQ(resets.size(), 0);
}

TEST_F(HomeDevices, ProbesAtStartAndTheMinutesRecheck) {
  Json recent = Json::array();
  for (int i = 1; i <= 20; ++i)
    recent.push_back({{"id", std::to_string(i)}, {"name", ""}, {"at", i}});
  writeFile("app_recent.json", QByteArray::fromStdString(recent.dump()));
  // Peer 2 is connected, so its state is known without a probe; the expected lists below therefore
  // skip it.
  boot(statusReply({{"peers", Json::array({{{"id", "2"}, {"name", "连着"}}})}}),
       {{"probe", {{"ok", true}, {"online", true}}}});
  Account a(t, nullptr);
  DeviceLists lists(t, a, nullptr);
  // The log already holds the requests of the start. Taking its length here lets probesSince()
  // leave them out.
  size_t mark = stub.log().size();
  run(lists._probeAll(true));
  std::vector<QString> probed;
  for (const auto& p : probesSince(mark)) probed.push_back(p.first);
  // The order of the first probes is not part of the test. The ids are compared as strings, which
  // works here because they all have one digit.
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<QString>{"1", "3", "4", "5", "6", "7", "8"}))
      << "the first 8 recents, not the connected one";
  // Widens the probing past the first eight recents; the recheck below reaches 9 and beyond.
  run(lists._probeAll(false));
  EXPECT_FALSE(lists.probing());
  // One second more than the 55 s for which an answer is left alone, so all the earlier answers
  // are due again.
  now += std::chrono::seconds(56);
  mark = stub.log().size();
  lists.setShown(false);
  run(lists._recheckOnline());
  EXPECT_TRUE(probesSince(mark).empty()) << "not while the page is not shown";
  lists.setShown(true);
  // Replaced because the recheck also asks whether the app is awake, which a test run without a
  // visible window could not rely on.
  lists.appAwake = [] { return true; };
  run(lists._recheckOnline());
  const auto rechecked = probesSince(mark);
  std::vector<QString> ids;
  for (const auto& [id, afterTheLast] : rechecked) {
    ids.push_back(id);
    EXPECT_TRUE(afterTheLast) << id.toStdString() << " began before the one before it ended";
  }
  // A recheck takes eight peers, from 1 to 9 without the connected 2. They go one after another,
  // so here the order is compared without sorting.
  EXPECT_EQ(ids, (std::vector<QString>{"1", "3", "4", "5", "6", "7", "8", "9"}));
  // `now` has not moved, so the eight just asked are 0 s old and are passed over; the next eight
  // due are 10 to 17.
  mark = stub.log().size();
  run(lists._recheckOnline());
  ids.clear();
  for (const auto& p : probesSince(mark)) ids.push_back(p.first);
  EXPECT_EQ(ids, (std::vector<QString>{"10", "11", "12", "13", "14", "15", "16", "17"}))
      << "those probed within 55 s wait";
}

using HomeAsk = Home;

// Follows a queue of prompts from arrival to answer: one is shown, the rest wait, and each answer
// brings up the next.
TEST_F(HomeAsk, PromptsOneAtATimeAndTheirAnswers) {
  boot(statusReply(), {{"answer", {{"ok", true}}}});
  AskWatcher w(t, nullptr);
  w.hasScreen = [] { return true; };
  QStringList calls;
  w.onCall = [&](const QString& peer) { calls << peer; };
  // Builds a prompt event whose peer follows from its id, so prompt 1 comes from "101" and prompt
  // 3 from "103". Without `what` the key is left out, as in a call that does not name its source.
  auto ask = [](int id, const char* svc, Json what = Json()) {
    Json e = {{"ev", "ask"}, {"id", id}, {"peer", std::to_string(100 + id)}, {"svc", svc}};
    if (!what.is_null()) e["what"] = what;
    return e;
  };
  w._on(ask(1, "call", "camera"));
  w._on(ask(1, "call", "camera"));
  w._on(ask(2, "call", "screen"));
  w._on(ask(3, "call"));
  w._on(ask(4, "call", "camera:front"));
  w._on(ask(5, "file"));
  // The id is a string here. It could not be matched with an answer or an ask_done, which carry
  // integers.
  w._on({{"ev", "ask"}, {"id", "6"}, {"peer", "x"}, {"svc", "file"}});
  EXPECT_EQ(w.shownId(), 1);
  EXPECT_EQ(w.queue().size(), 4u) << "a repeated prompt and one without an integer id are dropped";
  // Prompt 5 is still waiting, not shown: an ask_done removes it from the queue and leaves 2, 3
  // and 4.
  w._on({{"ev", "ask_done"}, {"id", 5}});
  EXPECT_EQ(w.queue().size(), 3u);
  // The answers go to prompts 1, 2, 3 and 4 in turn. Allowing 1 (camera) and 3 (nothing named)
  // starts a call back; allowing 2 (screen) does not, and neither does denying 4.
  run(w.choose(true));
  EXPECT_EQ(w.shownId(), 2);
  run(w.choose(true));
  run(w.choose(true));
  run(w.choose(false));
  EXPECT_FALSE(w.shownId());
  EXPECT_EQ(calls, (QStringList{"101", "103"}))
      << "camera or nothing, allowed; not screen, not denied";
  const auto answers = stub.requests("answer");
  ASSERT_EQ(answers.size(), 4u);
  // The whole request is compared, so an answer that is to be remembered could not slip in unseen.
  EXPECT_EQ(answers[0], (Json{{"op", "answer"}, {"id", 1}, {"allow", true}, {"remember", false}}));
  EXPECT_EQ(answers[3]["allow"], false);
  w._on(ask(7, "file"));
  EXPECT_EQ(w.shownId(), 7);
  w._on({{"ev", "ask_done"}, {"id", 7}});
  EXPECT_FALSE(w.shownId()) << "settled elsewhere: the dialog closes";
  w.hasScreen = [] { return false; };
  w._on(ask(8, "file"));
  EXPECT_FALSE(w.shownId()) << "no screen: dropped, the daemon's time-out settles it";
}

// The peer chooses its name, so it could hold text that looks like the id or the service. With
// separate lines the name cannot push the other two out of place, and its markup comes through
// letter by letter.
TEST_F(HomeAsk, ThePromptsBodyKeepsTheIdAndTheServiceOnLinesOfTheirOwn) {
  boot();
  AskWatcher w(t, nullptr);
  w.hasScreen = [] { return true; };
  w._on({{"ev", "ask"},
         {"id", 1},
         {"peer", "300000003"},
         {"name", "<b>A</b><!--"},
         {"claimed", "999888777"},
         {"svc", "file"}});
  EXPECT_EQ(
      w.shownLines(),
      (QStringList{"<b>A</b><!--", "(300 000 003，claims 999 888 777, not verified by the server)",
                   "wants: Files"}));
  EXPECT_EQ(w.shownLines().join(' '), w.shownBody()) << "the body's words, cut in three";
  // The first prompt has to be settled, or the second would wait in the queue and the lines would
  // still be the first one's.
  w._on({{"ev", "ask_done"}, {"id", 1}});
  w._on({{"ev", "ask"}, {"id", 2}, {"peer", "400000004"}, {"svc", "shell"}});
  EXPECT_EQ(w.shownLines(), (QStringList{"", "(400 000 004)", "wants: Terminal (shell)"}))
      << "no name: an empty first line";
  w._on({{"ev", "ask_done"}, {"id", 2}});
  EXPECT_TRUE(w.shownLines().isEmpty());
}

TEST_F(HomeAsk, RefusedNoticeTurnsApprovalOn) {
  boot();
  AskWatcher w(t, nullptr);
  w.hasScreen = [] { return true; };
  // The notice uses the label the daemon sent, "文件", and not the app's own word for the service.
  w._on({{"ev", "refused"},
         {"peer", "200000002"},
         {"name", "笔记本"},
         {"svc", "file"},
         {"label", "文件"}});
  EXPECT_EQ(w.refusedText(),
            "笔记本（200 000 002） wanted 文件 and was refused: only devices holding this device's "
            "key can connect (allow when connecting, one-time password and fixed password are all "
            "off)");
  // One click saves the setting and closes the notice. The request holds this one key, so no other
  // setting is written along with it.
  run(w.refusedClick());
  EXPECT_TRUE(w.refusedText().isEmpty());
  const auto sets = stub.requests("settings");
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back()["set"], (Json{{"accept_click", true}}));
  EXPECT_EQ(t.lastSettings()["accept_click"], true);
}

TEST_F(HomeAsk, RoomsAndPresents) {
  boot();
  PresentWatcher p(t, nullptr);
  QStringList calls;
  p.onCall = [&](const QString& peer) { calls << peer; };
  // The watcher has its own clock hook, apart from the one of the state, so the test steps it by
  // single milliseconds.
  PresentWatcher::Clock::time_point at{std::chrono::hours(5)};
  p.now = [&] { return at; };
  p._on({{"ev", "room"}, {"from", "777"}});
  at += std::chrono::milliseconds(9999);
  p._on({{"ev", "room"}, {"from", "777"}});
  EXPECT_EQ(calls, QStringList{"777"}) << "a second room within 10 s opens nothing";
  // Now 10,000 ms after the first room but 1 ms after the second. That the call opens shows that
  // the dropped room did not start the wait again.
  at += std::chrono::milliseconds(1);
  p._on({{"ev", "room"}, {"from", "777"}});
  // A room without a sender names nobody to call, so the count stays at two.
  p._on({{"ev", "room"}, {"from", ""}});
  EXPECT_EQ(calls.size(), 2);
  const Json cam = {
      {"ev", "present"}, {"from", "777"}, {"what", "camera"}, {"on", true}, {"name", "甲"}};
  p._on(cam);
  // The key is made of the sender and what is shown, so a repeated event finds its overlay and
  // adds no second one. The event with "on" false removes it by the same key.
  p._on(cam);
  EXPECT_EQ(p.overlayKeys(), QStringList{"present:777:camera"});
  EXPECT_EQ(p.overlays()[0].toMap()["title"], "甲's camera");
  p._on({{"ev", "present"}, {"from", "777"}, {"what", "camera"}, {"on", false}});
  EXPECT_TRUE(p.overlayKeys().isEmpty());
}

using HomeUpdate = Home;

TEST_F(HomeUpdate, BannerShowsUntilPutAsideAndOpensOnlyHttps) {
  settings["ui"]["lang"] = "en";
  // The update has a newer version than the app and notes in two languages, of which the "ui"
  // language picks one; its address is one that must not be opened.
  boot(statusReply({{"app_version", "1.0.1"},
                    {"update",
                     {{"version", "1.0.2"},
                      {"notes", {{"en", "Faster"}, {"zh", "更快"}}},
                      {"url", "file:///bin/sh"}}}}));
  UpdateBanner b(t, nullptr);
  QStringList opened;
  // Records the addresses that would reach the browser; nullopt reports that opening worked.
  b.openUrl = [&](const QString& url) -> std::optional<QString> {
    opened << url;
    return std::nullopt;
  };
  EXPECT_TRUE(b.shown());
  EXPECT_EQ(b.title(), "Update available: 1.0.2 (you have 1.0.1)");
  EXPECT_EQ(b.notes(), "Faster");
  EXPECT_EQ(b._get(), std::optional<QString>("不是 https 地址，不交给浏览器"));
  EXPECT_TRUE(opened.isEmpty()) << "a file: address starts nothing";
  // A plain http address, an https address without a host, a script and an empty text: each has to
  // give a reason for refusing it.
  for (const char* bad : {"http://x.invalid/", "https:///path", "javascript:alert(1)", ""})
    EXPECT_TRUE(notHttps(bad)) << bad;
  EXPECT_FALSE(notHttps("https://dl.invalid/tolva#download"));
  b.later();
  // later() returns before its save has come back, and the banner goes away with the new settings.
  ASSERT_TRUE(test::waitUntil([&] { return !b.shown(); }));
  // The version itself is stored, not a yes or no.
  EXPECT_EQ(stub.requests("settings").back()["set"]["ui"]["update_skip"], "1.0.2");
}

using HomeSession = Home;

// A tab is asked for with a number and a request count; the page moves when the count is new.
// shown() is true if the desktop tab is current, the layer is active and the app can be seen.
TEST_F(HomeSession, TabRequestsAndTheShownFlag) {
  boot();
  SessionPageModel past(t, nullptr);
  // There are six tabs, 0 to 5, so 9 is held to 5; below, -1 is held to 0 in the same way.
  past.request(9, 0);
  EXPECT_EQ(past.current(), 5) << "a tab past the last is the clipboard tab";
  SessionPageModel p(t, nullptr);
  p.request(-1, 0);
  EXPECT_EQ(p.current(), 0);
  EXPECT_TRUE(p.shown()) << "desktop tab, active layer, no life-cycle report yet";
  EXPECT_FALSE(p.request(3, 0)) << "the same request count moves nothing";
  EXPECT_EQ(p.current(), 0);
  p.setCurrent(1);
  EXPECT_FALSE(p.shown()) << "the terminal tab";
  p.setCurrent(0);
  EXPECT_TRUE(p.shown());
  p.setLayerActive(false);
  EXPECT_FALSE(p.shown()) << "Home shown instead";
  p.setLayerActive(true);
  // An inactive app has lost the focus, but its window may still be in view, so it counts as
  // shown; hidden and suspended do not.
  for (auto [state, shown] : {std::pair{Qt::ApplicationHidden, false},
                              {Qt::ApplicationSuspended, false},
                              {Qt::ApplicationInactive, true},
                              {Qt::ApplicationActive, true}}) {
    p.setAppState(state);
    EXPECT_EQ(p.shown(), shown) << state;
  }
  // The same tab as the request refused above, but with a new count, so now the page moves.
  EXPECT_TRUE(p.request(3, 1));
  EXPECT_EQ(p.current(), 3);
  EXPECT_FALSE(p.shown());
}

TEST_F(HomeSession, StatusRowJoinsWhatApplies) {
  settings["ui"] = {{"lang", "en"}, {"notes", {{"222333444", "客厅的机器"}}}};
  // The first peer has two paths with the selected one second, so reading the first path would
  // wrongly say relay. The second peer has no name, no claim and no round trip.
  boot(statusReply(
      {{"peers",
        Json::array(
            {{{"id", "222333444"},
              {"name", "客厅"},
              {"claimed", "987654321"},
              {"paths",
               Json::array({{{"kind", "relay"}},
                            {{"kind", "direct"}, {"selected", true}, {"rtt_ms", 12.34}}})}},
             {{"id", "555"}, {"paths", Json::array({{{"kind", "lan"}, {"selected", true}}})}}})}}));
  SessionPageModel p(t, nullptr);
  p.setPeer("222333444");
  p.setName("别名");
  EXPECT_EQ(p.statusText(),
            "222 333 444  ·  claims 987 654 321, not verified by the server  ·  direct 12.3 ms  ·  "
            "客厅的机器");
  // The name the status gives for the peer goes before the one set on the page.
  EXPECT_EQ(p.displayName(), "客厅");
  p.setPeer("555");
  EXPECT_EQ(p.statusText(), "555  ·  LAN");
  EXPECT_EQ(p.displayName(), "别名") << "no name known: the session's";
  p.setPeer("9");
  // A peer the status does not know: the parts that do not apply leave no separator behind.
  EXPECT_EQ(p.statusText(), "9");
}

TEST(HomeSessionTabs, InlineLabelsForTheRoom) {
  // Labels of 300 in all: 564 with the icons and spaces; 234 + the current label when only it
  // keeps its own.
  const QVariantList widths{50, 60, 40, 50, 30, 70};
  struct Case {
    double room;
    int current;
    int mode;
  };
  // All labels need 300 + 264 = 564, which is 44 for each of the six tabs. With the current label
  // alone it is 234 + 70 = 304 for tab 5 and 234 + 50 = 284 for tab 0. Mode 0 shows all labels, 1
  // the current one and 2 none; each limit is tested at its value and one below.
  for (const Case& c : {Case{564, 0, 0}, Case{563, 0, 1}, Case{304, 5, 1}, Case{303, 5, 2},
                        Case{284, 0, 1}, Case{283, 0, 2}, Case{0, 0, 2}})
    EXPECT_EQ(SessionPageModel::inlineLabels(c.room, widths, c.current), c.mode)
        << c.room << " " << c.current;
}

// The item of that identifier among the visual children, delegates included.
QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
  // Walks childItems(), depth first, because an item made by a delegate need not be a QObject
  // child of the page and findChild() could miss it. The root must not be null; nullptr means that
  // no item has the name.
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = itemNamed(child, name)) return found;
  }
  return nullptr;
}

TEST(HomeSessionTabs, InlineFromSevenHundredTwentyWide) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  for (auto [width, inlineTabs] : {std::pair{720, true}, {719, false}}) {
    QQmlComponent component(&engine);
    // Tab 9 is past the last one, so the page has to open on the clipboard tab at both widths.
    component.setData(
        QStringLiteral("import QtQuick\nimport Tolva\n"
                       "SessionPage { width: %1; height: 500; peer: \"123\"; tab: 9 }\n")
            .arg(width)
            .toUtf8(),
        QUrl());
    // create() hands the object to the caller. It is declared after the engine and the component,
    // so it is destroyed before them.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    auto* page = qobject_cast<QQuickItem*>(object.get());
    auto* tabs = page->findChild<QQuickItem*>("session-tabs");
    ASSERT_TRUE(tabs) << width;
    // The tabs' own y is relative to their parent, which differs between the two layouts; mapped
    // to the page, the values can be compared.
    const double top = tabs->mapToItem(page, QPointF(0, 0)).y();
    auto* bar = page->findChild<QQuickItem*>("session-titlebar");
    ASSERT_TRUE(bar);
    if (inlineTabs) {
      EXPECT_EQ(bar->height(), 52);
      EXPECT_LT(top + tabs->height(), 52) << "inside the title bar";
    } else {
      EXPECT_GE(top, 52) << "in a bar under the title";
      EXPECT_FALSE(
          page->findChild<QQuickItem*>("session-title")->property("text").toString().isEmpty());
    }
    EXPECT_TRUE(itemNamed(page, "session-content-5")) << "the clipboard tab shows";
  }
}

// A language switch names the tabs anew and keeps what they hold: the files tab, its folder and
// its copies stay the same objects.
TEST(HomeSessionTabs, ALanguageSwitchKeepsTheFilesTab) {
  // A default-made QLocale is a copy of the current default, kept here to be put back.
  const QLocale was;
  QLocale::setDefault(QLocale(QLocale::English));
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Tolva\n"
      "SessionPage { width: 1000; height: 500; peer: \"123\" }\n",
      QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  auto* page = qobject_cast<QQuickItem*>(object.get());
  auto* pm = page->findChild<SessionPageModel*>();
  ASSERT_TRUE(pm);
  pm->setCurrent(2);
  // Searches the items on screen and looks at the direct QObject children of each, since the state
  // object is not an item itself and does not show up in childItems().
  const auto filesTab = [&] {
    std::vector<QQuickItem*> todo{page};
    while (!todo.empty()) {
      QQuickItem* i = todo.back();
      todo.pop_back();
      if (auto* tab = i->findChild<FilesTabState*>(QString(), Qt::FindDirectChildrenOnly))
        return tab;
      for (QQuickItem* child : i->childItems()) todo.push_back(child);
    }
    // The returns of a lambda must agree on one type, and a bare nullptr would not match the
    // pointer returned above.
    return static_cast<FilesTabState*>(nullptr);
  };
  // A QPointer turns null when its object is destroyed, so it can tell a tab that was kept from
  // one made again.
  QPointer<FilesTabState> tab = filesTab();
  ASSERT_FALSE(tab.isNull());
  const QStringList before = page->property("labels").toStringList();
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  // Changing the default locale sends no signal by itself; this one makes the page read its texts
  // again.
  emit Tolva::I().changed();
  const QStringList after = page->property("labels").toStringList();
  // Restored before the checks, so that a failed ASSERT does not leave the later tests in Chinese.
  QLocale::setDefault(was);
  emit Tolva::I().changed();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NE(after[2], before[2]) << "the tabs' names follow the language";
  // An object dropped with deleteLater() lives until this event is handled. Without handling it
  // here, a replaced tab would still look alive in the next check.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(tab.isNull()) << "the files tab was made again";
  EXPECT_EQ(filesTab(), tab.data());
}

using HomeOutwardState = Home;

// An error as long as a 10,000-character path keeps to its box: wrapped inside the word, cut
// in the middle to four lines, the whole text still there for the tooltip and the copy.
TEST(HomeErrorText, ALongErrorStaysInItsBox) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport Tolva\nErrorText { width: 700 }\n", QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  auto* error = qobject_cast<QQuickItem*>(object.get());
  // The reason comes last: it stays, cut out of the middle.
  const QString text = QString::fromUtf8("没有这个目录：/") + QString(10000, 'a') +
                       ": File name too long (os error 36)";
  error->setProperty("text", text);
  // The inner text item, which holds the shortened text; the outer item keeps the full one.
  const auto* shown = error->findChild<QQuickItem*>();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(
      shown->property("text").toString().startsWith(QString::fromUtf8("没有这个目录：/aaa")));
  EXPECT_TRUE(shown->property("text").toString().endsWith("File name too long (os error 36)"));
  // The text was already cut to fit, so the inner item has nothing left to elide. The outer
  // `truncated` below answers another question: whether anything was cut.
  EXPECT_FALSE(shown->property("truncated").toBool()) << "what is shown fits its lines";
  // pixelSize() is -1 for a font sized in points, so 16 is taken then.
  const double line = error->property("font").value<QFont>().pixelSize() > 0
                          ? error->property("font").value<QFont>().pixelSize()
                          : 16;
  EXPECT_LE(error->property("lineCount").toInt(), 4);
  EXPECT_TRUE(error->property("truncated").toBool());
  EXPECT_LE(error->width(), 700);
  // A generous bound, 2.5 times the font size for each of four lines: 160 for a size of 16. It
  // catches a box that grows with the text and does not depend on the font installed.
  EXPECT_LE(error->height(), 4 * 2.5 * line) << "height " << error->height();
  EXPECT_EQ(error->property("text").toString(), text) << "the whole text stays for the copy";
  // A short text after a long one: the line count and the cut must not be left over from before.
  error->setProperty("text", "短的错误");
  EXPECT_EQ(error->property("lineCount").toInt(), 1);
  EXPECT_FALSE(error->property("truncated").toBool());
}

TEST(HomeOutward, QrCodeFromSixHundredWide) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  // The limit is on the window's width; the item's own width is 560 in both cases.
  for (auto [width, qr] : {std::pair{600, true}, {599, false}}) {
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQuick\nimport Tolva\n"
                                     "FirstSteps { width: 560; windowWidth: %1 }\n")
                          .arg(width)
                          .toUtf8(),
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    QQuickItem* code = itemNamed(qobject_cast<QQuickItem*>(object.get()), "first-qr");
    // An item that is hidden and one that was not created both count as no code.
    EXPECT_EQ(code != nullptr && code->isVisible(), qr) << width;
    if (code) {
      // The smallest QR code has 21 modules a side, so fewer would mean that it was not drawn
      // whole.
      EXPECT_GE(code->property("modules").toInt(), 21) << "a whole code";
    }
  }
  EXPECT_TRUE(QrCode::encode("").isNull());
  EXPECT_NE(downloadPageUrl("en"), downloadPageUrl("zh"));
  EXPECT_TRUE(downloadPageUrl("en").endsWith("#download"));
  EXPECT_TRUE(downloadPageUrl("zh").endsWith("#download"));
}

TEST_F(HomeOutwardState, BrowserFailuresLeaveTheAddressOnTheClipboard) {
  settings["ui"]["lang"] = "en";
  boot();
  Outward o(t);
  QString opened;
  // Read by the hook at each call: empty, the browser opened the address; with a text, it failed.
  std::optional<QString> fails;
  o.openUrl = [&](const QString& url) {
    opened = url;
    return fails;
  };
  // A known text, so that a clipboard left alone can be told from one that was written to.
  QGuiApplication::clipboard()->setText("before");
  o.openDownload();
  EXPECT_EQ(opened, downloadPageUrl("en"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before") << "the browser opened it";
  fails = "no browser";
  o.openDownload();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), downloadPageUrl("en"));
  // `fails` is still set, so this address too ends up on the clipboard, in place of the download
  // page's.
  o.openCommunity();
  EXPECT_EQ(opened, communityUrl());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), communityUrl());
}

TEST(HomeOutward, NoticesFromTheAssetOrNone) {
  // The notices are built into the program as a resource, so no installed file is needed.
  QFile asset(":/Tolva/assets/third_party_licenses.json.gz");
  ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
  const QByteArray gz = asset.readAll();
  ASSERT_TRUE(gz.startsWith("\x1f\x8b")) << "gzip, which qUncompress does not read";
  const std::vector<LicenseEntry> entries = readThirdPartyLicenses(gz);
  QStringList packages;
  for (const LicenseEntry& e : entries) {
    packages << e.packages;
    EXPECT_FALSE(e.text.isEmpty()) << e.packages.join(",").toStdString();
  }
  for (const char* linked : {"libqt6core6", "libqrencode4", "zlib1g", "nlohmann-json3-dev"})
    EXPECT_TRUE(packages.contains(linked)) << linked << " in " << packages.join(",").toStdString();
  EXPECT_TRUE(entries[0].text.contains('\n')) << "line breaks kept";
  // A corrupt or truncated file, or one of another form, gives no entries.
  QTemporaryDir dir;
  // The first half of the real data has a valid gzip start and breaks off later, so the error
  // shows up only while unpacking.
  for (const QByteArray& bad : {gz.left(gz.size() / 2), QByteArray("not gzip"), QByteArray()}) {
    QFile f(dir.filePath("bad.gz"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bad);
    // Closed before loading, or the bytes could still sit in the write buffer and the loader would
    // see an empty file.
    f.close();
    EXPECT_TRUE(loadThirdPartyLicenses(f.fileName()).empty());
  }
  EXPECT_TRUE(loadThirdPartyLicenses(dir.filePath("missing")).empty());

  // The licence page lists the registered entries.
  registerThirdPartyLicenses();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport Tolva\nLicensePage { width: 800; height: 600 }\n",
                    QUrl());
  std::unique_ptr<QObject> page(component.create());
  ASSERT_TRUE(page) << component.errorString().toStdString();
  // Checks that the registered list is as long as the one read straight from the asset above.
  ASSERT_EQ(Licenses().entries().size(), static_cast<qsizetype>(entries.size()));
  // The entry is made by a delegate, so it is looked up among the visual children.
  EXPECT_TRUE(itemNamed(qobject_cast<QQuickItem*>(page.get()), "license-0"));
}

}  // namespace
}  // namespace tolva::ui
