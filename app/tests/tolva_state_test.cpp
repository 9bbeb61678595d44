// The application state once booted: the facts drawn from the status, peers and their names,
// probes, the recent list, queued ui edits and the event subscription.
#include <unistd.h>

#include <QFile>
#include <gtest/gtest.h>

#include "app/core/json_qt.hpp"
#include "app/core/pool.hpp"
#include "app/core/tolva.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;

class State : public testing::Test {
 protected:
  // Boots a fresh state (attach mode: no subscription) over a daemon with this status.
  void boot(const Json& status, const Json& more = Json::object()) {
    Json ops = {{"status", status}, {"settings", {{"$settings", true}}}};
    for (const auto& [k, v] : more.items()) ops[k] = v;
    stub.write({{"daemon", true}, {"settings", settings}, {"ops", ops}});
    t.timing.refreshPeriod = std::chrono::hours(1);
    t.steadyNow = [this] { return now; };
    run(t.boot(true, stub.dir()));
    ASSERT_TRUE(t.ready()) << t.lastError().value_or("").toStdString();
  }

  Stub stub;
  Json settings = {{"ui", Json::object()}};
  Tolva t{nullptr};
  Tolva::Clock::time_point now{std::chrono::hours(1000)};
};

TEST_F(State, FactsOfThisDevice) {
  boot(statusReply({{"otp", "ab12cd"},
                    {"auth_mode", "password"},
                    {"candidates", Json::array({"10.0.0.2:1", "172.31.0.1:2", "172.32.0.1:3",
                                                "100.64.0.1:4", "192.168.1.5:5", "172.16.9.9:6",
                                                "172.1.0.1:7", "[fe80::1]:8"})}}));
  EXPECT_EQ(t.myId(), "123456789");
  EXPECT_EQ(t.runningName(), "本机");
  EXPECT_TRUE(t.serverUp());
  EXPECT_EQ(t.otp(), "ab12cd");
  EXPECT_FALSE(t.service());
  EXPECT_EQ(t.lanAddrs(),
            (QStringList{"10.0.0.2:1", "172.31.0.1:2", "192.168.1.5:5", "172.16.9.9:6"}));
  EXPECT_TRUE(t.authPassword()) << "no accept_password: the mode decides";
}

TEST_F(State, AcceptPasswordWinsOverTheMode) {
  boot(statusReply({{"accept_password", false}, {"auth_mode", "password"}}));
  EXPECT_FALSE(t.authPassword());
}

TEST_F(State, PeersTheirNamesAndPresence) {
  settings["ui"]["favorites"] = Json::array({7, {{"id", "555"}, {"name", "星标"}}});
  QFile peers(stub.path("peers.json"));
  ASSERT_TRUE(peers.open(QIODevice::WriteOnly));
  peers.write(R"({"444":{"name":""},"666":{"name":"认识的"}})");
  peers.close();
  QFile recent(stub.path("app_recent.json"));
  ASSERT_TRUE(recent.open(QIODevice::WriteOnly));
  recent.write(R"([{"id":"444","name":"最近的","at":1}])");
  recent.close();
  boot(statusReply(
      {{"peers",
        Json::array(
            {{{"id", "111"},
              {"name", "连着的"},
              {"via", Json::array({"fp:aa", "222"})},
              {"claimed", "999"},
              {"paths",
               Json::array({{{"kind", "relay"}, {"selected", false}},
                            {{"kind", "direct"}, {"selected", true}, {"rtt_ms", 12.5}}})}}})},
       {"lan",
        Json::array({{{"id", "111"}, {"name", "局域网里"}}, {{"id", "333"}, {"name", "旁边"}}})},
       {"macs", {{"111", Json::array({"aa:bb"})}}}}));
  EXPECT_EQ(t.nameOf("111"), "连着的");
  EXPECT_EQ(t.nameOf("222"), "连着的") << "an ID in the via list names the connected peer";
  EXPECT_EQ(t.nameOf("333"), "旁边");
  EXPECT_EQ(t.nameOf("444"), "最近的") << "an empty known name falls through";
  EXPECT_EQ(t.nameOf("666"), "认识的");
  EXPECT_EQ(t.nameOf("555"), "星标");
  EXPECT_EQ(t.nameOf("777"), "");
  EXPECT_EQ(t.claimedOf("222"), "999");
  EXPECT_EQ(t.macsOf("fp:aa"), QStringList{"aa:bb"});
  const auto path = t.pathOf("111");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->kind, "direct");
  EXPECT_EQ(path->rtt, 12.5);
  EXPECT_EQ(t.presence("111"), "connected") << "connected and on the LAN";
  EXPECT_EQ(t.presence("333"), "lan");
  EXPECT_EQ(t.presence("888"), "unknown");
  EXPECT_TRUE(t.isFavorite("555"));
  EXPECT_EQ(t.favorites().size(), 1u);
}

