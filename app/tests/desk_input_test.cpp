// The desktop tab's input over the stand-in library: the key tables against the host's own,
// the labels, the grabbed keys, repeats, paste chords and relative mode's chord, the mouse
// buttons, the wheel, the picture's placement, edge panning and direct touches.
#include <QCoro/QCoroTimer>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <gtest/gtest.h>

#include "app/core/desk_prefs.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/tolva.hpp"
#include "app/core/viewer.hpp"
#include "app/session/desk_keys.hpp"
#include "app/session/desk_session.hpp"
#include "app/session/desk_toolbar.hpp"
#include "app/session/desktop_tab.hpp"
#include "app/session/full_bar.hpp"
#include "app/tests/test_support.hpp"
#include "app/window/key_rules.hpp"
#include "vq-desktop/keymap.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;
using test::waitUntil;

// ---- tables

TEST(DeskInputKeys, W3cCodeRangesAndTable) {
  // Both ends of each run are listed because an off-by-one in a range shows there first. Usages 3,
  // 102, 116 and 232 lie just outside and must give an empty string. The zeros are listed apart
  // since they follow 9 in usage order: Digit0 is 39, after Digit9 at 38, and Numpad0 is 98, after
  // Numpad9 at 97.
  const std::pair<int, const char*> cases[] = {{4, "KeyA"},
                                               {29, "KeyZ"},
                                               {30, "Digit1"},
                                               {38, "Digit9"},
                                               {39, "Digit0"},
                                               {58, "F1"},
                                               {69, "F12"},
                                               {104, "F13"},
                                               {115, "F24"},
                                               {89, "Numpad1"},
                                               {97, "Numpad9"},
                                               {98, "Numpad0"},
                                               {50, "IntlHash"},
                                               {100, "IntlBackslash"},
                                               {103, "NumpadEqual"},
                                               {231, "MetaRight"},
                                               {3, ""},
                                               {102, ""},
                                               {116, ""},
                                               {232, ""}};
  for (const auto& [usage, code] : cases) EXPECT_EQ(w3cCode(7, usage), code) << usage;
  EXPECT_EQ(w3cCode(12, 4), "") << "other usage pages have no code";
  // Counts the usages that must come from single table entries, so an entry added or lost by
  // accident changes the total even when no case above names it.
  int named = 0;
  for (int u = 0; u < 256; ++u) {
    // The first range joins the letters (4 to 29) with Digit1 to Digit9 (30 to 38). Digit0 and
    // Numpad0 break their runs' numbering, so they fall outside these ranges and are counted among
    // the named ones.
    const bool ranged = (u >= 4 && u <= 38) || (u >= 58 && u <= 69) || (u >= 104 && u <= 115) ||
                        (u >= 89 && u <= 97);
    if (!ranged && !w3cCode(7, u).isEmpty()) ++named;
  }
  // The ranges take 35 + 12 + 12 + 9 = 68 usages out of the count. Whoever adds a code outside
  // them has to raise this number too.
  EXPECT_EQ(named, 58);
}

// Every key of a 105-key keyboard, by its code.
const char* const k105[] = {"Escape",
                            "F1",
                            "F2",
                            "F3",
                            "F4",
                            "F5",
                            "F6",
                            "F7",
                            "F8",
                            "F9",
                            "F10",
                            "F11",
                            "F12",
                            "PrintScreen",
                            "ScrollLock",
                            "Pause",
                            "Backquote",
                            "Digit1",
                            "Digit2",
                            "Digit3",
                            "Digit4",
                            "Digit5",
                            "Digit6",
                            "Digit7",
                            "Digit8",
                            "Digit9",
                            "Digit0",
                            "Minus",
                            "Equal",
                            "Backspace",
                            "Insert",
                            "Home",
                            "PageUp",
                            "NumLock",
                            "NumpadDivide",
                            "NumpadMultiply",
                            "NumpadSubtract",
                            "Tab",
                            "KeyQ",
                            "KeyW",
                            "KeyE",
                            "KeyR",
                            "KeyT",
                            "KeyY",
                            "KeyU",
                            "KeyI",
                            "KeyO",
                            "KeyP",
                            "BracketLeft",
                            "BracketRight",
                            "Delete",
                            "End",
                            "PageDown",
                            "Numpad7",
                            "Numpad8",
                            "Numpad9",
                            "NumpadAdd",
                            "CapsLock",
                            "KeyA",
                            "KeyS",
                            "KeyD",
                            "KeyF",
                            "KeyG",
                            "KeyH",
                            "KeyJ",
                            "KeyK",
                            "KeyL",
                            "Semicolon",
                            "Quote",
                            "Backslash",
                            "Enter",
                            "Numpad4",
                            "Numpad5",
                            "Numpad6",
                            "ShiftLeft",
                            "IntlBackslash",
                            "KeyZ",
                            "KeyX",
                            "KeyC",
                            "KeyV",
                            "KeyB",
                            "KeyN",
                            "KeyM",
                            "Comma",
                            "Period",
                            "Slash",
                            "ShiftRight",
                            "ArrowUp",
                            "Numpad1",
                            "Numpad2",
                            "Numpad3",
                            "NumpadEnter",
                            "ControlLeft",
                            "MetaLeft",
                            "AltLeft",
                            "Space",
                            "AltRight",
                            "MetaRight",
                            "ContextMenu",
                            "ControlRight",
                            "ArrowLeft",
                            "ArrowDown",
                            "ArrowRight",
                            "Numpad0",
                            "NumpadDecimal"};

// Takes each code the way a key press travels: the host's key for the code, its evdev number, the
// HID usage, and back to a code that must equal the first. The same is then done from the scan
// code a grab reports, so the client's tables and the host's cannot drift apart unnoticed.
TEST(DeskInputKeys, TablesAgreeWithTheHostsKeyTable) {
  // Catches a dropped or extra row, but a code listed twice in place of another would still make
  // 105.
  EXPECT_EQ(std::size(k105), 105u);
  for (const char* code : k105) {
    const vq::desktop::KeyCode k = vq::desktop::key_for_code(code);
    const std::uint16_t evdev = vq::desktop::evdev_for_key(k);
    // An evdev number of 0 means the host has no such key, and the lookups below would then be fed
    // a meaningless number.
    ASSERT_NE(evdev, 0) << code;
    EXPECT_EQ(w3cCode(7, hidOfEvdev(evdev)), code) << "from the X keycode of " << code;
    // The code the grab reports for this key; Num Lock is never grabbed (it shares 0x45 with
    // Pause there).
    const std::uint32_t set1 = window::scanCodeOf(evdev);
    // The evdev check above has already run for Num Lock; what is skipped is both scan code checks
    // below.
    if (std::string_view(code) == "NumLock") continue;
    EXPECT_EQ(w3cCode(7, hidOfSet1(static_cast<int>(set1))), code)
        << "grabbed " << code << " as " << std::hex << set1;
    // Keys of another kind hold no scan code to compare with, so the host's bytes are checked for
    // this kind alone.
    if (k.kind == vq::desktop::KeyKind::scan_code) {
      // An extended key carries 0xE000 above its scan byte, as in the 0xE05B that the grab tests
      // below use for the left Meta key.
      EXPECT_EQ(set1, (k.extended ? 0xE000u : 0u) | k.scan) << code;
      // Closes the circle from the client's side: the code made from the evdev number must lead
      // the host back to that same number.
      EXPECT_EQ(vq::desktop::evdev_for_key(
                    vq::desktop::key_for_code(w3cCode(7, hidOfEvdev(evdev)).toStdString())),
                evdev)
          << code;
    }
  }
}

