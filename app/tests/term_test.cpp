// The terminal tab over the stand-in library: the emulator's cells and keys, the duration text,
// the ends of a shell's channel (exit codes, errors, kept sessions), the listing's outcomes, and
// the view's first size frame and read-only keys.
#include <memory>

#include <QFile>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/core/dialogs.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"
#include "app/session/term_emulator.hpp"
#include "app/session/terminal_tab.hpp"
#include "app/session/terminal_view.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::Stub;
using test::waitUntil;

std::string termHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string termUnhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// One typed frame: kind, 32-bit big-endian length, payload.
std::string termFrame(int kind, const std::string& payload) {
  std::string out(1, static_cast<char>(kind));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out + payload;
}

TEST(TermEmulator, WideCharactersColoursAndScrollback) {
  TermEmulator e(10, 3);
  e.write("你a");
  EXPECT_EQ(e.cell(0, 0).text, "你");
  EXPECT_EQ(e.cell(0, 0).width, 2);
  EXPECT_TRUE(e.cell(0, 1).text.isEmpty()) << "the right half of the wide character";
  EXPECT_EQ(e.cell(0, 2).text, "a");
  EXPECT_EQ(e.cursorCol(), 3);
  EXPECT_EQ(e.screenText(), "你a");

  e.write("\r\n\x1b[31mr\x1b[38;5;196mx\x1b[38;2;1;2;3my\x1b[0m\x1b[1;7mb");
  EXPECT_FALSE(e.cell(1, 0).defaultFg);
  EXPECT_GT(e.cell(1, 0).fg.red(), 100);
  EXPECT_LT(e.cell(1, 0).fg.green(), 100);
  EXPECT_EQ(e.cell(1, 1).fg, QColor(255, 0, 0)) << "256-colour red";
  EXPECT_EQ(e.cell(1, 2).fg, QColor(1, 2, 3));
  EXPECT_TRUE(e.cell(1, 3).bold);
  EXPECT_TRUE(e.cell(1, 3).reverse);

  // Lines that leave the top go to the scrollback; the alternate screen keeps it.
  e.write("\r\nthree\r\nfour");
  EXPECT_EQ(e.scrollback(), 1);
  EXPECT_EQ(e.cell(-1, 2).text, "a");
  e.write("\x1b[?1049h");
  EXPECT_TRUE(e.altScreen());
  EXPECT_EQ(e.screenText(), "");
  e.write("\x1b[?1049l");
  EXPECT_EQ(e.screenText(), "rxyb\nthree\nfour");
}

// A screen made smaller than the scroll region a program set keeps working (libvterm 0.1.4 left
// the top margin past the new bottom and moved a negative length at the next scroll).
TEST(TermEmulator, ShrinkingBelowTheScrollRegion) {
  TermEmulator e(41, 45);
  e.write("\x1b[10;40r\x1b[1;1Hab");
  e.resize(20, 5);
  EXPECT_EQ(e.cursorRow(), 0);
  EXPECT_EQ(e.cursorCol(), 2);
  for (int i = 0; i < 12; ++i) e.write("\r\nline");
  EXPECT_EQ(e.screenText(), "line\nline\nline\nline\nline");
  // The cursor in the top row of a screen that loses its top row stays on the screen.
  TermEmulator f(10, 2);
  f.write("\r\nbelow\x1b[H");
  f.resize(10, 1);
  EXPECT_EQ(f.cursorRow(), 0);
  f.write("up");
  EXPECT_EQ(f.screenText(),
            "upl"
            "ow");
}

// A line that comes back from the scrollback into a narrower screen than it left: a wide
// character cut by the new edge is dropped, not half written into the next row.
TEST(TermEmulator, ScrollbackLinesComeBackIntoANarrowerScreen) {
  TermEmulator e(20, 2);
  e.write("0123456789012你\r\nnext\r\nlast");
  ASSERT_EQ(e.scrollback(), 1);
  e.resize(14, 3);
  EXPECT_EQ(e.scrollback(), 0);
  EXPECT_EQ(e.screenText(), "0123456789012\nnext\nlast");
  EXPECT_EQ(e.cell(0, 13).width, 1);
}

