// The chat over the stand-in library: the host side's viewers, lines, windows and answers from
// the daemon's events, and the panel's lines, empty text and trimmed input on both sides.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <gtest/gtest.h>

#include "app/core/tolva.hpp"
#include "app/session/desk_chat.hpp"
#include "app/session/desk_session.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;

// Drives the host-side chat model, the chat panel and a session by hand-made events and compares
// what they then show. The fixture boots a Tolva over a scripted stub, hangs a DeskChatHost on it,
// and the tests feed events in through _on instead of waiting for a daemon. Each test gets a fresh
// stub, host and counter, but within a test every step builds on the state left by the one before.
// The panel tests reuse this fixture and load the real QML on top, bound either to the host with a
// peer or to a DeskSession.
class ChatHostModel : public testing::Test {
 protected:
  void SetUp() override {
    // 222 is connected under the name this machine knows for it.
    Json ops = {{"status", statusReply({{"peers", {{{"id", "222"}, {"name", "书房"}}}}})},
                {"settings", {{"$settings", true}}},
                {"chat", Json::array({{{"ok", true}},
                                      {{"ok", false}, {"why", "222 现在没在看本机的桌面"}},
                                      {{"ok", false}}})}};
    // The stub's files must be in place before boot points Tolva at its directory. The language is
    // set to English because the tests compare translated text word for word.
    stub.write({{"daemon", true}, {"settings", {{"ui", {{"lang", "en"}}}}}, {"ops", ops}});
    // An hour is far longer than a test runs, so no periodic refresh cuts in between the steps.
    t.timing.refreshPeriod = std::chrono::hours(1);
    run(t.boot(true, stub.dir()));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a Tolva
    // that did not come up.
    ASSERT_TRUE(t.ready());
    host.setOverlay(&overlay);
    QObject::connect(&host, &DeskChatHost::changed, [this] { ++notified; });
  }
  static Json desk(const char* from, bool on, const char* name = "甲机") {
    return {{"ev", "desk"}, {"from", from}, {"name", name}, {"on", on}};
  }
  // A chat event always names its sender; tests that need a missing or empty sender write the JSON
  // out themselves.
  static Json chat(const char* from, const char* text, const char* name = "甲机") {
    return {{"ev", "chat"}, {"from", from}, {"name", name}, {"text", text}};
  }
  std::vector<QString> texts(const QString& peer) {
    std::vector<QString> out;
    for (const ChatMsg& m : host.chatOf(peer)) out.push_back(m.text);
    return out;
  }
  // Peer and inset of each open window, in the order they were opened, so one comparison covers
  // which windows exist, their order and their place.
  std::vector<std::pair<QString, int>> windows() const {
    std::vector<std::pair<QString, int>> out;
    for (const auto& w : host.windowList()) out.emplace_back(w.peer, w.inset);
    return out;
  }
  std::vector<QString> viewerIds() const {
    std::vector<QString> out;
    for (const auto& v : host.viewers()) out.push_back(v.first);
    return out;
  }

  Stub stub;
  // host is built from t, so t has to be declared first; it is then also destroyed after host.
  Tolva t{nullptr};
  DeskChatHost host{t};
  QQuickItem overlay;
  int notified = 0;
};

// Only a desktop session marks a peer as watching, with whether it may control; a chat line
// alone does not, and the session's end takes the mark away.
TEST_F(ChatHostModel, DeskSessionsMarkWhoWatchesAndWhetherTheyControl) {
  // The same event as for a controlling peer plus view_only; without that key a desk session
  // counts as controlling.
  Json viewing = desk("333", true, "客厅");
  viewing["view_only"] = true;
  struct Case {
    const char* what;
    Json event;
    QString mark222;
    QString mark333;
    QString banner;
  };
  // The rows are cumulative: each event acts on the viewers left by the rows above, so their order
  // matters. 222 announces itself as 甲机 here, yet the banner shows 书房, the name from the status
  // reply.
  const Case cases[] = {
      {"nobody", Json::object(), "", "", ""},
      {"a chat line", chat("222", "hi"), "", "", ""},
      {"222 controls", desk("222", true), "Controlling this screen", "",
       "书房 is viewing and controlling this screen"},
      {"333 views", viewing, "Controlling this screen", "Viewing this screen",
       "书房 is viewing and controlling this screen\n客厅 is viewing this screen"},
      {"222 leaves", desk("222", false), "", "Viewing this screen", "客厅 is viewing this screen"},
      {"333 leaves", desk("333", false), "", "", ""},
  };
  for (const Case& c : cases) {
    // The first row holds an empty object, so nothing is sent and the starting state is checked.
    if (!c.event.empty()) host._on(c.event);
    EXPECT_EQ(host.viewMark("222"), c.mark222) << c.what;
    EXPECT_EQ(host.viewMark("333"), c.mark333) << c.what;
    EXPECT_EQ(host.watchingText(), c.banner) << c.what;
  }
}