// Builds an event as X delivers it: the native scan code is the X keycode, which is the evdev
// number plus 8, so evdev 30 (KeyA) is passed as 38. The native virtual key and modifiers stay 0,
// so the code under test gets nothing from them.
QKeyEvent keyEvent(bool press, int key, int evdev, const QString& text,
                   Qt::KeyboardModifiers mods = Qt::NoModifier, bool rep = false) {
  return QKeyEvent(press ? QEvent::KeyPress : QEvent::KeyRelease, key, mods,
                   static_cast<quint32>(evdev + 8), 0, 0, text, rep);
}

// A label comes from the event's text where that is printable, and otherwise from the key or its
// code. Ctrl+V arrives with the control character 0x16 as text and must still read "v", and
// Return's "\r" must read "Enter".
TEST(DeskInputKeys, Labels) {
  struct Case {
    int key;
    int evdev;
    QString text;
    Qt::KeyboardModifiers mods;
    const char* label;
  };
  // Qt gives both Ctrl keys the same Key_Control, so what tells "Control Left" from "Control
  // Right" here is the evdev number, 29 against 97.
  const Case cases[] = {
      {Qt::Key_Return, 28, "\r", Qt::NoModifier, "Enter"},
      {Qt::Key_Backspace, 14, "\b", Qt::NoModifier, "Backspace"},
      {Qt::Key_V, 47, "\x16", Qt::ControlModifier, "v"},
      {Qt::Key_A, 30, "A", Qt::ShiftModifier, "A"},
      {Qt::Key_F, 33, "f", Qt::AltModifier, "f"},
      {Qt::Key_1, 2, "1", Qt::ControlModifier, "1"},
      {Qt::Key_Control, 29, "", Qt::ControlModifier, "Control Left"},
      {Qt::Key_Control, 97, "", Qt::ControlModifier, "Control Right"},
      {Qt::Key_Shift, 54, "", Qt::ShiftModifier, "Shift Right"},
      {Qt::Key_Super_L, 125, "", Qt::MetaModifier, "Meta Left"},
      {Qt::Key_F5, 63, "", Qt::NoModifier, "F5"},
      {Qt::Key_Left, 105, "", Qt::NoModifier, "Arrow Left"},
      {Qt::Key_Escape, 1, "\x1b", Qt::NoModifier, "Escape"},
      {Qt::Key_Delete, 111, "\x7f", Qt::NoModifier, "Delete"},
  };
  for (const Case& c : cases) {
    const QKeyEvent e = keyEvent(true, c.key, c.evdev, c.text, c.mods);
    // The code is derived from the same evdev number that went into the event, so the two
    // arguments always describe one key.
    EXPECT_EQ(keyLabel(e, w3cCode(7, hidOfEvdev(c.evdev))), c.label) << c.label;
  }
  // Grabbed keys come with a Windows virtual key and no text, so their labels have a lookup of
  // their own: letters are lower case, sides are named, and an unknown key gives an empty label.
  EXPECT_EQ(vkLabel(0x5B), "Meta Left");
  EXPECT_EQ(vkLabel(0x44), "d");
  EXPECT_EQ(vkLabel(0xA3), "Control Right");
  EXPECT_EQ(vkLabel(0xFF), "");
}

// ---- the tab