// Repeats (CSI b) print the last character again, also across writes and over a wrap; libvterm
// 0.1.4's own looped for ever before any character and crashed on a wide one over a row's end;
// sequences cancelled or with too many arguments.
TEST(TermEmulator, RepeatsPrintTheLastCharacter) {
  struct Case {
    std::vector<QByteArray> writes;
    int cols;
    QString text;
  };
  const Case cases[] = {
      {{"\x1b[3b"}, 10, ""},
      {{"a\x1b[3b"}, 10, "aaaa"},
      {{"x\x1b[", "2b"}, 10, "xxx"},
      {{"\xe4\xbd", "\xa0\x1b[2b"}, 10, "你你你"},
      {{"a你\x1b[10b"}, 11, "a你你你你你\n你你你你你\n你"},
      {{"q\x1b]0;title b\x07\x1b[1b"}, 10, "qq"},
      {{"z\x1b[2;7b\x1b[?3b"}, 10, "zzz"},
      // Sequences past libvterm's 16 arguments (its parser wrote past them) are dropped.
      {{"\x1b[" + QByteArray(20, ':') + "mok"}, 10, "ok"},
      {{"\x1b[1;2;3;4;5;6;7;8;9;", "10;11;12;13;14;15;16;17Hok"}, 10, "ok"},
      {{"\x1b[3", "\x1b[2Cx\x18\x1b[5\x18y"}, 10, "  xy"},
      // A byte above ASCII and a second ESC inside an escape: neither ends the character before
      // it, and a repeat after them is still expanded here (libvterm's own crashed on a wide one).
      {{"\xe6\x96\x1b\xad\x1b[b[77b"}, 47, "\xef\xbf\xbd\xef\xbf\xbd[77b"},
      {{"\xe6\x96\xad\x1b.\x1b[b[37b"}, 17, "\xe6\x96\xad\xe6\x96\xad[37b"},
  };
  for (const Case& c : cases) {
    TermEmulator e(c.cols, 4);
    for (const QByteArray& w : c.writes) e.write(w);
    EXPECT_EQ(e.screenText(), c.text) << c.writes.back().toStdString();
  }
}

// A few kilobytes of repeats print one screen of characters at most (libvterm 0.1.4 copied the
// megabytes they made onto its stack and crashed); long text goes in slices, without splitting a
// character.
TEST(TermEmulator, AFloodOfRepeatsPrintsAScreenAtMost) {
  TermEmulator e(80, 24);
  qint64 now = 1000;
  e.monotonicMs = [&now] { return now; };
  QByteArray flood;
  for (int i = 0; i < 1820; ++i) flood += "a\x1b[1920b";
  ASSERT_EQ(flood.size(), 14560);
  e.write(flood);
  // The first a, one screen of repeats, then each later a once.
  const int printed = 1 + 1920 + 1819;
  EXPECT_EQ(e.scrollback(), printed / 80 - 23);
  const QStringList lines = e.screenText().split('\n');
  ASSERT_EQ(lines.size(), 24);
  EXPECT_EQ(lines.front(), QString(80, 'a'));
  EXPECT_EQ(lines.back(), QString(printed % 80, 'a'));
  // Once the budget refilled the next write repeats again, and the screen still takes text.
  now += TermEmulator::kRepeatRefill.count();
  e.write("\r\nb\x1b[2b ok");
  EXPECT_EQ(e.screenText().split('\n').back(), "bbb ok");

  TermEmulator wide(200, 80);
  QByteArray text = "xy";
  for (int i = 0; i < 60000; ++i) text += "你";
  ASSERT_GT(text.size(), 2 * TermEmulator::kSliceBytes);
  wide.write(text);
  const QString screen = wide.screenText();
  EXPECT_FALSE(screen.contains(QChar(0xfffd))) << "a character split between slices";
  // Rows of 100: "xy" and 99 in the first, one in the last; the screen shows the last 80.
  EXPECT_EQ(screen.count(QStringLiteral("你")), 79 * 100 + 1);
}

