// The call model with viewers, meet channels and a clock of the test's own, and the watchers'
// way into it over the stand-in library.
#include "app/core/call.hpp"

#include <QAbstractItemModelTester>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/core/app_context.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"
#include "app/core/watchers.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::waitUntil;

// The id deps() gives the call as its own. Adding it does nothing, and it stands first in the
// member lists the call sends.
constexpr const char* kMe = "100000001";

// What the test and one fake viewer share. The test sets stats to play the far side and reads
// inputs and closed to see what the call did, even after the call has dropped the viewer.
struct FakeView {
  QString peer;
  ViewerOptions options;
  Json stats = {{"state", "connecting"}};
  std::vector<Json> inputs;
  bool closed = false;
  // Set by openViewer to a number counted from 1, so two viewers never share a handle and a test
  // can tell which of them a member holds.
  qint64 handle = 0;
};

class FakeViewer : public CallViewer {
 public:
  explicit FakeViewer(std::shared_ptr<FakeView> v) : v_(std::move(v)) {}
  // After close() the statistics are an empty object with no state in it, whatever the test had
  // set before.
  Json stats() override { return v_->closed ? Json::object() : v_->stats; }
  // Kept as the JSON the viewer's session would get.
  void input(const vq::msg::ShareControl& record) override { keep(vq::rec::to_json(record)); }
  void input(const vq::msg::CallRoom& record) override { keep(vq::rec::to_json(record)); }
  void close() override { v_->closed = true; }
  qint64 handle() const override { return v_->handle; }

 private:
  // Returns void because a fatal gtest assertion needs that. A record that fails to serialise
  // marks the test as failed and is not added to inputs.
  void keep(const vq::Result<std::string>& text) {
    ASSERT_TRUE(text) << text.error().text();
    v_->inputs.push_back(readJson(*text));
  }

  std::shared_ptr<FakeView> v_;
};

// A meet channel whose frames the test writes.
class FakeLink : public MeetLink {
 public:
  // Reads a head of five bytes, one for the kind and four for the big-endian length of the body,
  // then the body itself. If the queue yields nothing at either step, the result is nullopt
  // instead of a partial frame.
  QCoro::Task<std::optional<std::pair<int, QByteArray>>> readFrame() override {
    std::optional<QByteArray> head = co_await in.take(5);
    if (!head) co_return std::nullopt;
    // b points into head's buffer. head is a local of the coroutine and stays in its frame, so
    // b[0] can still be read after the second co_await.
    const auto* b = reinterpret_cast<const unsigned char*>(head->constData());
    std::optional<QByteArray> body = co_await in.take(readBe32(b + 1));
    if (!body) co_return std::nullopt;
    co_return std::make_pair(static_cast<int>(b[0]), *body);
  }
  // Parses the payload before keeping it, so tests compare records as JSON and the order of keys
  // in the text does not matter.
  bool frame(int kind, const QByteArray& payload) override {
    out.emplace_back(kind, readJson(payload.toStdString()));
    return true;
  }
  // Ends the queue that readFrame takes from as well as setting the flag, so the reading side and
  // isClosed() agree.
  void close() override {
    closed = true;
    in.end();
  }
  bool isClosed() const override { return closed; }
  // Puts a whole frame, head and body, into the incoming queue. The call sees it only when its
  // reader runs, so tests follow a send with waitUntil.
  void send(const Json& record, int kind = 17) {
    in.add(QByteArray::fromStdString(encodeTypedFrame(kind, record.dump())));
  }

  ByteQueue in;
  std::vector<std::pair<int, Json>> out;
  bool closed = false;
};

// The members record as a relay would send it, with the camera on for each id. Without ids the
// list is still an array, not null, and so counts as a valid, empty roster.
Json roster(std::initializer_list<const char*> ids) {
  Json list = Json::array();
  for (const char* id : ids) list.push_back({{"id", id}, {"state", {{"camera", true}}}});
  return {{"t", "members"}, {"members", list}};
}

// The viewers, channels and clock the calls of a test use.
struct Fakes {
  // The functions hold a pointer to this object, so it must outlive any call made from them. State
  // such as now, ui and refuse is read at the time of use, and a test may change it in the middle
  // of a call.
  CallDeps deps() {
    CallDeps d;
    d.openViewer = [this](const QString& peer,
                          const ViewerOptions& o) -> std::unique_ptr<CallViewer> {
      // A refusal comes before anything is stored, so a refused open leaves no entry in views and
      // uses up no handle.
      if (refuse && refuse(peer, o)) throw ViewerError("拒绝了");
      auto v = std::make_shared<FakeView>();
      v->peer = peer;
      v->options = o;
      v->handle = static_cast<qint64>(views.size()) + 1;
      views.push_back(v);
      return std::make_unique<FakeViewer>(v);
    };
    // Has no co_await, and a QCoro task starts at once, so meets and links are filled by the time
    // openMeet returns. That is why tests can count meets without waiting, though not rely on
    // relayConn() yet.
    d.openMeet = [this](QString node, Json req) -> QCoro::Task<std::shared_ptr<MeetLink>> {
      meets.emplace_back(node, req);
      auto l = std::make_shared<FakeLink>();
      links.push_back(l);
      co_return l;
    };
    // Time stands still unless the test moves now, so retry delays and timeouts can be checked to
    // the exact second.
    d.now = [this] { return now; };
    d.myId = [] { return QString::fromLatin1(kMe); };
    d.ui = [this] { return ui; };
    d.nameOf = [](const QString&) { return QString(); };
    // The tests make the passes themselves with _poll(), so a change of statistics takes effect at
    // a point they choose.
    d.pollMs = 0;
    // This wait runs in real time, not on the clock above. It is kept short because one test lets
    // it run out.
    d.hangupWait = 300ms;
    return d;
  }