class DeskInputTab : public testing::Test {
 protected:
  void SetUp() override {
    Dialogs::I().setHasScreen(true);
    // Lets the engine look for the Tolva module under the resource root, and has to be set before
    // a test compiles QML that imports it.
    engine.addImportPath(QStringLiteral("qrc:/"));
  }
  // A running tab whose host sent its configuration with these capabilities and OS.
  void start(const Json& caps, const char* os = "windows", int w = 1280, int h = 720,
             const Json& more = Json::array()) {
    const Json config = {{"t", "config"},   {"ok", true}, {"display", "d1"},
                         {"codec", "h264"}, {"os", os},   {"caps", caps}};
    // The configuration goes first and the extra records after it, so a test's own records reach a
    // session that is already configured.
    Json records = Json::array({config});
    for (const Json& r : more) records.push_back(r);
    // Rewrites what the stub answers. A first start takes its settings from deskPrefs, while a
    // later start in the same test hands back the last settings, so preferences changed in between
    // survive. The w and h in the stats are the size of the remote picture.
    stub.write({{"daemon", true},
                {"settings",
                 booted ? t.lastSettings() : Json{{"ui", {{"lang", "en"}, {"desk", deskPrefs}}}}},
                {"viewer",
                 {{"records", records},
                  {"codecs", 3},
                  {"stats", {{"state", "open"}, {"w", w}, {"h", h}}}}},
                {"ops", {{"status", statusReply()}, {"settings", {{"$settings", true}}}}}});
    // Tests that loop over hosts call start() several times, but the application object is booted
    // once. The one hour period keeps the periodic refresh from falling inside a test.
    if (!booted) {
      t.timing.refreshPeriod = std::chrono::hours(1);
      run(t.boot(true, stub.dir()));
      // A failed ASSERT in this helper leaves start() alone, not the test that called it, so the
      // test body would go on without a tab.
      ASSERT_TRUE(t.ready());
      booted = true;
    }
    // Marks the log's end before the tab exists, so whatever the tab sends while starting counts
    // as new. That is why the tests call sent() once after start() to discard it.
    seen = stub.log("viewer_input").size();
    QQmlComponent c(&engine);
    c.setData("import Tolva\nDesktopTabState {}\n", QUrl());
    // Creation is split in two so that the application object and the peer are set before
    // completeCreate() finishes the component and runs its completion handlers.
    QObject* o = c.beginCreate(engine.rootContext());
    ASSERT_TRUE(o) << c.errorString().toStdString();
    // From here the fixture owns the tab; an earlier one still held would be destroyed at this
    // point.
    tab.reset(qobject_cast<DesktopTabState*>(o));
    tab->setTolva(&t);
    tab->setPeer("111");
    c.completeCreate();
    tab->start();
    // Ticks by hand so the stub's records are taken in now, without waiting for a timer. The next
    // line proves the configuration arrived.
    tab->_tick();
    ASSERT_TRUE(tab->session()->hasConfig);
    // Grabbed keys are ignored while this is off, so tests of onGrabKey() can start at once and
    // the one about no grab turns it off itself.
    tab->input().setGrabbing(true);
  }
  void TearDown() override {
    // Stops the tab while the engine and the application object are still alive. Tests that loop
    // over hosts have already stopped and reset theirs, hence the null check.
    if (tab) tab->stop();
  }
  // The input records sent so far, without the configuration ones, and forgets them.
  std::vector<Json> sent() {
    // Reading has a side effect: the mark moves to the end of the log, so a second call in a row
    // returns nothing. Each check thus covers just what was sent since the call before it.
    std::vector<Json> out;
    const std::vector<Json> log = stub.log("viewer_input");
    for (std::size_t i = seen; i < log.size(); ++i) {
      Json r = Json::parse(log[i]["text"].get<std::string>());
      // Configuration records are skipped yet still counted as seen. A test that wants one has to
      // read the stub's log directly, as the custom quality test does.
      if (r["t"] != "config") out.push_back(r);
    }
    seen = log.size();
    return out;
  }
  // Sends a key along the window's road, as opposed to onGrabKey(), and returns whether the input
  // handler took the event.
  bool key(bool press, int qtKey, int evdev, const QString& text,
           Qt::KeyboardModifiers mods = Qt::NoModifier, bool rep = false) {
    return tab->input().key(keyEvent(press, qtKey, evdev, text, mods, rep));
  }
  // The record for a host without repeat support, and for any release. Records are compared whole,
  // so one carrying an extra "rep" field, even false, does not match it.
  static Json k(const char* code, const char* label, bool down) {
    return {{"t", "key"}, {"code", code}, {"key", label}, {"down", down}};
  }
  // Adds the field that presses carry towards a host announcing "key_rep": false for the first
  // press, true for a repeat.
  static Json rep(Json r, bool on) {
    r["rep"] = on;
    return r;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the tab
  // goes before the engine and the application object it uses, and the stub goes after them all.
  Stub stub;
  Tolva t{nullptr};
  QQmlEngine engine;
  std::unique_ptr<DesktopTabState> tab;
  // Index of the first log entry that sent() has not returned yet.
  std::size_t seen = 0;
  bool booted = false;
  // Keyed by peer id, "111" in these tests. It has an effect only when filled before a test's
  // first start().
  Json deskPrefs = Json::object();
};

// The swap must cover press and release alike. If the release still went out as MetaLeft, the host
// would be left with ControlLeft held down.
TEST_F(DeskInputTab, GrabbedWindowsKeyAndTheCtrlCmdSwap) {
  start(Json::array({"text"}));
  sent();
  tab->input().onGrabKey(0xE05B, 0x5B, true);
  tab->input().onGrabKey(0xE05B, 0x5B, false);
  // Switched while no key is down, so each press and its release fall under the same setting.
  tab->session()->swapCmd = true;
  tab->input().onGrabKey(0xE05B, 0x5B, true);
  tab->input().onGrabKey(0x20, 0x44, true);
  tab->input().onGrabKey(0x20, 0x44, false);
  tab->input().onGrabKey(0xE05B, 0x5B, false);
  EXPECT_EQ(sent(),
            (std::vector<Json>{k("MetaLeft", "Meta Left", true), k("MetaLeft", "Meta Left", false),
                               k("ControlLeft", "Control Left", true), k("KeyD", "d", true),
                               k("KeyD", "d", false), k("ControlLeft", "Control Left", false)}));
  // Without a grab the window's own key events are the road in use, so a grabbed key arriving now
  // must send nothing.
  tab->input().setGrabbing(false);
  tab->input().onGrabKey(0x20, 0x44, true);
  EXPECT_TRUE(sent().empty()) << "no grab, no grabbed keys";
}

// The same keystrokes go to both kinds of host. Both ignore a repeating Shift, and they differ in
// how a repeating letter and the "rep" field are treated.
TEST_F(DeskInputTab, RepeatsOnlyTowardsAKeyRepeatingHost) {
  for (const bool keyRep : {true, false}) {
    SCOPED_TRACE(keyRep);
    start(keyRep ? Json::array({"key_rep"}) : Json::array());
    sent();
    EXPECT_TRUE(key(true, Qt::Key_A, 30, "a"));
    key(true, Qt::Key_A, 30, "a", Qt::NoModifier, true);
    key(true, Qt::Key_A, 30, "a", Qt::NoModifier, true);
    // A modifier's repeat is dropped even for a host that takes repeats: five presses go in, but
    // four press records come out.
    key(true, Qt::Key_Shift, 42, "", Qt::ShiftModifier);
    key(true, Qt::Key_Shift, 42, "", Qt::ShiftModifier, true);
    key(false, Qt::Key_Shift, 42, "");
    key(false, Qt::Key_A, 30, "a");
    const Json a = k("KeyA", "a", true);
    const Json shift = k("ShiftLeft", "Shift Left", true);
    if (keyRep) {
      EXPECT_EQ(sent(),
                (std::vector<Json>{rep(a, false), rep(a, true), rep(a, true), rep(shift, false),
                                   k("ShiftLeft", "Shift Left", false), k("KeyA", "a", false)}));
    } else {
      // Without the capability both repeats of A vanish and the presses carry no "rep" field at
      // all.
      EXPECT_EQ(sent(), (std::vector<Json>{a, shift, k("ShiftLeft", "Shift Left", false),
                                           k("KeyA", "a", false)}));
    }
    // The old tab is taken down before start() rewrites the stub for the next host, so it cannot
    // take in that host's records.
    tab->stop();
    tab.reset();
  }
}

TEST_F(DeskInputTab, PasteSendsTheFilesFirstAndHoldsCtrlUntilItEnds) {
  start(Json::array());
  bool filesDone = false;
  std::size_t sentBeforeFiles = 0;
  // Stands for a file transfer that lasts until the test says so, and notes how long the log was
  // when it was called. The captures live in the closure, not in the coroutine's frame, so
  // whatever holds the closure has to outlive the wait.
  tab->session()->pasteLocalFiles = [&]() -> QCoro::Task<bool> {
    sentBeforeFiles = stub.log("viewer_input").size();
    while (!filesDone) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    co_return true;
  };
  sent();
  key(true, Qt::Key_Control, 29, "", Qt::ControlModifier);
  EXPECT_TRUE(key(true, Qt::Key_V, 47, "\x16", Qt::ControlModifier));
  // Ctrl+V held down repeats, and a repeat must neither start a second paste nor add another V to
  // the one waiting.
  key(true, Qt::Key_V, 47, "\x16", Qt::ControlModifier, true);
  // The event is taken although nothing is sent for it yet. Passing the release on now would make
  // the later V arrive as a plain letter.
  EXPECT_TRUE(key(false, Qt::Key_Control, 29, "")) << "Ctrl's release waits";
  key(false, Qt::Key_V, 47, "v");
  // While the files are under way the host has seen Ctrl go down and nothing else: no V, and no
  // release of either key.
  EXPECT_EQ(sent(), (std::vector<Json>{k("ControlLeft", "Control Left", true)}));
  // The sent() above has just moved the mark to the log's end. Equality therefore says that the
  // log was already this long when the transfer was called, so no input came after it.
  EXPECT_EQ(sentBeforeFiles, seen) << "the files went before any V";
  filesDone = true;
  // The waiting coroutine resumes through the event loop, so the rest of the paste can be checked
  // only after a wait.
  ASSERT_TRUE(waitUntil([&] { return !tab->input().pasting(); }));
  // V goes down and up as a pair, and then the held back Ctrl release follows. That release is
  // labelled "Control", unlike the "Control Left" of an ordinary one.
  EXPECT_EQ(sent(), (std::vector<Json>{k("KeyV", "v", true), k("KeyV", "v", false),
                                       k("ControlLeft", "Control", false)}));
  // A key left in this set would count as still pressed for the chords that come after.
  EXPECT_TRUE(tab->input().held().isEmpty());
}

// The modifier that pastes depends on the remote system: Meta for a macOS host and Ctrl for a
// Windows one. Adding Alt makes it another chord, which must not touch the clipboard's files.
TEST_F(DeskInputTab, WhichChordPastes) {
  struct Case {
    const char* os;
    int modKey;
    int modEvdev;
    Qt::KeyboardModifiers mods;
    bool alt;
    bool pastes;
  };
  const Case cases[] = {
      {"windows", Qt::Key_Control, 29, Qt::ControlModifier, false, true},
      {"macos", Qt::Key_Control, 29, Qt::ControlModifier, false, false},
      {"macos", Qt::Key_Super_L, 125, Qt::MetaModifier, false, true},
      {"windows", Qt::Key_Control, 29, Qt::ControlModifier, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + std::to_string(c.modKey) + " alt " +
                 std::to_string(c.alt));
    start(Json::array(), c.os);
    int pastes = 0;
    // Finishes at once, so the number of calls is what tells a paste from a plain chord.
    tab->session()->pasteLocalFiles = [&]() -> QCoro::Task<bool> {
      ++pastes;
      co_return true;
    };
    sent();
    key(true, c.modKey, c.modEvdev, "", c.mods);
    if (c.alt) key(true, Qt::Key_Alt, 56, "", c.mods | Qt::AltModifier);
    key(true, Qt::Key_V, 47, "\x16", c.mods | (c.alt ? Qt::AltModifier : Qt::NoModifier));
    key(false, Qt::Key_V, 47, "");
    // Gives anything the paste has queued a turn before the results are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(pastes, c.pastes ? 1 : 0);
    const std::vector<Json> got = sent();
    // V is expected in all four cases, so this cannot show whether a paste took place; the call
    // count above does that.
    const bool vSent =
        std::any_of(got.begin(), got.end(), [](const Json& r) { return r["code"] == "KeyV"; });
    EXPECT_TRUE(vSent) << "a paste sends V after its files; a plain chord sends V";
    tab->stop();
    tab.reset();
  }
}

// Ctrl+Alt+Shift leaves relative mode. It is tried through window events and then through the
// grab, and the last part checks that releases arriving after releaseAll() are dropped.
TEST_F(DeskInputTab, RelativeChordAndReleasesAfterReleaseAll) {
  start(Json::array({"move_rel"}));
  // The input handler and the session each keep their own flag, so a test that starts in relative
  // mode sets both.
  tab->input().setRelativeState(true);
  tab->session()->relative = true;
  sent();
  key(true, Qt::Key_Control, 29, "", Qt::ControlModifier);
  key(true, Qt::Key_Alt, 56, "", Qt::ControlModifier | Qt::AltModifier);
  // X reports the state before the press; the event adds the Shift it makes.
  EXPECT_TRUE(key(true, Qt::Key_Shift, 42, "", Qt::ControlModifier | Qt::AltModifier));
  EXPECT_FALSE(tab->session()->relative);
  EXPECT_EQ(sent(), (std::vector<Json>{k("ControlLeft", "Control Left", true),
                                       k("AltLeft", "Alt Left", true)}));
  // Ctrl is deliberately left down here, since the grab's part below builds on it.
  key(false, Qt::Key_Shift, 42, "");
  key(false, Qt::Key_Alt, 56, "");
  EXPECT_EQ(sent(), (std::vector<Json>{k("AltLeft", "Alt Left", false)}))
      << "the completing press was never sent, so neither is its release";

  // The grab's road ends it too (the test has no video area to keep the grab on).
  tab->input().setGrabbing(true);
  tab->input().setRelativeState(true);
  tab->session()->relative = true;
  // Ctrl is still down from the window events, so the chord lacks just Alt and Shift. As before,
  // Alt is sent because the chord is not complete yet, while the completing Shift is not.
  tab->input().onGrabKey(0x38, 0xA4, true);
  tab->input().onGrabKey(0x2A, 0xA0, true);
  EXPECT_FALSE(tab->session()->relative);
  EXPECT_EQ(sent(), (std::vector<Json>{k("AltLeft", "Alt Left", true)}));

  // One record stands for the release of everything; there are no single releases for the Ctrl and
  // Alt still held.
  tab->input().releaseAll();
  EXPECT_EQ(sent(), (std::vector<Json>{{{"t", "release_all"}}}));
  // Both keys are let go after the host was told to release everything, one by each road. The
  // handler has forgotten them, so their releases have no press to answer.
  key(false, Qt::Key_Control, 29, "");
  tab->input().onGrabKey(0x38, 0xA4, false);
  EXPECT_TRUE(sent().empty()) << "released after the release of everything";
}

// ---- pointer

TEST_F(DeskInputTab, ButtonsWheelAndTheClampedMargin) {
  start(Json::array());
  // The wide picture in a square view leaves empty bands above and below, which the clamping
  // checks further down rely on.
  tab->view().setViewSize(QSizeF(1000, 1000));
  sent();
  // Local mask bits 1, 4, 2, 8, 16 are record numbers 0 to 4.
  const std::pair<int, int> order[] = {{1, 0}, {4, 1}, {2, 2}, {8, 3}, {16, 4}};
  for (const bool swap : {false, true}) {
    tab->session()->swapButtons = swap;
    for (const auto& [bit, number] : order) {
      // buttonsTo() takes the whole mask of pressed buttons and sends what changed since the last
      // one, so going to one bit and back to 0 gives a press and a release.
      tab->input().buttonsTo(bit);
      tab->input().buttonsTo(0);
      // Swapping exchanges 0 and 2, as 2 − 0 = 2 and 2 − 2 = 0. The middle button 1 and the side
      // buttons 3 and 4 keep their numbers.
      const int want = swap && number != 1 && number < 3 ? 2 - number : number;
      EXPECT_EQ(sent(), (std::vector<Json>{{{"t", "button"}, {"button", want}, {"down", true}},
                                           {{"t", "button"}, {"button", want}, {"down", false}}}))
          << bit << " swap " << swap;
    }
  }
  // Back to normal, because the pointer check below expects the primary button as number 0.
  tab->session()->swapButtons = false;
  tab->input().wheel(QPointF(0, 50));
  tab->session()->invertWheel = true;
  tab->input().wheel(QPointF(0, 50));
  // A wheel delta of 50 comes out as one step, and inverting turns its sign. As -0.0 equals 0.0 in
  // a comparison, the sign of the zero is not being tested.
  EXPECT_EQ(sent(), (std::vector<Json>{{{"t", "wheel"}, {"dx", 0.0}, {"dy", 1.0}},
                                       {{"t", "wheel"}, {"dx", -0.0}, {"dy", -1.0}}}));
  // 1280×720 fitted into 1000×1000 lies from y 218.75 to 781.25.
  tab->input().pointerDown(QPointF(-5, 10), 1);
  tab->input().pointerUp(0);
  // The point (-5, 10) lies left of the view's edge and above the picture, so it is clamped to the
  // corner (0, 0). The move goes before the button so that the click lands there and not at the
  // previous position.
  EXPECT_EQ(sent(), (std::vector<Json>{{{"t", "move"}, {"x", 0.0}, {"y", 0.0}},
                                       {{"t", "button"}, {"button", 0}, {"down", true}},
                                       {{"t", "button"}, {"button", 0}, {"down", false}}}));
  // The middle of the view: (500 − 218.75) / 562.5 = 0.5 of the picture's height, so the band
  // above the picture is taken off before scaling.
  tab->input().pointerMove(QPointF(500, 500));
  EXPECT_EQ(sent(), (std::vector<Json>{{{"t", "move"}, {"x", 0.5}, {"y", 0.5}}}));
}

TEST(DeskInputGeometry, SizesAndOverflow) {
  using S = DeskView;
  // The width is the tighter side: 1000 × 720 / 1280 = 562.5. The next line shows that a smaller
  // picture is also enlarged to fill the view.
  EXPECT_EQ(S::videoSizeOf({1280, 720}, {1000, 1000}, "fit", 100, 1), QSizeF(1000, 562.5));
  EXPECT_EQ(S::videoSizeOf({640, 360}, {1000, 1000}, "fit", 100, 1), QSizeF(1000, 562.5));
  // At the original size one remote pixel covers one device pixel, so a pixel ratio of 2 halves
  // the size: 1920 / 2 = 960. The percentage counts in custom mode instead, where 50 gives the
  // same size at ratio 1.
  EXPECT_EQ(S::videoSizeOf({1920, 1080}, {950, 600}, "original", 100, 2), QSizeF(960, 540));
  EXPECT_EQ(S::videoSizeOf({1920, 1080}, {950, 600}, "custom", 50, 1), QSizeF(960, 540));
  // With a zero in either size there is no ratio to work out, so no size is returned and callers
  // have to check for that.
  EXPECT_FALSE(S::videoSizeOf({0, 1080}, {950, 600}, "fit", 100, 1));
  EXPECT_FALSE(S::videoSizeOf({1920, 1080}, {0, 600}, "fit", 100, 1));
  // 960 is wider than 950, so a horizontal bar appears and takes 12 from the height, leaving 588.
  // The largest offset is what does not fit: 960 − 950 = 10 across and nothing down.
  const S::Overflow o = S::overflowOf({960, 540}, {950, 600});
  EXPECT_TRUE(o.h);
  EXPECT_FALSE(o.v) << "540 is below 600 − 12 + 0.5";
  EXPECT_DOUBLE_EQ(o.visW, 950);
  EXPECT_DOUBLE_EQ(o.visH, 588);
  EXPECT_DOUBLE_EQ(o.maxX, 10);
  EXPECT_DOUBLE_EQ(o.maxY, 0);
  const S::Overflow both = S::overflowOf({945, 595}, {950, 600});
  EXPECT_FALSE(both.h || both.v);
  // One bar can bring on the other: 700 does not fit into 600, and the vertical bar this causes
  // leaves 938 for a width of 945, which would have fitted into 950.
  const S::Overflow tall = S::overflowOf({945, 700}, {950, 600});
  EXPECT_TRUE(tall.v);
  EXPECT_TRUE(tall.h) << "945 > 950 − 12 + 0.5 once the vertical bar takes its 12";
}

TEST_F(DeskInputTab, EdgePanningStepsUntilTheEnd) {
  // The picture is twice the view's width but lower than the view, so it can pan sideways alone,
  // by up to 2000 − 1000 = 1000.
  start(Json::array(), "windows", 2000, 500);
  tab->view().setViewSize(QSizeF(1000, 600));
  run(tab->session()->setScale("original"));
  sent();
  // 10 from the right edge is close enough to start the panning timer, without a button held or
  // any further movement.
  tab->input().pointerMove(QPointF(990, 300));
  ASSERT_TRUE(tab->view().edgeTimer() && tab->view().edgeTimer()->isActive());
  EXPECT_EQ(tab->view().edgeTimer()->interval(), 16);
  // The speed falls in a straight line from 20 at the very edge to 0 at 28 away. At a distance of
  // 10 it is 20 × (1 − 10 / 28), about 12.86 for each step.
  const double step = 20 * (1 - 10.0 / 28);
  int steps = 0;
  double last = 0;
  // Steps are made by hand, so the test does not wait on the 16 ms timer. The limit of 200 ends
  // the loop if the panning should never stop.
  while (tab->view().edgeTimer()->isActive() && steps < 200) {
    tab->view().edgeStep();
    ++steps;
    const double x = tab->view().scroll().x();
    // The step that reaches the end is cut short by the clamp, so the full step is expected only
    // before it.
    if (x < 1000) {
      EXPECT_NEAR(x - last, step, 1e-9) << steps;
    }
    last = x;
  }
  EXPECT_DOUBLE_EQ(tab->view().scroll().x(), 1000) << "the largest offset";
  EXPECT_FALSE(tab->view().edgeTimer()->isActive());
  // 1000 / 12.86 is about 77.8, so the 78th step arrives at the end. One more finds nothing left
  // to move and stops the timer, which makes 79.
  EXPECT_EQ(steps, static_cast<int>(std::ceil(1000 / step)) + 1);
  const std::vector<Json> moves = sent();
  ASSERT_FALSE(moves.empty());
  // With the mouse resting at 990 and the picture shifted by 1000, the pointer is over 1990 of
  // 2000. Panning has to send such moves itself, or the remote pointer would stay behind.
  EXPECT_EQ(moves.back()["x"], 1990.0 / 2000) << "the picture moved under the mouse";
}

TEST(DeskInputGeometry, ScrollBarThumbTapsAndDrags) {
  using S = DeskView;
  // Track 100, viewport 400 of 1000: thumb 40 long; at offset 300 of 600 it starts at 30.
  QVariantMap t = S::barThumb(100, 400, 1000, 300);
  EXPECT_DOUBLE_EQ(t.value("len").toDouble(), 40);
  EXPECT_DOUBLE_EQ(t.value("start").toDouble(), 30);
  // In proportion the thumb would be 100 × 10 / 1000 = 1 long, too small to hold, so a least
  // length applies. The next line shows that the track's own length wins over that least length.
  EXPECT_DOUBLE_EQ(S::barThumb(100, 10, 1000, 0).value("len").toDouble(), 24) << "at least 24";
  EXPECT_DOUBLE_EQ(S::barThumb(20, 10, 1000, 0).value("len").toDouble(), 20) << "at most T";
  // A tap beside the thumb moves by nine tenths of the viewport, 0.9 × 400 = 360, towards the tap,
  // and the result is kept between 0 and 600.
  EXPECT_DOUBLE_EQ(S::barTap(10, 100, 400, 1000, 300), 0) << "300 − 360 clamped";
  EXPECT_DOUBLE_EQ(S::barTap(90, 100, 400, 1000, 300), 600) << "300 + 360 clamped";
  // At offset 100 the thumb covers 10 to 50, so 55 is just past it: 100 + 360 = 460.
  EXPECT_DOUBLE_EQ(S::barTap(55, 100, 400, 1000, 100), 460);
  // At offset 300 the thumb covers 30 to 70. The −1 is no offset but says that the tap moves
  // nothing, which callers must check before scrolling.
  EXPECT_DOUBLE_EQ(S::barTap(40, 100, 400, 1000, 300), -1) << "on the thumb";
  // The thumb has 100 − 40 = 60 of travel for 600 of offset, so dragging it by 6 adds 60 to the
  // offset of 300 where the drag began.
  EXPECT_DOUBLE_EQ(S::barDrag(6, 100, 400, 1000, 300), 360) << "6 × 600 / 60";
  EXPECT_DOUBLE_EQ(S::barDrag(-99, 100, 400, 1000, 300), 0);
  // Here the thumb fills the track, so there is no travel to divide by and the starting offset
  // comes back.
  EXPECT_DOUBLE_EQ(S::barDrag(5, 20, 10, 1000, 7), 7) << "no change when T ≤ L";
}

TEST_F(DeskInputTab, ViewStateShowsBarsOutsideFitAndTheFitButtonWhenZoomed) {
  start(Json::array(), "windows", 1920, 1080);
  tab->view().setViewSize(QSizeF(950, 600));
  // With a ratio of 2 the original size becomes 960 × 540, the same case as in the overflow test
  // above.
  tab->view().setDpr(2);
  QVariantMap v = tab->viewState();
  EXPECT_FALSE(v.value("h").toBool() || v.value("v").toBool()) << "no bars in fit mode";
  EXPECT_FALSE(v.value("zoomed").toBool());
  // Zooming is separate from the scale mode: the factor alone raises the flag while the mode stays
  // "fit", and resetZoom() clears it.
  tab->view().zoom().factor = 2;
  EXPECT_TRUE(tab->viewState().value("zoomed").toBool());
  tab->resetZoom();
  EXPECT_FALSE(tab->viewState().value("zoomed").toBool());

  run(tab->session()->setScale("original"));
  // Asks for more than there is in both directions, so the values read back below are the clamped
  // ones.
  tab->view().scrollTo(QPointF(50, 50));
  v = tab->viewState();
  EXPECT_TRUE(v.value("h").toBool());
  EXPECT_FALSE(v.value("v").toBool());
  EXPECT_DOUBLE_EQ(v.value("visW").toDouble(), 950);
  EXPECT_DOUBLE_EQ(v.value("w").toDouble(), 960);
  EXPECT_DOUBLE_EQ(v.value("x").toDouble(), 10) << "clamped to the largest offset";
  EXPECT_DOUBLE_EQ(v.value("y").toDouble(), 0);
  tab->scrollTo(3, 0);
  EXPECT_DOUBLE_EQ(tab->viewState().value("x").toDouble(), 3);
  EXPECT_FALSE(tab->relativeOn());
}

// Qt's finger ids are turned into small numbers, each new finger taking the lowest free one.
// Finger 10 gets 0 and 11 gets 1; once 10 is lifted, finger 12 takes 0 again while 11 keeps 1
// until it is cancelled.
TEST_F(DeskInputTab, DirectTouchesOnlyTowardsAndroid) {
  for (const char* os : {"android", "windows"}) {
    SCOPED_TRACE(os);
    start(Json::array(), os);
    tab->view().setViewSize(QSizeF(1280, 720));
    sent();
    tab->input().touchDown(10, {100, 100}, 1);
    tab->input().touchDown(11, {200, 100}, 2);
    tab->input().touchUp(10, {100, 100}, 3);
    tab->input().touchDown(12, {300, 100}, 4);
    tab->input().touchMove(12, {310, 100}, 5);
    tab->input().touchCancel(11);
    const std::vector<Json> got = sent();
    std::vector<std::pair<int, std::string>> touches;
    for (const Json& r : got) {
      // Other records are passed over, so the Windows case says that no touch was sent, not that
      // nothing was.
      if (r["t"] == "touch") touches.emplace_back(r["id"].get<int>(), r["phase"]);
    }
    using P = std::pair<int, std::string>;
    if (std::string_view(os) == "android") {
      EXPECT_EQ(touches, (std::vector<P>{P{0, "down"}, P{1, "down"}, P{0, "up"}, P{0, "down"},
                                         P{0, "move"}, P{1, "cancel"}}));
    } else {
      EXPECT_TRUE(touches.empty());
    }
    tab->stop();
    tab.reset();
  }
}

// ---- the toolbar and the Android keys

QStringList ids(const QVariantList& entries) {
  // Reduces a menu to its order. Dividers become "-", and an entry without an id, such as a
  // heading, becomes an empty string, so both still hold their place in the comparison.
  QStringList out;
  for (const QVariant& e : entries) {
    const QVariantMap m = e.toMap();
    out << (m.value("kind") == "divider" ? QStringLiteral("-") : m.value("id").toString());
  }
  return out;
}

// An unknown id gives an empty map, whose values read as false or empty. A check that something is
// off would therefore pass for an absent entry too, which is why the tests compare the ids first.
QVariantMap entryOf(const QVariantList& entries, const QString& id) {
  for (const QVariant& e : entries) {
    if (e.toMap().value("id") == id) return e.toMap();
  }
  return {};
}

using DeskInputToolbar = DeskInputTab;

TEST_F(DeskInputToolbar, EntriesFollowConfigAndControl) {
  start(Json::array({"move_rel", "av1"}), "linux");
  DeskSession* s = tab->session();
  // The model is made without QML here, so the session and the control flag, which the toolbar is
  // otherwise given as properties, are set by hand.
  DeskToolbarModel m;
  m.setSession(s);
  m.controlling = true;
  EXPECT_TRUE(m.hasQuality());
  // A Linux host: no Ctrl+Alt+Del, which it would refuse.
  EXPECT_EQ(ids(m.entries("more")),
            (QStringList{"desk-lock", "desk-reboot", "-", "desk-block", "desk-privacy", "-",
                         "desk-send-files", "desk-get-files", "desk-auto-send", "desk-auto-get",
                         "-", "desk-clip-sync", "desk-note"}));
  EXPECT_EQ(ids(m.entries("input")), (QStringList{"desk-swap-cmd", "desk-invert-wheel",
                                                  "desk-swap-buttons", "desk-relative"}));
  // The codecs: the library has AV1 and JPEG, the host only AV1.
  const QVariantList q = m.entries("quality");
  EXPECT_EQ(ids(q), (QStringList{"desk-q-clear", "desk-q-balanced", "desk-q-smooth",
                                 "desk-q-custom", "-", "", "desk-codec-auto", "desk-codec-av1",
                                 "desk-codec-h264", "desk-codec-jpeg"}));
  // A codec needs both sides to be offered. "auto" and H.264 are enabled although the host's
  // capabilities name neither of them.
  for (const auto& [id, enabled] : {std::pair{"desk-codec-auto", true},
                                    {"desk-codec-av1", true},
                                    {"desk-codec-h264", true},
                                    {"desk-codec-jpeg", false}}) {
    EXPECT_EQ(entryOf(q, id).value("enabled").toBool(), enabled) << id;
  }
  // The entry stays in the menu, greyed and with its reason, instead of disappearing.
  EXPECT_EQ(entryOf(q, "desk-codec-jpeg").value("sub"), "Not supported by the other side");
  // No quality is stored for this peer, so the default preset shows as chosen.
  EXPECT_TRUE(entryOf(q, "desk-q-balanced").value("on").toBool());

  // Before the host's configuration, and without control.
  s->hasConfig = false;
  EXPECT_FALSE(m.hasQuality());
  EXPECT_EQ(ids(m.entries("more")), (QStringList{"desk-clip-sync", "desk-note"}));
  // The configuration still counts as not received. The system's name and control are enough for
  // Ctrl+Alt+Del to appear, and taking control away removes it again.
  s->config["os"] = "windows";
  EXPECT_EQ(ids(m.entries("more")), (QStringList{"desk-cad", "-", "desk-clip-sync", "desk-note"}));
  m.controlling = false;
  EXPECT_EQ(ids(m.entries("more")), (QStringList{"desk-clip-sync", "desk-note"}));
}

TEST_F(DeskInputToolbar, DisplaysMenus) {
  // The second display has an empty name and no primary mark, and the last entry stands for all
  // displays together.
  const Json two = {
      {"t", "displays"},
      {"cur", "d1"},
      {"list",
       {{{"id", "d1"}, {"name", "A"}, {"width", 1280}, {"height", 720}, {"primary", true}},
        {{"id", "d2"}, {"name", ""}, {"width", 800}, {"height", 600}},
        {{"id", "all"}, {"all", true}, {"width", 2080}, {"height", 720}}}}};
  // Sent as an extra record after the configuration, whose display "d1" is also the current one in
  // the list.
  start(Json::array(), "windows", 1280, 720, Json::array({two}));
  DeskToolbarModel m;
  m.setSession(tab->session());
  ASSERT_EQ(tab->session()->displays.size(), 3u) << tab->session()->displays.size();
  EXPECT_TRUE(m.hasDisplays());
  // Entries that open a window leave out the current display, so just d2 has one. With two
  // displays there is none for all of them either; that appears with three, as checked below.
  const QVariantList e = m.entries("displays");
  EXPECT_EQ(ids(e), (QStringList{"desk-display-0", "desk-display-1", "desk-display-2", "-",
                                 "desk-display-win-1"}));
  // Ids count from 0 but the names people read count from 1.
  EXPECT_EQ(entryOf(e, "desk-display-0").value("label"), "Display 1 A（1280×720，primary）");
  EXPECT_EQ(entryOf(e, "desk-display-2").value("label"), "All displays（2080×720）");
  EXPECT_TRUE(entryOf(e, "desk-display-0").value("on").toBool());
  sent();
  m.choose("displays", "d1");
  EXPECT_TRUE(sent().empty()) << "the current display";

  Json three = two;
  // Put before the "all" entry, so that one stays last and the new display takes index 2.
  three["list"].insert(three["list"].begin() + 2,
                       Json{{"id", "d3"}, {"width", 640}, {"height", 480}});
  // Hands the record straight to the session, as if the host had reported a newly attached
  // display.
  tab->session()->_on(three);
  EXPECT_EQ(ids(m.entries("displays")),
            (QStringList{"desk-display-0", "desk-display-1", "desk-display-2", "desk-display-3",
                         "-", "desk-display-win-1", "desk-display-win-2", "desk-display-win-all"}));
}

TEST_F(DeskInputToolbar, ConfirmationsAndTheCustomScale) {
  start(Json::array(), "linux");
  DeskToolbarModel m;
  m.setSession(tab->session());
  m.controlling = true;
  EXPECT_FALSE(tab->session()->lockView());
  sent();
  // Choosing the entry only puts the question. The record goes out from answerConfirm(true), and
  // either answer closes the question.
  m.choose("more", "lock");
  EXPECT_TRUE(m.confirmText().startsWith("Lock the remote computer? Once it's locked"))
      << m.confirmText().toStdString();
  m.answerConfirm(false);
  EXPECT_TRUE(m.confirmText().isEmpty());
  m.choose("more", "reboot");
  m.answerConfirm(true);
  // One comparison covers both answers: a lock record from the cancelled question would stand
  // before the reboot.
  EXPECT_EQ(sent(), (std::vector<Json>{{{"t", "action"}, {"a", "reboot"}}}))
      << "Cancel sent nothing";

  EXPECT_EQ(m.customScaleStart(), 100);
  run(tab->session()->setScale("original"));
  EXPECT_EQ(m.customScaleStart(), 100);
  // The new scale is set asynchronously, so the test waits for the mode to change before reading
  // the value back.
  m.applyScale(150);
  ASSERT_TRUE(waitUntil([&] { return tab->session()->scale == "custom"; }));
  EXPECT_EQ(m.customScaleStart(), 150);
  EXPECT_EQ(ids(m.entries("scale")).size(), 3);
  EXPECT_EQ(entryOf(m.entries("scale"), "desk-scale-custom").value("label"),
            "Custom scale（150%）…");
}

TEST_F(DeskInputToolbar, CustomQualityStartsFromThePrefsAndSendsOnlyOnOk) {
  // Stored preferences and the values the dialog must open with. A preset gives its own numbers,
  // and nothing stored gives the balanced 15, 1920 and 2000. A custom quality fills absent fields
  // from those, as {fps 60} becomes 60, 1920, 2000. Values out of range are limited: fps 2 rises
  // to 5 and kbps 90000 falls to 20000, while a width of 1000 stays.
  struct Case {
    Json stored;
    int fps, mw, kbps;
  } const cases[] = {
      {Json::object(), 15, 1920, 2000},
      {{{"q", "smooth"}}, 30, 1280, 1500},
      {{{"q", "clear"}}, 30, 0, 8000},
      {{{"q", "custom"}, {"fps", 60}}, 60, 1920, 2000},
      {{{"q", "custom"}, {"fps", 2}, {"mw", 1000}, {"kbps", 90000}}, 5, 1000, 20000},
  };
  start(Json::array(), "linux");
  DeskToolbarModel m;
  m.setSession(tab->session());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    DeskPrefs::Entries entries;
    // All four keys are written for each case, absent ones as nullopt, which removes them.
    // Otherwise a value from the case before would leak into the next.
    for (const char* k : {"q", "fps", "mw", "kbps"}) {
      entries.push_back({QString::fromLatin1(k),
                         c.stored.contains(k) ? std::optional<Json>(c.stored[k]) : std::nullopt});
    }
    run(DeskPrefs::set(t, "111", entries));
    const QVariantMap q = m.customQualityStart();
    EXPECT_EQ(q.value("fps").toDouble(), c.fps);
    EXPECT_EQ(q.value("mw").toInt(), c.mw);
    EXPECT_EQ(q.value("kbps").toDouble(), c.kbps);
  }
  EXPECT_EQ(m.qualityWidths(), (QVariantList{0, 960, 1280, 1600, 1920, 2560, 3840}));
  EXPECT_EQ(m.qualityWidthIndex(0), 0);
  EXPECT_EQ(m.qualityWidthIndex(2560), 5);
  // A stored width that is not in the list has no row of its own, so the default's row is shown
  // for it.
  EXPECT_EQ(m.qualityWidthIndex(1000), 4) << "shown as 1920";