TEST_F(ChatHostModel, EventsMakeViewersLinesAndOneWindowPerViewer) {
  host._on({{"ev", "chat"}, {"text", "x"}});
  host._on({{"ev", "desk"}, {"from", ""}, {"on", true}});
  EXPECT_EQ(notified, 0) << "events without from are ignored";
  EXPECT_TRUE(host.chats().empty());

  host._on(desk("333", true, "客厅"));
  EXPECT_EQ(viewerIds(), (std::vector<QString>{"333"}));
  EXPECT_TRUE(windows().empty()) << "a viewer alone opens nothing";
  host._on(desk("333", false));
  EXPECT_TRUE(host.viewers().empty());
  // Looks into the map instead of calling chatOf, which hands out a list even for a peer that has
  // none yet.
  EXPECT_EQ(host.chats().count("333"), 0u) << "no list, no notice";

  host._on(chat("444", "你好"));
  EXPECT_EQ(viewerIds(), (std::vector<QString>{"444"})) << "a line without a desk event";
  EXPECT_EQ(windows(), (std::vector<std::pair<QString, int>>{{"444", 16}}));
  host._on(chat("444", "还在吗"));
  EXPECT_EQ(windows().size(), 1u) << "no second window";
  EXPECT_EQ(texts("444"), (std::vector<QString>{"你好", "还在吗"}));

  host._on(desk("444", false));
  EXPECT_FALSE(host.isViewer("444"));
  EXPECT_EQ(texts("444").back(), "They disconnected");
  EXPECT_TRUE(host.chatOf("444").back().notice);
  EXPECT_EQ(windows().size(), 1u) << "a peer that leaves keeps its window";
  host.close("444");
  host._on(desk("444", true));
  host._on(chat("444", "又来了"));
  EXPECT_EQ(windows().size(), 1u) << "a new line opens a closed window again";
  // The four are 你好, 还在吗, the disconnect notice and 又来了. Coming back with a desk event adds no
  // line of its own.
  EXPECT_EQ(texts("444").size(), 4u) << "a later session continues the list";

  // Three windows sit 24 px apart; closing one moves none, and the next takes the count's place.
  host._on(chat("555", "a"));
  host._on(chat("666", "b"));
  using W = std::vector<std::pair<QString, int>>;
  // The inset is 16 plus 24 for each window already open: 16, 40, 64.
  EXPECT_EQ(windows(), (W{{"444", 16}, {"555", 40}, {"666", 64}}));
  host.close("444");
  EXPECT_EQ(windows(), (W{{"555", 40}, {"666", 64}}));
  host.open("444");
  // Two windows were open when 444 came back, so it gets 16 + 2 * 24 = 64, the same inset as 666,
  // and goes to the end of the list.
  EXPECT_EQ(windows(), (W{{"555", 40}, {"666", 64}, {"444", 64}}));
  EXPECT_EQ(host.windowModel()->rowCount(), 3);

  // Without the layer no window opens; the lines collect and show when it opens later.
  host.setOverlay(nullptr);
  host._on(chat("777", "早"));
  EXPECT_EQ(windows().size(), 3u);
  EXPECT_EQ(texts("777"), (std::vector<QString>{"早"}));
  host.setOverlay(&overlay);
  host.open("777");
  // Three windows were open before this one: 16 + 3 * 24 = 88.
  EXPECT_EQ(windows().back(), (std::pair<QString, int>{"777", 88}));
}