  // The newest open viewer on that peer and display.
  FakeView* view(const QString& peer, const QString& display = QStringLiteral("camera")) {
    // Retries and room changes leave closed views behind under the same peer and display. Going
    // from the back and skipping those finds the one in use. The result is null when none is open.
    for (auto it = views.rbegin(); it != views.rend(); ++it) {
      if ((*it)->peer == peer && (*it)->options.display == display && !(*it)->closed)
        return it->get();
    }
    return nullptr;
  }

  // Entries are never removed, and the vector holds pointers, so a FakeView* from view() stays
  // valid while more viewers open and after its own has closed.
  std::vector<std::shared_ptr<FakeView>> views;
  std::vector<std::pair<QString, Json>> meets;
  std::vector<std::shared_ptr<FakeLink>> links;
  std::function<bool(const QString&, const ViewerOptions&)> refuse;
  Call::Clock::time_point now{std::chrono::hours(100)};
  Json ui = Json::object();
};

// Fakes is a base class and the call a member, so the call is destroyed first, while the state its
// functions point to still exists.
class CallModel : public testing::Test, protected Fakes {
 protected:
  Call& make() {
    call = std::make_unique<Call>(deps());
    return *call;
  }
  // The call's own session is a viewer too, opened on the peer "local" with the camera display.
  // Its inputs are the commands to this device's share.
  FakeView* local() { return view(QStringLiteral("local")); }
  void add(const char* id) { run(call->add(QString::fromLatin1(id))); }
  // Hands the event straight to the call, with no watcher between, so its direct effects can be
  // checked on the next line. Keys in extra are added to the event and replace ev or from if they
  // have the same name.
  void room(const char* from, const Json& extra = Json::object()) {
    Json e = {{"ev", "room"}, {"from", from}};
    for (const auto& [k, v] : extra.items()) e[k] = v;
    call->_onEvent(e);
  }
  // The proposal comes from 200, so 200 must have been added first: a call ignores proposals from
  // devices that are not its members.
  void relayTo(const char* node, const char* name) {
    room("200", {{"relay", {{"node", node}, {"room", name}}}});
  }
  // A relayed viewer opens on the relay's node, and its display names the room and the member, as
  // in "relay:room1:200". A room must have been chosen, since relayRoom() is dereferenced.
  QString relayDisplay(const char* id) const {
    return QStringLiteral("relay:") + *call->relayRoom() + QLatin1Char(':') + id;
  }

  std::unique_ptr<Call> call;
};

// members counts the others in the call and not the own device. relay tells whether the call is
// expected to have moved once they are all added.
struct RelayCase {
  const char* ui;
  int members;
  bool relay;
};

class CallMove : public CallModel, public testing::WithParamInterface<RelayCase> {};

// Adds the members one by one, then checks either that no room was chosen and no channel opened,
// or that exactly one channel opened and both the relay and the members were told.
TEST_P(CallMove, TheCallMovesToTheRelayBeyondTheMesh) {
  const RelayCase& c = GetParam();
  ui = Json::parse(c.ui);
  make();
  for (int i = 0; i < c.members; ++i) add(std::to_string(200 + i).c_str());
  ASSERT_EQ(call->members().size(), static_cast<size_t>(c.members));
  if (!c.relay) {
    EXPECT_FALSE(call->relayRoom());
    EXPECT_TRUE(meets.empty());
    return;
  }
  ASSERT_TRUE(call->relayRoom());
  EXPECT_EQ(*call->relayNode(), "555000555");
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(*call->relayRoom()).hasMatch())
      << call->relayRoom()->toStdString();
  ASSERT_EQ(meets.size(), 1u);
  EXPECT_EQ(meets[0].first, "555000555");
  EXPECT_EQ(meets[0].second, (Json{{"svc", "meet"}, {"room", js(*call->relayRoom())}}));
  // The request for the channel is already in meets, but the call takes the connection up later,
  // so the state it sends on joining has to be waited for.
  ASSERT_TRUE(waitUntil([&] { return call->relayConn() != nullptr; }));
  EXPECT_EQ(links[0]->out.back().second,
            (Json{{"t", "state"},
                  {"state",
                   {{"camera", true}, {"mic", true}, {"screen", false}, {"source", "camera"}}}}));
  // The room also goes to the members over their direct viewers, so that they can follow to the
  // same relay. The own id leads the list.
  const Json record = view("200")->inputs.back();
  EXPECT_EQ(record["relay"], (Json{{"node", "555000555"}, {"room", js(*call->relayRoom())}}));
  EXPECT_EQ(record["members"][0], kMe);
  EXPECT_EQ(Call::newRoomName().size(), 32);
  EXPECT_NE(Call::newRoomName(), Call::newRoomName());
}