  // The dialog itself: choosing "custom" fills it, Cancel sends nothing, OK sends and stores.
  run(DeskPrefs::set(t, "111", {{"q", std::nullopt}, {"fps", std::nullopt}}));
  QQmlComponent c(&engine);
  c.setData("import Tolva\nDeskToolbar {}\n", QUrl());
  // The toolbar is a local created after its component, so it goes first when the test ends, and
  // before TearDown() stops the session it points to.
  std::unique_ptr<QObject> bar(c.createWithInitialProperties(
      {{"session", QVariant::fromValue(tab->session())}, {"controlling", true}}));
  ASSERT_TRUE(bar) << c.errorString().toStdString();
  auto* model = bar->findChild<DeskToolbarModel*>();
  auto* dlg = bar->findChild<QObject*>("desk-quality-dialog");
  ASSERT_TRUE(model && dlg);
  sent();
  model->choose("quality", "custom");
  // The last case left mw 1000 and kbps 90000 in the store. With the quality name removed they no
  // longer count, and the dialog opens with the balanced numbers.
  EXPECT_EQ(dlg->property("fps").toDouble(), 15);
  EXPECT_EQ(dlg->property("maxWidth").toInt(), 1920);
  EXPECT_EQ(dlg->property("kbps").toDouble(), 2000);
  // An invalid QVariant is how the dialog reports Cancel, and a map is how it reports OK. QML
  // functions take their arguments as QVariant, so both are wrapped as one.
  QMetaObject::invokeMethod(dlg, "finish", Q_ARG(QVariant, QVariant()));
  EXPECT_TRUE(sent().empty()) << "Cancel";
  QMetaObject::invokeMethod(
      dlg, "finish", Q_ARG(QVariant, QVariantMap({{"fps", 25}, {"mw", 1280}, {"kbps", 3500}})));
  EXPECT_EQ(sent(), (std::vector<Json>{})) << "config records are left out of sent()";
  const std::vector<Json> log = stub.log("viewer_input");
  ASSERT_FALSE(log.empty());
  // The width is called "mw" in the preferences but "max_width" in the record to the host.
  EXPECT_EQ(Json::parse(log.back()["text"].get<std::string>()),
            (Json{{"t", "config"}, {"fps", 25}, {"max_width", 1280}, {"kbps", 3500}}));
  // The record is already out at this point, while storing the preference finishes later, so it
  // has to be awaited.
  ASSERT_TRUE(waitUntil([&] { return DeskPrefs::qualityName(t, "111") == "custom"; }));
  EXPECT_EQ(DeskPrefs::quality(t, "111"), (Quality{25, 1280, 3500}));
}