TEST_F(State, KnownPeersOfAServiceAreAskedAtMostEvery30s) {
  boot(statusReply({{"service", {{"state", "running"}}}}),
       {{"known", Json::array({{{"ok", true}, {"known", {{"111", "甲"}, {"222", 5}}}},
                               {{"ok", true}, {"known", {{"111", "乙"}}}}})}});
  ASSERT_TRUE(t.service());
  // Every exchange on the pool has ended before the requests are counted.
  auto settled = [] { return blockingPool().waitForDone(60'000); };
  ASSERT_TRUE(settled());
  ASSERT_TRUE(test::waitUntil([&] { return t.knownNames().value("111") == "甲"; }));
  EXPECT_TRUE(t.knownNames().contains("222"));
  EXPECT_EQ(t.knownNames().value("222"), "") << "a name that is no text";
  for (int i = 0; i < 3; ++i) {
    now += std::chrono::seconds(9);
    run(t.refresh());
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(stub.requests("known").size(), 1u);
  now += std::chrono::seconds(3);
  run(t.refresh());
  ASSERT_TRUE(settled());
  EXPECT_EQ(stub.requests("known").size(), 2u);
  EXPECT_TRUE(test::waitUntil([&] { return t.knownNames().value("111") == "乙"; }));
  EXPECT_FALSE(t.knownNames().contains("222"));
}

TEST_F(State, ProbesAndTheirAge) {
  boot(statusReply(), {{"probe", Json::array({{{"ok", true}, {"online", true}},
                                              {{"ok", true}, {"online", false}}})}});
  EXPECT_TRUE(t.probeStale("888"));
  run(t.probe("888"));
  EXPECT_EQ(t.presence("888"), "online");
  now += std::chrono::seconds(55);
  EXPECT_FALSE(t.probeStale("888"));
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(t.probeStale("888"));
  run(t.probe("888"));
  EXPECT_EQ(t.presence("888"), "offline");
  EXPECT_EQ(stub.requests("probe").size(), 2u);
}

TEST_F(State, DroppedPeerIsProbedOnceAndLosesItsOldReply) {
  const Json connected = statusReply({{"peers", Json::array({{{"id", "111"}, {"name", "a"}}})}});
  boot(connected, {{"probe", {{"ok", true}, {"online", true}}}});
  run(t.refresh());
  run(t.probe("111"));
  ASSERT_EQ(t.probeReplies().size(), 1);
  ASSERT_EQ(stub.requests("probe").size(), 1u);
  // The stub starts over: its log keeps what came before.
  stub.write({{"daemon", true},
              {"ops",
               {{"status", {{"ok", false}, {"why", "断了"}}},
                {"probe", {{"ok", true}, {"online", false}}}}}});
  run(t.refresh());
  EXPECT_FALSE(t.lastStatus());
  EXPECT_EQ(t.lastError(), "断了");
  EXPECT_NE(t.presence("111"), "online") << "the old reply is gone until the new one comes";
  EXPECT_TRUE(test::waitUntil([&] { return t.presence("111") == "offline"; }));
  run(t.refresh());
  EXPECT_EQ(stub.requests("probe").size(), 2u) << "probed once after the drop";
}

TEST_F(State, RecentListKeepsThirtyNewestFirst) {
  boot(statusReply({{"peers", Json::array({{{"id", "5"}, {"name", "五"}}})}}));
  t.unixNow = [] { return 1700000000; };
  // A second name of the old file keeps its bytes: the list is renamed into place, never
  // truncated and rewritten where a crash would leave it torn.
  t.addRecent("old", "p");
  const QString held = stub.path("recent.held");
  ASSERT_EQ(::link(stub.path("app_recent.json").toUtf8().constData(), held.toUtf8().constData()),
            0);
  for (int i = 0; i < 31; ++i) t.addRecent(QString::number(i), i == 5 ? "" : "p");
  ASSERT_EQ(t.recent().size(), 30u);
  EXPECT_EQ(t.recent()[0], (Json{{"id", "30"}, {"name", "p"}, {"at", 1700000000}}));
  EXPECT_EQ(t.recent()[29]["id"], "1") << "the 31st fell off the end";
  t.addRecent("10", "again");
  EXPECT_EQ(t.recent()[0]["id"], "10");
  EXPECT_EQ(t.recent().size(), 30u);
  run(t.refresh());
  QFile file(stub.path("app_recent.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const Json saved = Json::parse(file.readAll().toStdString());
  EXPECT_EQ(saved, t.recent());
  EXPECT_EQ(file.size(), static_cast<qint64>(saved.dump().size())) << "compact";
  QFile heldFile(held);
  ASSERT_TRUE(heldFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(Json::parse(heldFile.readAll().toStdString()).size(), 1u)
      << "the old file was rewritten in place";
  for (const Json& r : saved) {
    if (r["id"] == "5") {
      EXPECT_EQ(r["name"], "五") << "an empty name is filled from the status";
    }
  }
  t.removeRecent("10");
  EXPECT_EQ(t.recent()[0]["id"], "30");
}

TEST_F(State, UnreadableRecentFileGivesAnEmptyList) {
  QFile recent(stub.path("app_recent.json"));
  ASSERT_TRUE(recent.open(QIODevice::WriteOnly));
  recent.write(R"([{"id":"1"}, 2])");
  recent.close();
  boot(statusReply());
  EXPECT_TRUE(t.recent().empty());
}

TEST_F(State, RepliesHandedToThePages) {
  boot(statusReply(),
       {{"log_tail", Json::array({{{"ok", false}}, {{"ok", true}, {"text", "l1\nl2"}}})},
        {"auth", {{"ok", true}}}});
  const auto [noText, error] = run(t.logTail(5));
  EXPECT_EQ(noText, "");
  EXPECT_EQ(error, "{\"ok\":false}");
  const auto [text, none] = run(t.logTail(5));
  EXPECT_EQ(text, "l1\nl2");
  EXPECT_EQ(none, std::nullopt);
  QString loggedIn;
  t.onLogin = [&](const QString& p) { loggedIn = p; };
  EXPECT_EQ(run(t.login("123", "pw")), (Json{{"ok", true}}));
  EXPECT_EQ(loggedIn, "123");
  EXPECT_EQ(stub.requests("auth")[0], (Json{{"op", "auth"}, {"peer", "123"}, {"password", "pw"}}));
}

TEST_F(State, LanguageAndCloseAction) {
  settings["ui"] = {{"lang", "en"}, {"close_action", "tray"}};
  boot(statusReply());
  EXPECT_EQ(t.lang(), "en");
  EXPECT_EQ(t.closeAction(), "tray");
  run(t.setUi("close_action", "bogus"));
  EXPECT_EQ(t.closeAction(), "ask");
  run(t.setUi("lang", 7));
  EXPECT_EQ(t.lang(), Tolva::systemLang());
}

TEST(UiEdits, TwoEditsStartedTogetherAreBothStored) {
  Stub stub({{"daemon", true},
             {"settings", {{"name", "x"}, {"ui", {{"desk", {{"old", {{"q", 1}}}}}}}}},
             {"ops", {{"status", statusReply()}, {"settings", {{"$settings", true}}}}}});
  Tolva t{nullptr};
  t.timing.refreshPeriod = std::chrono::hours(1);
  run(t.boot(true, stub.dir()));
  auto addDesk = [](const char* peer) {
    return [peer](const Json& old) {
      Json desk = old.is_object() ? old : Json::object();
      desk[peer] = {{"scale", 1}};
      return desk;
    };
  };
  // Both start before either reply has come.
  QCoro::Task<Json> a = t.updateUi("desk", addDesk("111"));
  QCoro::Task<Json> b = t.updateUi("desk", addDesk("222"));
  EXPECT_TRUE(isTrue(run(std::move(a)), "ok"));
  EXPECT_TRUE(isTrue(run(std::move(b)), "ok"));
  const Json desk = t.lastSettings()["ui"]["desk"];
  EXPECT_TRUE(desk.contains("old") && desk.contains("111") && desk.contains("222")) << desk;
  const std::vector<Json> sets = stub.requests("settings");
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[2]["set"]["ui"]["desk"], desk) << "each request carries the whole map";
  run(t.setFavorite("333", "三", true));
  run(t.setFavorite("444", "四", true));
  run(t.setFavorite("333", "三", false));
  EXPECT_EQ(t.favorites(), Json::array({{{"id", "444"}, {"name", "四"}}}));
}

class Events : public testing::Test {
 protected:
  void SetUp() override {
    t.timing.refreshPeriod = std::chrono::hours(1);
    t.timing.eventsRetry = std::chrono::milliseconds(50);
    QObject::connect(&t, &Tolva::eventArrived, [this](const QVariantMap& e) { seen.append(e); });
  }
  int count(const QString& ev) const {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                          [&](const QVariantMap& e) { return e["ev"] == ev; }));
  }

  Stub stub;
  Tolva t{nullptr};
  QList<QVariantMap> seen;
};

TEST_F(Events, DropClearsPendingAsksAndTheLoopReopens) {
  const QString drop = stub.path("drop");
  const Json ask = {{"ev", "ask"}, {"id", 7}, {"peer", "111"}, {"svc", "file"}};
  stub.write(
      {{"daemon", true},
       {"ops",
        {{"status", statusReply()},
         {"settings", {{"$settings", true}}},
         {"events",
          Json::array(
              {{{"$frames", Json::array({{{"ev", "hello"}}, ask})}, {"$until", drop.toStdString()}},
               {{"$frames", Json::array({{{"ev", "hello"}}})}, {"$hold", true}}})}}}});
  run(t.boot(false, stub.dir()));
  ASSERT_TRUE(test::waitUntil([&] { return count("ask") == 1; }));
  EXPECT_EQ(count("hello"), 1);
  ASSERT_EQ(t.pendingAsks().size(), 1u);
  EXPECT_EQ(t.pendingAsks().begin()->first, 7);
  QFile(drop).open(QIODevice::WriteOnly);
  ASSERT_TRUE(test::waitUntil([&] { return count("hello") == 2; }));
  EXPECT_TRUE(t.pendingAsks().empty());
  EXPECT_EQ(stub.requests("events").size(), 2u);
}

TEST_F(Events, AskDoneRemovesItAndReloadsSettings) {
  stub.write({{"daemon", true},
              {"ops",
               {{"status", statusReply()},
                {"settings", {{"$settings", true}}},
                {"events",
                 {{"$frames", Json::array({{{"ev", "ask"}, {"id", 3}},
                                           {{"ev", "ask"}, {"id", 4}},
                                           {{"ev", "ask_done"}, {"id", 3}},
                                           {{"ev", "room"}, {"x", 1}}})},
                  {"$hold", true}}}}}});
  run(t.boot(false, stub.dir()));
  ASSERT_TRUE(test::waitUntil([&] { return count("room") == 1; }));
  ASSERT_EQ(t.pendingAsks().size(), 1u);
  EXPECT_EQ(t.pendingAsks().begin()->first, 4);
  EXPECT_TRUE(test::waitUntil([&] { return stub.requests("settings").size() == 2; }));
}

TEST_F(Events, AskWithoutAnIntegerIdCostsOnlyItself) {
  stub.write({{"daemon", true},
              {"ops",
               {{"status", statusReply()},
                {"settings", {{"$settings", true}}},
                {"events",
                 {{"$frames", Json::array({{{"ev", "ask"}, {"id", "x"}},
                                           {{"ev", "ask"}, {"id", 5}},
                                           {{"ev", "ask_done"}, {"id", 1.5}},
                                           {{"ev", "ask"}},
                                           {{"ev", "after"}}})},
                  {"$hold", true}}}}}});
  run(t.boot(false, stub.dir()));
  ASSERT_TRUE(test::waitUntil([&] { return count("after") == 1; }));
  EXPECT_EQ(count("ask"), 1);
  EXPECT_EQ(count("ask_done"), 0);
  ASSERT_EQ(t.pendingAsks().size(), 1u);
  EXPECT_EQ(t.pendingAsks().begin()->first, 5);
  EXPECT_EQ(stub.requests("events").size(), 1u) << "the subscription stays open";
}

}  // namespace
}  // namespace tolva::ui