// The cases sit on both sides of each limit. Without a setting two members stay direct and three
// move. With a limit of 1 the second member moves the call. A limit of 50 acts as 15, so 15 stay
// and 16 move. An empty or absent relay keeps even five direct.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CallMove,
    testing::Values(RelayCase{R"({"meet_relay":"555000555"})", 2, false},
                    RelayCase{R"({"meet_relay":"555000555"})", 3, true},
                    RelayCase{R"({"meet_relay":"555000555","meet_mesh_max":1})", 1, false},
                    RelayCase{R"({"meet_relay":"555000555","meet_mesh_max":1})", 2, true},
                    RelayCase{R"({"meet_relay":"555000555","meet_mesh_max":50})", 15, false},
                    RelayCase{R"({"meet_relay":"555000555","meet_mesh_max":50})", 16, true},
                    RelayCase{R"({"meet_relay":""})", 5, false}, RelayCase{R"({})", 5, false}));

// Of four adds one member remains. The record sent to it has no relay key, as no room has been
// chosen.
TEST_F(CallModel, AddIgnoresTheOwnEmptyAndKnownIds) {
  make();
  add(kMe);
  add("");
  add("200");
  add("200");
  ASSERT_EQ(call->members().size(), 1u);
  EXPECT_EQ(view("200")->options.audio, true);
  const Json record = view("200")->inputs.back();
  EXPECT_EQ(record["t"], "room");
  EXPECT_EQ(record["members"], (Json{kMe, "200"}));
  EXPECT_FALSE(record.contains("relay"));
  // A member whose viewer cannot open stays in the call. It gets closed statistics carrying the
  // error's text, which the tile then shows below its own note.
  refuse = [](const QString& peer, const ViewerOptions&) { return peer == "300"; };
  add("300");
  EXPECT_EQ(call->member("300")->stats, (Json{{"state", "closed"}, {"error", "拒绝了"}}));
  EXPECT_EQ(call->memberRows().get(1)["note"].toString(), "No video from them\n拒绝了");
}

// Members may propose different rooms at the same time. Taking the smallest name lets them all end
// in the same room, whatever order the proposals arrive in.
TEST_F(CallModel, TheSmallestRoomWins) {
  make();
  add("200");
  // "aaaa" would win by name, so the sender's not being a member is the one reason left for
  // ignoring it.
  room("999", {{"relay", {{"node", "R"}, {"room", "aaaa"}}}});
  EXPECT_FALSE(call->relayRoom()) << "not a member";
  relayTo("R", "bbbb");
  EXPECT_EQ(call->relayRoom(), "bbbb");
  relayTo("R", "aaaa");
  EXPECT_EQ(call->relayRoom(), "aaaa");
  ASSERT_EQ(meets.size(), 2u);
  EXPECT_TRUE(links[0]->closed) << "the earlier room's channel";
  // "cccc" is larger than the current room and "aaaa" equal to it. Neither may open a channel
  // again, or repeated proposals would keep breaking the connection.
  relayTo("R", "cccc");
  relayTo("R", "aaaa");
  EXPECT_EQ(call->relayRoom(), "aaaa");
  EXPECT_EQ(meets.size(), 2u) << "an equal or later proposal changes nothing";
}

// The member keeps a direct viewer while its relayed one is refused over and over. The test then
// lets the relay work and checks that media, not a mere open, clears the count of failures.
TEST_F(CallModel, RelayRetriesBackOffAndMediaResetsThem) {
  make();
  add("200");
  view("200")->stats = {{"state", "open"}};
  relayTo("R", "room1");
  ASSERT_TRUE(waitUntil([&] { return call->relayConn() != nullptr; }));
  // Refuses relayed displays only, so the direct viewer is left as it is.
  refuse = [](const QString&, const ViewerOptions& o) { return o.display.startsWith("relay:"); };
  links[0]->send(roster({"200"}));
  ASSERT_TRUE(waitUntil([&] { return call->member("200")->listed; }));
  std::vector<long> delays;
  // The first refusal came when the roster listed the member. Each round moves the clock exactly
  // to the retry time, and the pass there fails again and sets the next one.
  for (int i = 0; i < 6; ++i) {
    Call::Member* m = call->member("200");
    ASSERT_TRUE(m->retryAt);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*m->retryAt - now).count());
    now = *m->retryAt;
    call->_poll();
  }
  // The delay doubles from 3 s and stops at 30: after 24 would come 48, which is cut to 30.
  EXPECT_EQ(delays, (std::vector<long>{3, 6, 12, 24, 30, 30}));
  EXPECT_EQ(call->relayError(), "拒绝了");
  // The direct viewer ends: the next attempt takes the relay at once.
  refuse = nullptr;
  view("200")->stats = {{"state", "closed"}};
  now = *call->member("200")->retryAt;
  call->_poll();
  Call::Member* m = call->member("200");
  ASSERT_TRUE(m->relayed);
  // One refusal on being listed and six in the loop make seven. The attempt that has just opened
  // neither adds to the count nor clears it.
  EXPECT_EQ(m->failures, 7);
  view("R", relayDisplay("200"))->stats = {{"state", "open"}, {"frames", 3}};
  call->_poll();
  EXPECT_EQ(m->failures, 0) << "media on the relayed viewer";
  view("R", relayDisplay("200"))->stats = {{"state", "closed"}};
  call->_poll();
  ASSERT_TRUE(m->retryAt);
  // With the count back at 0 this is a first failure again, so the wait is 3 s and not 30.
  EXPECT_EQ(*m->retryAt - now, 3s);
}