TEST_F(DeskInputToolbar, ChatBadgeAndAndroidKeys) {
  // Has to come before start(), since the first start writes these preferences into the stub's
  // settings.
  deskPrefs = {{"111", {{"peer_kind", "car"}}}};
  start(Json::array(), "android");
  QQmlComponent c(&engine);
  c.setData("import Tolva\nDeskToolbar {}\n", QUrl());
  std::unique_ptr<QObject> bar(c.createWithInitialProperties(
      {{"session", QVariant::fromValue(tab->session())}, {"controlling", true}}));
  ASSERT_TRUE(bar) << c.errorString().toStdString();
  auto* badge = bar->findChild<QQuickItem*>("desk-chat-badge");
  ASSERT_TRUE(badge);
  // Fails just when the badge shows although nothing is unread.
  EXPECT_FALSE(badge->property("visible").toBool() && tab->session()->unread == 0);
  tab->session()->unread = 2;
  // The count is a plain field, so QML learns of a new value only through this signal.
  emit tab->session()->changed();
  // isVisible() also takes the parents into account, so the check gives way where the viewer has
  // no controls.
  EXPECT_TRUE(badge->isVisible() || !RemoteViewer::hasControls());
  tab->session()->unread = 0;
  emit tab->session()->changed();
  EXPECT_FALSE(badge->isVisible());

  EXPECT_TRUE(tab->androidKeys());
  EXPECT_FALSE(tab->powerKey()) << "a car has no power key";
  sent();
  // The missing button does not block the command: sendNav() still sends it for a car.
  tab->sendNav("power_menu");
  EXPECT_EQ(sent(), (std::vector<Json>{{{"t", "nav"}, {"k", "power_menu"}}}));
  tab->setViewOnly(true);
  EXPECT_FALSE(tab->androidKeys());
  // In view-only mode the command is dropped, not kept for later.
  tab->sendNav("back");
  EXPECT_TRUE(sent().empty()) << "view only";
}