// The budget is over time, not per write: a flood of small writes of repeats prints a screen's
// worth per refill time however it is cut, so that it cannot keep the window's thread busy.
TEST(TermEmulator, RepeatsInManySmallWritesShareOneBudget) {
  const int cols = 200, rows = 80, screen = cols * rows;
  TermEmulator e(cols, rows);
  qint64 now = 5000;
  e.monotonicMs = [&now] { return now; };
  // From the top, a letter and repeats that fill the screen with it (and no more, which would
  // scroll); each one written later shows only as far as its repeats printed.
  auto letterWrite = [&](char letter) {
    return "\x1b[H" + QByteArray(1, letter) + "\x1b[" + QByteArray::number(screen - 1) + "b";
  };
  auto count = [&e](QChar letter) { return e.screenText().count(letter); };
  e.write(letterWrite('a'));
  ASSERT_EQ(count('a'), screen);
  // At one instant, a thousand more get their own letter and the one repeat left in all.
  for (int i = 0; i < 1000; ++i) e.write(letterWrite('b'));
  EXPECT_EQ(count('b'), 2);
  EXPECT_EQ(count('a'), screen - 2);
  // A tenth of the refill time later, a tenth of a screen.
  now += TermEmulator::kRepeatRefill.count() / 10;
  e.write(letterWrite('c'));
  EXPECT_EQ(count('c'), 1 + screen / 10);
  // Paced writes a millisecond apart, each of a letter and its repeats: a screen's worth at
  // first, then a fiftieth of one per millisecond, where each write used to print a screen.
  TermEmulator paced(cols, rows);
  paced.monotonicMs = [&now] { return now; };
  const int writes = 100;
  for (int i = 0; i < writes; ++i) {
    ++now;
    paced.write("d\x1b[65535b");
  }
  const qint64 perMs = screen / TermEmulator::kRepeatRefill.count();
  const qint64 printed =
      static_cast<qint64>(paced.scrollback()) * cols + paced.screenText().count('d');
  EXPECT_EQ(printed, writes + screen + (writes - 1) * perMs);
  // A long pause refills one screen, not more: the screen's repeats and one left.
  now += 100 * TermEmulator::kRepeatRefill.count();
  e.write(letterWrite('e'));
  ASSERT_EQ(count('e'), screen);
  e.write(letterWrite('f'));
  EXPECT_EQ(count('f'), 2);
}

TEST(TermEmulator, KeysAndSizesComeOutAsTheRemoteTakesThem) {
  TermEmulator e(80, 24);
  QByteArray out;
  QObject::connect(&e, &TermEmulator::output, [&](const QByteArray& b) { out += b; });
  std::vector<std::pair<int, int>> sizes;
  QObject::connect(&e, &TermEmulator::resized, [&](int c, int r) { sizes.emplace_back(c, r); });
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    QByteArray sent;
  };
  const Case cases[] = {
      {Qt::Key_A, Qt::NoModifier, "a", "a"},
      {Qt::Key_A, Qt::ShiftModifier, "A", "A"},
      {Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
      {Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
      {Qt::Key_Backspace, Qt::NoModifier, "\x08", "\x7f"},
      {Qt::Key_Up, Qt::NoModifier, "", "\x1b[A"},
      {Qt::Key_unknown, Qt::NoModifier, "你", "你"},
  };
  for (const Case& c : cases) {
    out.clear();
    EXPECT_TRUE(TerminalView::sendKey(e, c.key, c.mods, c.text)) << c.sent.toStdString();
    EXPECT_EQ(out, c.sent);
  }
  EXPECT_FALSE(TerminalView::sendKey(e, Qt::Key_Shift, Qt::ShiftModifier, ""));
  e.resize(80, 24);
  EXPECT_TRUE(sizes.empty());
  e.resize(100, 30);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{100, 30}}));
  // A box narrower than two cells: a wide character still has room.
  e.resize(1, 1);
  EXPECT_EQ(e.cols(), 2);
  e.write("你你");
  EXPECT_EQ(e.screenText(), "你");
}