// While a direct viewer works, the relayed one opens beside it as pending and replaces it later.
// 300 gets media and changes over at once; 200 stays silent and has to wait.
TEST_F(CallModel, PendingViewersAreAdoptedSilentAfterThreeSecondsOrWithMedia) {
  make();
  add("200");
  add("300");
  for (const char* id : {"200", "300"}) view(id)->stats = {{"state", "open"}, {"frames", 1}};
  call->_poll();
  relayTo("R", "room1");
  ASSERT_TRUE(waitUntil([&] { return call->relayConn() != nullptr; }));
  links[0]->send(roster({"200", "300"}));
  ASSERT_TRUE(waitUntil([&] { return call->member("300")->pending != nullptr; }));
  // Kept now because view() skips closed viewers and could not find this one after the change.
  FakeView* direct200 = view("200");
  view("R", relayDisplay("200"))->stats = {{"state", "open"}};
  // Sound alone counts as media; no video frame is needed.
  view("R", relayDisplay("300"))->stats = {{"state", "open"}, {"audio_packets", 2}};
  now += 1s;
  call->_poll();
  EXPECT_TRUE(call->member("300")->relayed) << "media: adopted at the next pass";
  EXPECT_FALSE(call->member("200")->relayed) << "silent, for now";
  // Its direct viewer ends meanwhile: the adopted one is judged, not the ended one.
  direct200->stats = {{"state", "closed"}};
  FakeView* relay200 = view("R", relayDisplay("200"));
  // With the second before, 3.5 s have passed since the viewer opened, which is beyond the three
  // seconds a silent one has to wait.
  now += 2500ms;
  call->_poll();
  EXPECT_TRUE(call->member("200")->relayed);
  EXPECT_TRUE(direct200->closed);
  EXPECT_FALSE(relay200->closed);
  // The handles show that the member holds the relayed viewer itself and not a third one opened in
  // its place.
  EXPECT_EQ(call->member("200")->viewer->handle(), relay200->handle);
  // The end of the direct viewer is not counted as a failure, since its successor was adopted in
  // the same pass.
  EXPECT_EQ(call->member("200")->failures, 0);
}

// Takes three members out in three ways: 300 by the roster, 200 by being without a viewer too
// long, and 400 by its viewer closing after it was connected.
TEST_F(CallModel, MembersGoWhenLostDroppedOrHungUp) {
  make();
  add("200");
  add("300");
  add("400");
  relayTo("R", "room2");
  ASSERT_TRUE(waitUntil([&] { return call->relayConn() != nullptr; }));
  view("200")->stats = {{"state", "closed"}};
  call->_poll();
  // 400 is missing from this roster but stays, because the relay has never listed it. 300 is
  // listed here so that the next roster can drop it.
  links[0]->send(roster({"200", "300"}));
  ASSERT_TRUE(waitUntil([&] { return call->member("200")->relayed; }));
  // Dropped from the roster after it listed it.
  links[0]->send(roster({"200"}));
  ASSERT_TRUE(waitUntil([&] { return call->member("300") == nullptr; }));
  // A smaller room: 200's relayed viewer goes; the new relay does not list it.
  relayTo("R", "room1");
  ASSERT_FALSE(call->member("200")->viewer);
  // The clock is moved to 19 s and then to 21 s after the viewer went, one on each side of the 20
  // s limit.
  now += 19s;
  call->_poll();
  EXPECT_TRUE(call->member("200"));
  now += 2s;
  call->_poll();
  EXPECT_FALSE(call->member("200")) << "lost for more than 20 s";
  // A connected direct member whose viewer closes while the relay does not list it hung up.
  view("400")->stats = {{"state", "open"}, {"frames", 5}};
  // This pass has to see the frame before the viewer closes. It sets connectedAt(), without which
  // the closing would not count as a hang-up.
  call->_poll();
  EXPECT_TRUE(call->connectedAt());
  view("400")->stats = {{"state", "closed"}};
  call->_poll();
  EXPECT_TRUE(call->members().empty());
  ASSERT_TRUE(waitUntil([&] { return call->ended() && !call->local(); }))
      << "the last removal of a connected call hangs up";
}

// The counterpart to the test before: the last member leaves here too, but no media ever arrived,
// so the call goes on waiting instead of ending.
TEST_F(CallModel, AnEmptiedCallThatNeverConnectedStays) {
  make();
  add("200");
  relayTo("R", "room1");
  ASSERT_TRUE(waitUntil([&] { return call->relayConn() != nullptr; }));
  links[0]->send(roster({"200"}));
  ASSERT_TRUE(waitUntil([&] { return call->member("200")->listed; }));
  links[0]->send(roster({}));
  ASSERT_TRUE(waitUntil([&] { return call->members().empty(); }));
  EXPECT_FALSE(call->ended());
  EXPECT_EQ(call->statusText(), "Waiting for them to answer…");
  // A roster that is no list fails the channel.
  links[0]->send({{"t", "members"}, {"members", "x"}});
  ASSERT_TRUE(waitUntil([&] { return call->relayConn() == nullptr; }));
  EXPECT_EQ(call->relayError(), "members is not a list");
  EXPECT_EQ(call->relayFailedText(), "Relay unavailable, staying direct: members is not a list");
}