// A toolbar disabled in view-only draws its coloured buttons greyed as the others.
TEST_F(DeskInputToolbar, ColouredButtonsGreyWhenDisabled) {
  start(Json::array());
  QQmlComponent c(&engine);
  c.setData("import Tolva\nDeskToolbar {}\n", QUrl());
  // A new toolbar is built for each state, so the colours come from the initial properties and not
  // from a change between the two.
  for (const bool on : {true, false}) {
    std::unique_ptr<QObject> bar(c.createWithInitialProperties(
        {{"session", QVariant::fromValue(tab->session())}, {"controlling", on}, {"enabled", on}}));
    ASSERT_TRUE(bar) << c.errorString().toStdString();
    // Reads through QQmlProperty because "palette.buttonText" is a property within a property,
    // which QObject::property() cannot reach. EXPECT is used since ASSERT cannot return from a
    // lambda that gives back a value; an absent button yields an invalid colour instead.
    auto colour = [&](const char* name) {
      auto* item = bar->findChild<QQuickItem*>(name);
      EXPECT_TRUE(item) << name;
      return item ? QQmlProperty::read(item, "palette.buttonText").value<QColor>() : QColor();
    };
    // The refresh button has no colour of its own, so it shows what the palette gives in the
    // current state.
    const QColor plain = colour("desk-refresh");
    for (const char* name : {"desk-chat", "desk-sound", "desk-record"}) {
      if (on) {
        // While enabled, the text takes the button's own tint; once disabled it must match the
        // plain button.
        EXPECT_EQ(colour(name),
                  QQmlProperty::read(bar->findChild<QQuickItem*>(name), "tint").value<QColor>())
            << name;
      } else {
        EXPECT_EQ(colour(name), plain) << name;
      }
    }
  }
}