// A state booted over the stand-in in English; toasts kept.
class TermTab : public testing::Test {
 protected:
  TermTab() {
    Dialogs::I().setHasScreen(true);
    QObject::connect(&Dialogs::I(), &Dialogs::toastAsked, &receiver,
                     [this](const QString& text, bool error) {
                       toasts.push_back({text, error});
                     });
  }
  ~TermTab() override { Dialogs::I().setHasScreen(false); }
  void boot(const Json& ops) {
    Json all = {{"status", test::statusReply()}, {"settings", {{"$settings", true}}}};
    for (const auto& [k, v] : ops.items()) all[k] = v;
    stub.write(Json{
        {"daemon", true}, {"version", ""}, {"settings", {{"ui", {{"lang", "en"}}}}}, {"ops", all}});
    t.timing.refreshPeriod = std::chrono::hours(1);
    test::run(t.boot(true, stub.dir()));
    ASSERT_TRUE(t.ready());
  }
  static Json listReply(const Json& sessions, int keep = 1800) {
    return {{"ok", true}, {"why", Json{{"keep", keep}, {"sessions", sessions}}.dump()}};
  }
  // A shell's stream: the open reply's why, then the bytes; held open until `until` exists.
  static Json shell(const std::string& why, const std::string& bytes, const QString& until = {}) {
    Json r = {{"$frames", Json::array({Json{{"ok", true}, {"why", why}}})},
              {"$hex", termHex(bytes)}};
    if (!until.isEmpty()) r["$until"] = until.toStdString();
    return r;
  }
  std::vector<Json> handlesOf(const char* svc) const {
    std::vector<Json> handles;
    for (const Json& line : stub.log("request")) {
      if (line["req"].value("op", "") == "open" && line["req"]["req"].value("svc", "") == svc)
        handles.push_back(line["handle"]);
    }
    return handles;
  }
  std::vector<Json> closedOf(const char* svc) const {
    const std::vector<Json> handles = handlesOf(svc);
    std::vector<Json> out;
    for (const Json& c : stub.log("close")) {
      if (std::find(handles.begin(), handles.end(), c["handle"]) != handles.end())
        out.push_back(c["handle"]);
    }
    return out;
  }
  // The bytes written on the streams that opened a service, in order.
  std::string writtenOn(const char* svc) const {
    const std::vector<Json> handles = handlesOf(svc);
    std::string out;
    for (const Json& w : stub.log("write")) {
      if (std::find(handles.begin(), handles.end(), w["handle"]) != handles.end())
        out += termUnhex(w.value("hex", ""));
    }
    return out;
  }

  Stub stub;
  Tolva t{nullptr};
  QObject receiver;
  std::vector<std::pair<QString, bool>> toasts;
};

TEST_F(TermTab, DurationTexts) {
  boot(Json::object());
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{3600, "1 h"}, {3660, "61 min"}, {5400, "90 min"},
                        {7200, "2 h"}, {59.4, "59 s"},   {59.6, "1 min"},
                        {90, "2 min"}, {0, "0 s"},       {1800, "30 min"}};
  for (const Case& c : cases) EXPECT_EQ(fmtDur(c.seconds), c.text) << c.seconds;
}

// How a shell's channel ends: the phase, the last line written to the emulator or the card.
TEST_F(TermTab, TheEndOfAShellsChannel) {
  // A character split across two output frames, and output of the other kind.
  const std::string out = termFrame(3, "\xe4\xbd") + termFrame(3, "\xa0!") + termFrame(4, " ok");
  struct Case {
    const char* name;
    std::string why;
    std::string tail;
    const char* phase;
    const char* last;  // the emulator's last line, or the card's text
  };
  const Case cases[] = {
      {"exit frames of 3 and 5 bytes are ignored", "",
       termFrame(5, std::string("\0\0\0", 3)) + termFrame(5, std::string("\0\0\0\0\1", 5)), "ended",
       "[Session ended]"},
      {"an exit of four 0xFF bytes", R"({"id":4,"keep":1800})", termFrame(5, "\xff\xff\xff\xff"),
       "ended", "[Session ended，exit -1]"},
      {"the last exit code wins", "{}",
       termFrame(5, std::string("\0\0\0\1", 4)) + termFrame(5, std::string("\0\0\0\3", 4)), "ended",
       "[Session ended，exit 3]"},
      {"kept for 30 minutes", R"({"id":4,"keep":1800})", "", "lost",
       "Connection lost; terminal session 4 is still kept there（30 min）"},
      {"nothing kept", R"({"id":4,"keep":0})", "", "ended", "[Session ended]"},
      {"no session ID", R"({"keep":1800})", "", "ended", "[Session ended]"},
      {"attached elsewhere", R"({"id":4,"keep":1800})", termFrame(6, "终端会话 4 在别处接上了"),
       "taken", "Terminal session 4 was attached elsewhere"},
      {"another error", R"({"id":4,"keep":1800})", termFrame(6, "坏\xff了"), "error", "坏\uFFFD了"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"open:term", listReply(Json::array())}, {"open:pty", shell(c.why, out + c.tail)}});
    TerminalTabState tab(t, nullptr);
    tab.setPeer("B");
    tab.start();
    ASSERT_TRUE(waitUntil([&] {
      return tab.phase() != "listing" && tab.phase() != "connecting" && tab.phase() != "open";
    }));
    EXPECT_EQ(tab.phase(), c.phase);
    const QStringList lines = tab.terminal()->screenText().split('\n');
    EXPECT_EQ(lines.front(), "你! ok") << "one character from two frames";
    QString shown = lines.back();
    if (tab.phase() == "lost") shown = tab.lostText();
    if (tab.phase() == "taken") shown = tab.takenText();
    if (tab.phase() == "error") shown = tab.errorText();
    EXPECT_EQ(shown, QString::fromUtf8(c.last));
    if (QString(c.phase) == "ended") {
      const int row = static_cast<int>(lines.size()) - 1;
      EXPECT_FALSE(tab.terminal()->cell(row, 0).bold);
    }
    EXPECT_EQ(tab.conn(), nullptr);
  }
}