// The share reports a running count of screen errors with the text of the latest. The count may
// stem from before this call, so the first value is just remembered and a later rise is what gets
// reported.
TEST_F(CallModel, TheFirstScreenErrorCountIsOnlyTheBaseline) {
  make();
  add("200");
  call->setSharing(true, "7");
  EXPECT_EQ(local()->inputs.back(), (Json{{"t", "screen"}, {"on", true}, {"display", "7"}}));
  local()->stats = {
      {"state", "open"},
      {"peer",
       {{"screen_error_n", 2}, {"screen_error", "old"}, {"source", "screen"}, {"rotation", 90}}}};
  call->_poll();
  EXPECT_FALSE(call->shareError());
  EXPECT_EQ(call->shareErrorSeen(), 2);
  EXPECT_EQ(call->rotation(), 90);
  // The size before the pass is the index of the next record sent, so inputs[sent] below is the
  // first thing 200 hears about the failure.
  const size_t sent = view("200")->inputs.size();
  // Replaces the whole peer object. The count goes from 2 to 3, and this one step ends the sharing
  // and shows the error.
  local()->stats["peer"] = {
      {"screen_error_n", 3}, {"screen_error", "没有屏幕"}, {"source", "camera"}};
  call->_poll();
  EXPECT_EQ(call->shareError(), "没有屏幕");
  EXPECT_FALSE(call->screenOn());
  ASSERT_GT(view("200")->inputs.size(), sent);
  EXPECT_EQ(view("200")->inputs[sent]["state"]["source"], "camera");
  call->clearShareError();
  // The count is still 3 and has been seen, so clearing the message does not bring it back on the
  // next pass.
  call->_poll();
  EXPECT_FALSE(call->shareError()) << "reported once";
}

// Uses the shared call from Call::ensure() instead of the fixture's own. The camera, the
// microphone and the sharing are all changed first, so that the hang-up has each of them to put
// back.
TEST_F(CallModel, HangUpRestoresTheShareThenClosesTheLocalSession) {
  Call::depsMaker() = [this] { return deps(); };
  Call* c = Call::ensure();
  ASSERT_EQ(Call::ensure(), c);
  run(c->add("200"));
  c->setCamera(false);
  c->setMic(false);
  c->setSharing(true);
  FakeView* own = local();
  FakeView* member = view("200");
  own->stats = {{"state", "open"}};
  // Drops the records of the setup, so the comparison below covers exactly what the hang-up sends,
  // in its order.
  own->inputs.clear();
  bool done = false;
  // Captures nothing and takes what it needs as parameters, because those are stored in the
  // coroutine's frame while captures would stay in the lambda object.
  auto hang = [](Call* c, bool& flag) -> QCoro::Task<void> {
    co_await c->hangup();
    flag = true;
  };
  // Not awaited: it runs up to its first wait and returns. The checks that follow see the call
  // half-way, ended and with the members closed but the local session still open.
  hang(c, done);
  EXPECT_TRUE(c->ended());
  EXPECT_TRUE(member->closed);
  EXPECT_EQ(own->inputs, (std::vector<Json>{{{"t", "mic"}, {"on", true}},
                                            {{"t", "camera"}, {"on", true}},
                                            {{"t", "screen"}, {"on", false}},
                                            {{"t", "hangup"}}}));
  EXPECT_FALSE(own->closed) << "not before the share took the hang-up";
  // The share's session reading closed is the sign that it took the hang-up, and it lets the
  // waiting coroutine go on.
  own->stats = {{"state", "closed"}};
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_TRUE(own->closed);
  EXPECT_FALSE(Call::live());
  run(c->hangup());
  EXPECT_EQ(own->inputs.size(), 4u) << "a second hang-up does nothing";
  Call* next = Call::ensure();
  EXPECT_NE(next, c);
  // The new call starts with the camera and the microphone on and takes over nothing from the one
  // that ended.
  EXPECT_TRUE(next->camera() && next->mic());
  // A session that never reads closed is closed after the wait.
  FakeView* own2 = local();
  // This one stays open for good, so the hang-up can only finish by running out the 300 ms from
  // deps().
  own2->stats = {{"state", "open"}};
  run(next->hangup());
  EXPECT_TRUE(own2->closed);
  EXPECT_EQ(own2->inputs.back(), (Json{{"t", "hangup"}}));
  Call::depsMaker() = &CallDeps::real;
}

// grid() gives columns and then rows, and its flag stands for a wide page: four tiles are 3 by 2
// when wide and 2 by 2 when not, while two tiles on a tall page stand one above the other.
TEST(CallPage, GridTitleAndTheAddEntry) {
  using P = std::pair<int, int>;
  EXPECT_EQ(Call::grid(4, true), (P{3, 2}));
  EXPECT_EQ(Call::grid(4, false), (P{2, 2}));
  EXPECT_EQ(Call::grid(1, true), (P{1, 1}));
  EXPECT_EQ(Call::grid(2, false), (P{1, 2}));
  EXPECT_EQ(Call::grid(3, false), (P{2, 2}));
  // Minutes are not carried into hours, so an hour and a quarter reads as 75.
  EXPECT_EQ(Call::clockText(75min + 3s), "75:03");
  EXPECT_EQ(Call::clockText(9s), "00:09");
  // Spaces inside the id go as well as those around it. Blank input becomes empty, which add()
  // ignores.
  EXPECT_EQ(Call::cleanId(" 123 456 789 "), "123456789");
  EXPECT_EQ(Call::cleanId(" \t "), "");
}