TEST_F(ChatHostModel, TitlesPreferTheKnownName) {
  host._on(chat("222", "hi", "自称"));
  host._on(chat("888888888", "hi", "自称"));
  host._on(chat("999999999", "hi", ""));
  EXPECT_EQ(host.windowTitle("222"), "Chat with 书房") << "the name this machine knows";
  EXPECT_EQ(host.windowTitle("888888888"), "Chat with 自称") << "the announced name";
  // With neither a known nor an announced name the title falls back to the id, here nine digits in
  // groups of three.
  EXPECT_EQ(host.windowTitle("999999999"), "Chat with 999 999 999");
  // This event itself carries the name 甲机, but the peer leaves with it, so the title shows the id
  // and not that name.
  host._on(desk("888888888", false));
  EXPECT_EQ(host.windowTitle("888888888"), "Chat with 888 888 888")
      << "no longer a viewer: no announced name";
  EXPECT_EQ(host.viewTitle("222"), "Chat with 书房");
  EXPECT_EQ(host.viewTitle("123"), "Chat with 123");
}

TEST_F(ChatHostModel, RepliesGoToTheDaemonAndRefusalsSayWhy) {
  // The three answers scripted for the chat op are used up in order: accepted, refused with a
  // reason, refused without one.
  run(host.reply("222", "第一句"));
  run(host.reply("222", "第二句"));
  run(host.reply("222", "第三句"));
  const std::vector<Json> sent = stub.requests("chat");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Json{{"op", "chat"}, {"peer", "222"}, {"text", "第一句"}}));
  // A refused line stays in the list and the notice follows it directly, so three replies make
  // five entries. With no reason given, only the prefix remains.
  EXPECT_EQ(texts("222"),
            (std::vector<QString>{"第一句", "第二句", "Not sent：222 现在没在看本机的桌面",
                                  "第三句", "Not sent："}));
  const auto& lines = host.chatOf("222");
  EXPECT_TRUE(lines[0].mine && !lines[0].notice);
  EXPECT_TRUE(lines[2].notice && !lines[2].mine);
  EXPECT_TRUE(windows().empty()) << "an answer opens no window";
}