// A kept session that the peer no longer has when the tab comes back for it.
TEST_F(TermTab, AKeptSessionGoneWithAPeersRestartSaysSo) {
  boot({{"open:term",
         Json::array(
             {listReply(Json::array()),
              Json{{"ok", false}, {"why", "没有终端会话 4（超时关掉了，或者不是这台设备开的）"}}})},
        {"open:pty", shell(R"({"id":4,"keep":1800})", termFrame(3, "x"))}});
  TerminalTabState tab(t, nullptr);
  tab.setPeer("B");
  tab.start();
  ASSERT_TRUE(waitUntil([&] { return tab.phase() == "lost"; }));
  EXPECT_EQ(tab.lostText(), "Connection lost; terminal session 4 is still kept there（30 min）");
  tab.open(QVariant(qint64(4)));
  ASSERT_TRUE(waitUntil([&] { return tab.phase() == "error"; }));
  EXPECT_EQ(tab.errorText(),
            "Terminal session 4 is no longer kept there: the device started again or closed it");
}

// Listing: who gets the chooser, who a new shell at once, and a refusal.
TEST_F(TermTab, ListingChoosesOrOpensAtOnce) {
  const Json detached = {{"id", 7},           {"attached", false}, {"detached_secs", 120},
                         {"left_secs", 1680}, {"created", 1.7e9},  {"shell", "bash"},
                         {"cols", 80},        {"rows", 24},        {"last", "$ ls"}};
  Json attached = detached;
  attached["attached"] = true;
  attached["id"] = 8;
  struct Case {
    const char* name;
    Json list;
    const char* phase;
  };
  const Case cases[] = {
      {"no sessions", listReply(Json::array()), "ended"},
      {"only attached ones", listReply(Json::array({attached})), "ended"},
      {"the peer does not answer", Json{{"ok", false}, {"why", "对方没回：超时"}}, "ended"},
      {"one detached", listReply(Json::array({attached, detached, 3})), "choose"},
      {"a refusal", Json{{"ok", false}, {"why", "不给"}, {"auth", "denied"}}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"open:term", c.list}, {"open:pty", shell("{}", "")}});
    const std::size_t shells = handlesOf("pty").size();
    TerminalTabState tab(t, nullptr);
    tab.setPeer("B");
    tab.start();
    ASSERT_TRUE(waitUntil([&] { return tab.phase() == c.phase; })) << tab.phase().toStdString();
    if (tab.phase() == "choose") {
      ASSERT_EQ(tab.sessions().size(), 2u) << "entries that are no objects are left out";
      EXPECT_EQ(tab.keepSecs(), 1800);
      const QVariantMap row = tab.sessionList()[1].toMap();
      EXPECT_EQ(tab.rowTitle(row), "Session 7  ·  bash  ·  detached 2 min ago, kept 28 min more");
      EXPECT_TRUE(tab.rowSubtitle(row).endsWith("  ·  80×24  ·  $ ls"));
      EXPECT_EQ(tab.rowTitle(tab.sessionList()[0].toMap()),
                "Session 8  ·  bash  ·  attached elsewhere");
      EXPECT_EQ(tab.listDesc(),
                "After a disconnect the shell keeps running there (30 min): attach to continue, "
                "output printed meanwhile is replayed");
      EXPECT_EQ(handlesOf("pty").size(), shells) << "no shell opened";
    } else if (tab.phase() == "ended") {
      EXPECT_EQ(handlesOf("pty").size(), shells + 1);
    }
  }
}