TEST_F(CallModel, TheStatusCountsTimeAndPeople) {
  make();
  add("200");
  view("200")->stats = {{"state", "open"}, {"frames", 1}, {"w", 640}, {"h", 480}};
  // This pass sees the first frame and starts the call's time, so the text changes from waiting to
  // 00:00.
  call->_poll();
  EXPECT_EQ(call->statusText(), "00:00") << "one member: no people count";
  add("300");
  now += 75min + 3s;
  // The count includes the own device: two members make three people.
  EXPECT_EQ(call->statusText(), "75:03  ·  3 people");
  // nameOf in deps() returns nothing, so the title and the tile's initial fall back to the ids.
  EXPECT_EQ(call->titleText(), "200、300");
  QVariantMap tile = call->memberRows().get(0);
  EXPECT_TRUE(tile["picture"].toBool());
  room("300", {{"state", {{"camera", false}, {"mic", false}}}});
  tile = call->memberRows().get(1);
  EXPECT_FALSE(tile["picture"].toBool());
  EXPECT_FALSE(tile["micOn"].toBool());
  EXPECT_EQ(tile["note"].toString(), "Camera off");
  EXPECT_EQ(tile["initial"].toString(), "3");
}

// The tiles change by row: a join is one insert, a member's new state a change of the roles it
// touched, a leave one removal; the other members' tiles and the model as a whole stay.
TEST_F(CallModel, MembersChangeByRow) {
  make();
  add("200");
  add("300");
  CallMembers& rows = *call->membersModel();
  // Attached before the changes, so it checks the model's consistency at each of them. A mismatch
  // ends the run at once instead of being logged.
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&rows, &QAbstractItemModel::rowsInserted);
  QSignalSpy removes(&rows, &QAbstractItemModel::rowsRemoved);
  QSignalSpy moves(&rows, &QAbstractItemModel::rowsMoved);
  QSignalSpy changes(&rows, &QAbstractItemModel::dataChanged);
  QSignalSpy counts(&rows, &CallMembers::countChanged);

  add("400");
  ASSERT_EQ(inserts.size(), 1);
  // The signal carries the parent, the first row and the last row. Both being 2 means that a
  // single row was added, at the end.
  EXPECT_EQ(inserts[0][1].toInt(), 2);
  EXPECT_EQ(inserts[0][2].toInt(), 2);
  for (const QList<QVariant>& c : changes)
    EXPECT_EQ(c[0].value<QModelIndex>().row(), 2) << "only the new tile fills in";
  EXPECT_EQ(rows.data(rows.index(2), CallMembers::IdRole).toString(), "400");
  EXPECT_EQ(rows.data(rows.index(2), CallMembers::HandleRole).toLongLong(), view("400")->handle);

  changes.clear();
  room("400", {{"state", {{"camera", false}}}});
  ASSERT_EQ(changes.size(), 1);
  EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 2);
  EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 2);
  // Compares the exact list of roles, so a change that also announced untouched ones, such as the
  // microphone's, would fail here.
  EXPECT_EQ(changes[0][2].value<QList<int>>(),
            (QList<int>{CallMembers::NoteRole, CallMembers::CameraOnRole}));
  EXPECT_EQ(rows.data(rows.index(2), CallMembers::NoteRole).toString(), "Camera off");

  // Seen once, then gone: the member left.
  changes.clear();
  view("400")->stats = {{"state", "open"}, {"frames", 1}};
  call->_poll();
  view("400")->stats = {{"state", "closed"}};
  call->_poll();
  ASSERT_EQ(removes.size(), 1);
  EXPECT_EQ(removes[0][1].toInt(), 2);
  EXPECT_EQ(removes[0][2].toInt(), 2);
  // Holds for both passes above: the frame of a member whose camera is off changes nothing in its
  // tile, and the removal does not touch the others.
  EXPECT_TRUE(changes.isEmpty());
  EXPECT_EQ(rows.count(), 2);
  // One change for the join and one for the leave. New state alone does not announce a new count.
  EXPECT_EQ(counts.size(), 2);
  EXPECT_EQ(inserts.size(), 1);
  EXPECT_TRUE(moves.isEmpty());
  EXPECT_TRUE(resets.isEmpty());
}

// The watchers' calls over the stand-in library, whose viewer opens answer at once.
class CallWatch : public testing::Test {
 protected:
  void SetUp() override {
    stub.write({{"daemon", true},
                {"settings", {{"ui", Json::object()}}},
                {"ops", {{"status", test::statusReply()}, {"answer", {{"ok", true}}}}}});
    run(t.boot(true, stub.dir()));
    ASSERT_TRUE(t.ready());
    Call::depsMaker() = [this] { return model.deps(); };
  }
  // The call and the pages are shared by the whole process, so they are cleared here or the next
  // test would start with them. The hang-up comes first, while model, which the call's functions
  // point to, still exists.
  void TearDown() override {
    if (Call* c = Call::live()) run(c->hangup());
    while (!AppContext::I().callPages().pages().isEmpty()) AppContext::I().callPages().pop();
    Call::depsMaker() = &CallDeps::real;
  }
  Fakes model;
  test::Stub stub;
  Tolva t{nullptr};
};