// A peer that sends without pause: the newest lines stay, each line is cut, and the list changes
// row by row (a list view keeps its other rows).
TEST_F(ChatHostModel, LinesAreCappedNewestFirstRowByRow) {
  // The reference is taken before any event, so the signals can be connected first; the events
  // below must then fill this same list.
  ChatLines& lines = host.chatOf("444");
  // These count rows, not signals. Both ends of a Qt row range are inclusive, hence last - first +
  // 1.
  int inserted = 0;
  int removed = 0;
  int reset = 0;
  QObject::connect(&lines, &QAbstractItemModel::rowsInserted,
                   [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
  QObject::connect(&lines, &QAbstractItemModel::rowsRemoved,
                   [&](const QModelIndex&, int first, int last) {
                     EXPECT_EQ(first, 0) << "the oldest goes";
                     removed += last - first + 1;
                   });
  QObject::connect(&lines, &QAbstractItemModel::modelReset, [&] { ++reset; });
  const int sent = 10000;
  // Each line's text is its own index, so the texts at the two ends tell exactly which lines were
  // kept.
  for (int i = 0; i < sent; ++i) {
    host._on(chat("444", QByteArray::number(i).constData()));
  }
  EXPECT_EQ(lines.count(), ChatLines::kMaxLines);
  EXPECT_EQ(lines[0].text, QString::number(sent - ChatLines::kMaxLines));
  EXPECT_EQ(lines.back().text, QString::number(sent - 1));
  // Every line is inserted, also those dropped later, so inserted minus removed equals the count.
  EXPECT_EQ(inserted, sent);
  EXPECT_EQ(removed, sent - ChatLines::kMaxLines);
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(windows().size(), 1u);

  // A line past the cut, with an emoji (two UTF-16 units) across it: the emoji goes whole.
  struct Case {
    QString text;
    qsizetype kept;
  };
  const QString emoji = QStringLiteral("😀");
  // Lengths are in UTF-16 units. In the last case the emoji's first half is the last unit that
  // would fit and its second half falls past the limit, so a plain cut would leave half a
  // character; one unit less is kept.
  const Case cases[] = {
      {QString(ChatLines::kMaxChars, 'x'), ChatLines::kMaxChars},
      {QString(ChatLines::kMaxChars + 50, 'y'), ChatLines::kMaxChars},
      {QString(ChatLines::kMaxChars - 1, 'z') + emoji + "tail", ChatLines::kMaxChars - 1},
  };
  for (const Case& c : cases) {
    host._on({{"ev", "chat"}, {"from", "444"}, {"text", c.text.toStdString()}});
    EXPECT_EQ(lines.back().text, c.text.left(c.kept));
  }
}

// ---- the panel

class ChatPanelView : public ChatHostModel {
 protected:
  // Builds a panel from QML with its notifier, and a peer if given, set as initial properties.
  // Returns null after a recorded failure, so callers assert on the result. The panel belongs to
  // the caller and must go before the engine, which as a fixture member outlives the test body.
  std::unique_ptr<ChatPanelBase> panel(QObject* notifier, const QString& peer = QString()) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent c(&engine);
    // The object name is also the prefix of the names looked up later, such as p-empty and
    // p-bubble-0.
    c.setData("import Tolva\nChatPanel { objectName: \"p\"; width: 300; height: 400 }\n", QUrl());
    QVariantMap props{{"notifier", QVariant::fromValue(notifier)}};
    if (!peer.isEmpty()) props["peer"] = peer;
    std::unique_ptr<QObject> o(c.createWithInitialProperties(props));
    if (!o) ADD_FAILURE() << c.errorString().toStdString();
    auto* p = qobject_cast<ChatPanelBase*>(o.get());
    // Ownership moves on only when the cast worked; otherwise o still deletes the object.
    if (p != nullptr) o.release();
    return std::unique_ptr<ChatPanelBase>(p);
  }
  // Types into the panel's field and sends as Enter does: the lines handed on.
  static QStringList type(ChatPanelBase& p, const QString& text) {
    QStringList out;
    const auto link =
        QObject::connect(&p, &ChatPanelBase::send, [&](const QString& line) { out << line; });
    auto* input = p.findChild<QQuickItem*>("chat-input");
    EXPECT_TRUE(input);
    if (input != nullptr) input->setProperty("text", text);
    QMetaObject::invokeMethod(&p, "_send");
    // The slot writes to the local list by reference, so it must be gone before this function
    // returns, or a later send would write to a dead list.
    QObject::disconnect(link);
    return out;
  }

  // The visual descendant with that name (list delegates have no object parent).
  static QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
    for (QQuickItem* child : root->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = itemNamed(child, name)) return found;
    }
    return nullptr;
  }

  QQmlEngine engine;
};