// The sessions dialog over an open shell: closing a row lists again, Attach opens that session.
TEST_F(TermTab, TheSessionsDialogClosesAndAttaches) {
  const Json kept = {{"id", 7}, {"attached", false}, {"shell", "bash"}, {"cols", 80}, {"rows", 24}};
  Json held = shell(R"({"id":3,"keep":1800})", termFrame(3, "x"));
  held["$hold"] = true;
  boot({{"open:term", Json::array({listReply(Json::array()), listReply(Json::array({kept})),
                                   Json{{"ok", false}, {"why", "没有这个会话"}},
                                   listReply(Json::array({kept}))})},
        {"open:pty", held}});
  TerminalTabState tab(t, nullptr);
  tab.setPeer("B");
  tab.start();
  ASSERT_TRUE(waitUntil([&] { return tab.phase() == "open"; }));
  tab.sessionsDialog();
  ASSERT_TRUE(waitUntil([&] { return tab.dialogOpen(); }));
  ASSERT_EQ(tab.dialogSessions().size(), 1);
  tab.closeSession(7);
  ASSERT_TRUE(waitUntil([&] { return !toasts.empty(); }));
  EXPECT_EQ(toasts.back(), std::make_pair(QString("没有这个会话"), true));
  ASSERT_TRUE(waitUntil([&] { return stub.requests("open").size() >= 5; }));
  EXPECT_EQ(stub.requests("open")[3]["req"],
            (Json{{"svc", "term"}, {"op", "close"}, {"id", 7}, {"cols", 0}, {"rows", 0}}));
  EXPECT_TRUE(tab.dialogOpen()) << "the dialog stays with the list fetched again";
  const int cols = tab.terminal()->cols();
  tab.dialogDone("attach", 7);
  EXPECT_FALSE(tab.dialogOpen());
  ASSERT_TRUE(waitUntil([&] { return stub.requests("open").size() >= 6; }));
  EXPECT_EQ(stub.requests("open")[5]["req"],
            (Json{{"svc", "term"}, {"op", "attach"}, {"id", 7}, {"cols", cols}, {"rows", 24}}));
}

// The view in its tab: the first frame on the shell's stream is the view's size, keys reach the
// shell only while it is open, and closing a kept session lists again.
TEST_F(TermTab, TheViewSizesTheShellAndTypesOnlyWhileOpen) {
  const QString until = stub.path("end");
  boot({{"open:term", listReply(Json::array())},
        {"open:pty", shell(R"({"id":4,"keep":1800})", termFrame(3, "hello\r\n"), until)}});
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Tolva\nTerminalTab { width: 800; height: 600; peer: "
      "\"B\" }\n",
      QUrl());
  std::unique_ptr<QObject> view(component.create());
  ASSERT_TRUE(view) << component.errorString().toStdString();
  auto* tab = view->findChild<TerminalTabState*>();
  auto* term = view->findChild<TerminalView*>("terminal");
  ASSERT_TRUE(tab && term);
  auto press = [&](int key, const QString& text) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(term, &e);
    return e.isAccepted();
  };
  EXPECT_FALSE(press(Qt::Key_X, "x")) << "read-only before the shell opens";

  ASSERT_TRUE(waitUntil([&] { return term->text() == "hello"; })) << term->text().toStdString();
  ASSERT_EQ(tab->phase(), "open");
  const int cols = static_cast<int>(term->width() / term->cellSize().width());
  const int rows = static_cast<int>(term->height() / term->cellSize().height());
  ASSERT_NE(cols, 80);
  EXPECT_EQ(term->emulator()->cols(), cols);
  const Json req = stub.requests("open").back()["req"];
  EXPECT_EQ(req.value("cols", 0), cols);
  EXPECT_EQ(req.value("rows", 0), rows);
  EXPECT_EQ(req.value("term", ""), "xterm-256color");
  const std::string size = {7,
                            0,
                            0,
                            0,
                            4,
                            static_cast<char>(cols >> 8),
                            static_cast<char>(cols & 0xff),
                            static_cast<char>(rows >> 8),
                            static_cast<char>(rows & 0xff)};
  ASSERT_TRUE(waitUntil([&] { return !writtenOn("pty").empty(); }));
  EXPECT_EQ(writtenOn("pty"), size) << "the size frame first, nothing typed before";
  EXPECT_EQ(tab->sessionIdValue().toLongLong(), 4);
  EXPECT_NE(view->findChild<QObject*>("term-sessions-btn"), nullptr);

  EXPECT_TRUE(press(Qt::Key_Y, "y"));
  EXPECT_TRUE(waitUntil([&] { return writtenOn("pty") == size + termFrame(1, "y"); }));
  view->setProperty("width", 600);
  const int narrower = term->emulator()->cols();
  EXPECT_LT(narrower, cols);
  ASSERT_TRUE(waitUntil([&] { return writtenOn("pty").size() == size.size() + 6 + 9; }));
  EXPECT_EQ(writtenOn("pty").substr(size.size() + 6, 5), std::string({7, 0, 0, 0, 4}))
      << "a resize sends the new size";

  QFile(until).open(QIODevice::WriteOnly);
  ASSERT_TRUE(waitUntil([&] { return tab->phase() == "lost"; }));
  const std::string before = writtenOn("pty");
  EXPECT_FALSE(press(Qt::Key_Z, "z")) << "read-only once the channel ended";
  EXPECT_EQ(writtenOn("pty"), before);
  EXPECT_NE(view->findChild<QObject*>("term-reattach"), nullptr);
}