// ---- the full-screen bar

TEST(DeskInputFullBar, HidesAndComesBackOnTime) {
  using namespace std::chrono_literals;
  FullBarState bar;
  FullBarState::Clock::time_point clock{std::chrono::hours(1)};
  // The bar asks this function for the time, so the test moves time itself and nothing has to be
  // waited for.
  bar.now = [&] { return clock; };
  // Moves the clock and then runs the check that the timer would run. Going to 1 ms before a
  // deadline and then 1 ms further pins down the exact moment.
  auto after = [&](std::chrono::milliseconds d) {
    clock += d;
    bar._due();
  };
  bar.begin();
  after(2999ms);
  EXPECT_TRUE(bar.shown());
  after(1ms);
  EXPECT_FALSE(bar.shown()) << "the handle 3 s after full screen began";

  bar.enter();
  EXPECT_TRUE(bar.shown());
  EXPECT_FALSE(bar.pending()) << "entering starts no timer";
  after(60s);
  EXPECT_TRUE(bar.shown()) << "shown while hovered";
  // Leaving starts 900 ms, coming back after 500 drops them, and the second leave starts anew. The
  // bar is thus still there 1399 ms after the first leave and gone 1 ms later.
  bar.leave();
  after(500ms);
  bar.enter();
  bar.leave();
  after(899ms);
  EXPECT_TRUE(bar.shown()) << "re-entering cancelled the first 900 ms";
  after(1ms);
  EXPECT_FALSE(bar.shown()) << "hidden 900 ms after leaving";

  bar.tapHandle();
  EXPECT_TRUE(bar.shown());
  after(5999ms);
  EXPECT_TRUE(bar.shown());
  after(1ms);
  EXPECT_FALSE(bar.shown()) << "6 s after a tap";

  bar.enter();
  // Hiding by hand overrules the hover. The pointer has to leave and enter again before the bar
  // returns.
  bar.hide();
  EXPECT_FALSE(bar.shown()) << "the hide button, even while hovered";
  bar.leave();
  bar.enter();
  EXPECT_TRUE(bar.shown());
  // After end() the leave below starts no countdown, so a second later the bar is still in its
  // last state.
  bar.end();
  bar.leave();
  after(1s);
  EXPECT_TRUE(bar.shown()) << "a bar taken off screen changes no more";

  // The bar gets the window's width less 24, but at least 120: 1280 − 24 = 1256, while 143 − 24 =
  // 119 is raised to 120.
  EXPECT_EQ(FullBarState::widthLimit(100), 120);
  EXPECT_EQ(FullBarState::widthLimit(143), 120);
  EXPECT_EQ(FullBarState::widthLimit(1280), 1256);
}

}  // namespace
}  // namespace tolva::ui