TEST_F(CallWatch, AllowedCameraCallsOpenThePageOrJoinTheCall) {
  ASSERT_TRUE(Call::supported());
  AskWatcher w(t, nullptr);
  w.hasScreen = [] { return true; };
  // Leaves the key what out altogether when none is given. The request from 300 is made that way
  // and is still taken as a camera call.
  auto ask = [](int id, const char* peer, Json what = Json()) {
    Json e = {{"ev", "ask"}, {"id", id}, {"peer", peer}, {"svc", "call"}};
    if (!what.is_null()) e["what"] = what;
    return e;
  };
  w._on(ask(1, "200", "screen"));
  run(w.choose(true));
  w._on(ask(2, "200", "camera"));
  run(w.choose(false));
  EXPECT_TRUE(AppContext::I().callPages().pages().isEmpty()) << "a screen call, a denied one";
  w._on(ask(3, "200", "camera"));
  run(w.choose(true));
  ASSERT_EQ(AppContext::I().callPages().pages(), QStringList{"200"});
  // The page for 200 is already on the stack, and opening its call gives the one that the answers
  // below add members to.
  Call* c = AppContext::I().callPages().open("200");
  ASSERT_EQ(c->members().size(), 1u);
  w._on(ask(4, "300"));
  run(w.choose(true));
  EXPECT_EQ(AppContext::I().callPages().pages().size(), 1) << "the shown page's call takes it";
  EXPECT_TRUE(c->member("300"));
  PresentWatcher p(t, nullptr);
  PresentWatcher::Clock::time_point at{std::chrono::hours(7)};
  // The watcher reads the variable by reference, so each step added to it below moves the
  // watcher's time.
  p.now = [&] { return at; };
  // A live call reads room records itself: one from a device outside it adds nobody.
  p._on({{"ev", "room"}, {"from", "400"}});
  EXPECT_FALSE(c->member("400"));
  EXPECT_EQ(AppContext::I().callPages().pages().size(), 1);
  // With no call, a room event opens a page; another within 10 s does not.
  run(c->hangup());
  AppContext::I().callPages().pop();
  p._on({{"ev", "room"}, {"from", "600"}});
  EXPECT_EQ(AppContext::I().callPages().pages(), QStringList{"600"});
  AppContext::I().callPages().pop();
  at += 9s;
  p._on({{"ev", "room"}, {"from", "700"}});
  EXPECT_TRUE(AppContext::I().callPages().pages().isEmpty()) << "one room event within 10 s";
  // Now 20 s after the event that opened a page, so the wait is over and the missing support is
  // the only thing that stops this one.
  at += 11s;
  p.callsSupported = [] { return false; };
  p._on({{"ev", "room"}, {"from", "700"}});
  EXPECT_TRUE(AppContext::I().callPages().pages().isEmpty()) << "no viewers here: no call page";
  // The ignored event started no 10-s wait.
  p.callsSupported = [] { return true; };
  // Two seconds after the ignored event. Had that one started a wait, this event would fall within
  // it and open nothing.
  at += 2s;
  p._on({{"ev", "room"}, {"from", "700"}});
  EXPECT_EQ(AppContext::I().callPages().pages(), QStringList{"700"});
}