TEST_F(ChatPanelView, BlanksAreNotSentAndSurroundingBlanksGo) {
  // Declared before the panel, so the notifier outlives the panel that watches it.
  DeskSession s("111", false, t);
  auto p = panel(&s);
  ASSERT_TRUE(p);
  QObject::connect(p.get(), &ChatPanelBase::send, &s, &DeskSession::sendChat);
  auto* input = p->findChild<QQuickItem*>("chat-input");
  ASSERT_TRUE(input);
  struct Case {
    QString typed;
    QStringList sent;
    QString left;  // the field afterwards
  };
  // U+3000, the ideographic space, counts as blank too. When nothing is sent the field keeps what
  // was typed; after a send it is emptied. Line breaks inside the text survive, only those at the
  // ends go.
  const Case cases[] = {
      {"", {}, ""},
      {"   \t ", {}, "   \t "},
      {"\u3000\n", {}, "\u3000\n"},
      {"  早上好 ", {"早上好"}, ""},
      {"\tline one\nline two\n", {"line one\nline two"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type(*p, c.typed), c.sent) << c.typed.toStdString();
    EXPECT_EQ(input->property("text").toString(), c.left) << c.typed.toStdString();
  }
  ASSERT_EQ(s.chat.size(), 4u) << "two lines, each with the old-host notice (no config yet)";
  EXPECT_EQ(s.chat[0].text, "早上好");
  EXPECT_TRUE(s.chat[0].mine);
  ASSERT_TRUE(p->messages());
  EXPECT_EQ(p->messages()->count(), 4) << "the panel follows its session";
}

TEST_F(ChatPanelView, EmptyTextAndLinesFollowTheNotifier) {
  auto p = panel(&host, "222");
  ASSERT_TRUE(p);
  auto* empty = p->findChild<QQuickItem*>("p-empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->property("text").toString(), "No messages yet");
  host._on(chat("333", "not mine"));
  EXPECT_TRUE(empty->isVisible()) << "another peer's line";
  host._on(chat("222", "hello"));
  EXPECT_FALSE(empty->isVisible()) << "the first line replaces the text";
  // About 200 characters, far more than fit on one line of a 240 px bubble.
  const QString longLine = QString("long words wrap inside the bubble ").repeated(6).trimmed();
  // The first scripted answer accepts the line, so no notice follows and the reply stays last.
  run(host.reply("222", longLine));
  EXPECT_EQ(p->text(), "hello\n" + longLine);
  ASSERT_TRUE(p->messages());
  const ChatMsg& last = p->messages()->back();
  EXPECT_TRUE(last.mine);
  EXPECT_FALSE(last.notice);
  // Bubbles: the text's width up to 240 px, a long line wrapped; mine on the right.
  QQuickItem* shortOne = nullptr;
  QQuickItem* longOne = nullptr;
  // The list may create its bubbles some time after the lines arrive, so the lookup is repeated
  // until both are there.
  ASSERT_TRUE(test::waitUntil([&] {
    shortOne = itemNamed(p.get(), "p-bubble-0");
    longOne = itemNamed(p.get(), "p-bubble-1");
    return shortOne != nullptr && longOne != nullptr;
  }));
  EXPECT_LT(shortOne->width(), 120);
  EXPECT_EQ(longOne->width(), 240);
  EXPECT_GT(longOne->height(), 3 * shortOne->height());
  EXPECT_LT(shortOne->x(), 20) << "the peer's line on the left";
  // With a width of 240 the bubble starts at x = 48 and ends 12 px before the panel's right edge.
  EXPECT_EQ(longOne->x() + longOne->width(), 300 - 12) << "mine on the right";
}

TEST_F(ChatPanelView, UnreadCountsHostLinesWhileThePanelIsClosed) {
  DeskSession s("111", false, t);
  // The panel exists all through this test; what counts as open is the session's state set by
  // openChat, not whether a panel is there.
  auto p = panel(&s);
  ASSERT_TRUE(p);
  s._on({{"t", "chat"}, {"text", "one"}});
  s._on({{"t", "chat"}, {"text", "two"}});
  // A failed acknowledgement adds a notice with the reason to the list, but leaves the count at 2.
  s._on({{"t", "chat_ack"}, {"ok", false}, {"why", "乙机 没开界面，看不到"}});
  emit s.changed();
  EXPECT_EQ(s.unread, 2) << "host lines only, not notices";
  s.openChat(true);
  EXPECT_EQ(s.unread, 0);
  s._on({{"t", "chat"}, {"text", "three"}});
  EXPECT_EQ(s.unread, 0) << "read while open";
  // Adds two entries, the own line and the older-version notice, and neither shows up in the count
  // after closing.
  s.sendChat("mine");
  s.openChat(false);
  s._on({{"t", "chat"}, {"text", "four"}});
  EXPECT_EQ(s.unread, 1) << "own lines never count";
  emit s.changed();
  // The text joins all seven entries in order of arrival, notices included, while only four of
  // them came from the other side.
  EXPECT_EQ(p->text(),
            "one\ntwo\nNot seen by the other side（乙机 没开界面，看不到）\nthree\nmine\nThe other "
            "side runs an older version and may not get it\nfour");
}

}  // namespace
}  // namespace tolva::ui