// A later open replaces the emulator: the earlier channel is closed as it arrives and the tab
// follows only the later one.
TEST_F(TermTab, ALaterOpenWins) {
  Json first = shell(R"({"id":1,"keep":1800})", termFrame(3, "first"));
  Json second = shell(R"({"id":2,"keep":1800})", termFrame(3, "second"));
  first["$hold"] = true;
  second["$hold"] = true;
  boot({{"open:term", listReply(Json::array())}, {"open:pty", Json::array({first, second})}});
  TerminalTabState tab(t, nullptr);
  tab.setPeer("B");
  tab.open(QVariant());
  tab.open(QVariant());
  ASSERT_TRUE(waitUntil([&] { return tab.phase() == "open" && closedOf("pty").size() == 1; }));
  ASSERT_TRUE(tab.sessionId());
  const QString seen = *tab.sessionId() == 1 ? "first" : "second";
  ASSERT_TRUE(waitUntil([&] { return tab.terminal()->screenText() == seen; }));
  EXPECT_NE(closedOf("pty")[0], Json(tab.conn()->handle()));
  EXPECT_EQ(tab.phase(), "open");
}

// A daemon that reads nothing (stopped, or a peer that stopped reading) leaves the event loop
// running while keys and sizes wait; once it reads again they arrive in the order they were made.
TEST_F(TermTab, KeysWaitForAStalledDaemonInOrder) {
  const QString stall = stub.path("reads-again");
  Json pty = shell(R"({"id":5,"keep":1800})", termFrame(3, "$ "), stub.path("end"));
  pty["$stall"] = stall.toStdString();
  boot({{"open:term", listReply(Json::array())}, {"open:pty", pty}});
  TerminalTabState tab(t, nullptr);
  tab.setPeer("B");
  tab.open(QVariant());
  ASSERT_TRUE(waitUntil([&] { return tab.terminal()->screenText() == "$"; }));
  int beats = 0;
  QTimer beat;
  QObject::connect(&beat, &QTimer::timeout, [&] { ++beats; });
  beat.start(5);
  TermEmulator* term = tab.terminal();
  for (const char c : std::string("ls -l")) term->unichar(static_cast<char32_t>(c), 0);
  term->resize(100, 30);
  term->key(VTERM_KEY_ENTER, 0);
  EXPECT_TRUE(waitUntil([&] { return beats >= 20; })) << "the event loop stood still";
  EXPECT_EQ(writtenOn("pty"), "") << "written while the daemon reads nothing";
  QFile(stall).open(QIODevice::WriteOnly);
  std::string want = termFrame(7, std::string({0, 80, 0, 24}));
  for (const char c : std::string("ls -l")) want += termFrame(1, std::string(1, c));
  want += termFrame(7, std::string({0, 100, 0, 30})) + termFrame(1, "\r");
  EXPECT_TRUE(waitUntil([&] { return writtenOn("pty") == want; })) << termHex(writtenOn("pty"));
}

}  // namespace
}  // namespace tolva::ui