// Builds the real page in a window and drives it with mouse and key events, then compares what the
// local session receives. It also checks that tiles are moved and changed, not rebuilt.
TEST_F(CallWatch, ThePageLaysOutTheCall) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent comp(&engine);
  comp.setData("import Tolva\nCallPage { width: 800; height: 500; peer: \"200\" }\n", QUrl());
  std::unique_ptr<QObject> page(comp.create());
  ASSERT_TRUE(page) << comp.errorString().toStdString();
  // Positioners lay out in a window only.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // Comes after the choice of renderer, which Qt accepts only before the first window is made. The
  // software one needs no graphics hardware.
  QQuickWindow window;
  // Taller than the page's 500, so there is room when the page grows to 1000 further down.
  window.resize(800, 1000);
  qobject_cast<QQuickItem*>(page.get())->setParentItem(window.contentItem());
  window.show();
  // Creating the page was enough to start the shared call and add its peer; the test does neither
  // itself.
  Call* c = Call::live();
  ASSERT_TRUE(c && c->member("200"));
  for (const char* id : {"300", "400", "500"}) run(c->add(id));
  // Searches depth first by object name through the visual children, because tiles made by a
  // repeater hang there and need not be QObject children of the page.
  std::function<QQuickItem*(QQuickItem*, const QString&)> find = [&](QQuickItem* at,
                                                                     const QString& name) {
    if (at->objectName() == name) return at;
    for (QQuickItem* child : at->childItems()) {
      if (QQuickItem* hit = find(child, name)) return hit;
    }
    // The cast gives the three returns one type. A plain nullptr would not match the others, and
    // the lambda's return type could not be deduced.
    return static_cast<QQuickItem*>(nullptr);
  };
  auto item = [&](const char* name) {
    return find(qobject_cast<QQuickItem*>(page.get()), QString::fromUtf8(name));
  };
  ASSERT_TRUE(waitUntil([&] { return item("call-tile-500") != nullptr; }));
  EXPECT_EQ(item("call-title")->property("text").toString(), "200、300、400、500");
  // Wide: three columns, the fourth tile on the second row.
  EXPECT_NEAR(item("call-tile-200")->width(), 800.0 / 3 - 4, 1);
  EXPECT_TRUE(waitUntil([&] { return item("call-tile-500")->mapToScene(QPointF()).y() > 100; }));
  EXPECT_LT(item("call-tile-400")->mapToScene(QPointF()).y(), 100);
  // The tiles stay built while the statistics change.
  QPointer<QQuickItem> tile = item("call-tile-200");
  model.view("200")->stats = {{"state", "open"}, {"frames", 1}, {"w", 640}, {"h", 480}};
  c->_poll();
  // A second pass over the same statistics must not rebuild the tile either.
  c->_poll();
  ASSERT_TRUE(waitUntil([&] { return item("call-picture-200")->isVisible(); }));
  EXPECT_EQ(item("call-tile-200"), tile.data());
  page->setProperty("height", 1000);
  // With the page taller than wide there are two columns: 800 / 2 less the gap of 4 gives 396.
  ASSERT_TRUE(waitUntil([&] { return std::abs(item("call-tile-200")->width() - 396) < 1; }))
      << "tall: two columns";
  // A muted member, and one who shares a screen: its screen takes the stage.
  c->_onEvent({{"ev", "room"}, {"from", "300"}, {"state", {{"mic", false}}}});
  ASSERT_TRUE(waitUntil([&] { return item("call-mic-off-300")->isVisible(); }));
  EXPECT_FALSE(item("call-mic-off-200")->isVisible());
  c->_onEvent({{"ev", "room"}, {"from", "400"}, {"state", {{"screen", true}}}});
  ASSERT_TRUE(waitUntil([&] { return item("call-screen-tile")->isVisible(); }));
  EXPECT_TRUE(item("call-strip")->isVisible());
  EXPECT_FALSE(item("call-grid")->isVisible());
  // The screen button: one display shares at once, two ask which.
  auto click = [&](QQuickItem* it) {
    // Presses and releases at the item's centre in scene coordinates. The events go to the window,
    // so an item lying on top would take the click. They are delivered before sendEvent returns,
    // which lets the checks follow at once.
    const QPointF at = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent e(type, at, at, window.mapToGlobal(at.toPoint()), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                    Qt::NoModifier);
      QGuiApplication::sendEvent(&window, &e);
    }
  };
  FakeView* own = model.view("local");
  ASSERT_TRUE(own);
  // The share lists its screens in its statistics. With one entry there is nothing to choose, so
  // the click shares it directly, and the number 7 is sent as the text "7".
  own->stats = {
      {"state", "open"},
      {"peer", {{"screens", {{{"id", 7}, {"name", "eDP"}, {"width", 1920}, {"height", 1080}}}}}}};
  click(item("call-share"));
  EXPECT_EQ(own->inputs.back(), (Json{{"t", "screen"}, {"on", true}, {"display", "7"}}));
  click(item("call-share"));
  EXPECT_EQ(own->inputs.back(), (Json{{"t", "screen"}, {"on", false}}));
  // The entry for all displays counts as a choice of its own, so a single real screen beside it is
  // enough to bring up the menu.
  own->stats["peer"]["screens"] = {
      {{"id", 0}, {"all", true}, {"width", 3840}, {"height", 1080}},
      {{"id", 9}, {"name", "HDMI"}, {"width", 1920}, {"height", 1080}, {"primary", true}}};
  click(item("call-share"));
  // The menu is shown outside the page's own items, so the search starts from the window's
  // content.
  auto anywhere = [&](const char* name) {
    return find(window.contentItem(), QString::fromUtf8(name));
  };
  ASSERT_TRUE(waitUntil(
      [&] { return anywhere("call-screen-1") && anywhere("call-screen-1")->isVisible(); }));
  EXPECT_EQ(CallPages::screenLabel(toVariant(own->stats["peer"]["screens"][0]).toMap(), 0),
            "All displays（3840×1080）");
  EXPECT_EQ(CallPages::screenLabel(toVariant(own->stats["peer"]["screens"][1]).toMap(), 1),
            "Display 2 HDMI（1920×1080，primary）");
  // The number in the name is the position in the list, not the id: the second entry is display 9.
  click(anywhere("call-screen-1"));
  EXPECT_EQ(own->inputs.back(), (Json{{"t", "screen"}, {"on", true}, {"display", "9"}}));
  EXPECT_TRUE(c->screenOn());
  // Escape leaves the page and keeps the call.
  AppContext::I().callPages().push("200");
  for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    QKeyEvent e(type, Qt::Key_Escape, Qt::NoModifier);
    QGuiApplication::sendEvent(&window, &e);
  }
  EXPECT_TRUE(AppContext::I().callPages().pages().isEmpty());
  EXPECT_EQ(Call::live(), c);
  // The hang-up closes the page 1.2 s later.
  QMetaObject::invokeMethod(item("call-hangup"), "clicked");
  ASSERT_TRUE(waitUntil([&] { return c->ended(); }));
}

}  // namespace
}  // namespace tolva::ui
