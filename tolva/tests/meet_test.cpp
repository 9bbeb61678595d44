// The meeting relay: room names, members records and states, the watch displays, the relayed
// frames and records, the keyframe gaps against a scripted hub, and one relayed camera watched
// twice over loopback QUIC.
#include "tolva/relay/meet.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/tests/loopback_pair.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tolva::test::must;
using vq::Result;
using Clock = std::chrono::steady_clock;

// n counts copies of s, not bytes: 64 copies of 会 make 192 bytes of UTF-8. An n of zero or less
// gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MeetRoom, NamesOfOneToSixtyFourCharactersWithoutColons) {
  // The pairs of 64 and 65 show that the limit is on characters: 64 times 会 is 192 bytes and
  // passes, while 65 times "a" is only 65 bytes and fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"r1", true},
      {repeat("会", 64), true},
      {repeat("会", 65), false},
      {repeat("a", 64), true},
      {repeat("a", 65), false},
      {"", false},
      {"a:b", false},
      {":", false},
      // Bytes that are not UTF-8: continuation bytes count no character but still bytes.
      {"a" + std::string(300, '\xa9'), false},
  };
  for (const auto& [room, ok] : cases) EXPECT_EQ(tolva::valid_room_name(room), ok) << room;
}

// Puts a member straight into the relay's map, without a join and without taking rooms_lock, so
// call it only before anything else uses the relay. The join number is chosen by the caller.
// Leaving out the queue gives the member a default-constructed sender.
void add_member(tolva::MeetRelay& relay, const std::string& room, const std::string& id,
                std::uint64_t join_no, vq::aio::Sender<std::string> queue = {}) {
  // Indexing creates the room when it is not there yet, and a second call with the same id
  // replaces the earlier member.
  relay.rooms[room][id] =
      tolva::MeetMember{id + "-name", json::object(), std::move(queue), join_no};
}

TEST(MeetRoom, StatesAreStoredOnlyWhenTheyChangeFitAndBelongToTheJoin) {
  tolva::MeetRelay relay;
  add_member(relay, "r1", "A", 1);
  using C = tolva::StateChange;
  EXPECT_EQ(tolva::update_member_state(relay, "r1", "A", 1, json{{"mood", 1}}), C::replaced);
  EXPECT_EQ(tolva::update_member_state(relay, "r1", "A", 1, json{{"mood", 1}}), C::unchanged);
  // The join number must match the stored one, which is 1. The new state differs from the stored
  // one, so a wrong match would show up as replaced and not hide behind unchanged.
  EXPECT_EQ(tolva::update_member_state(relay, "r1", "A", 2, json{{"mood", 2}}), C::not_member);
  EXPECT_EQ(tolva::update_member_state(relay, "r2", "A", 1, json{{"mood", 2}}), C::not_member);
  // The string alone has kMaxMeetState characters, and the key, quotes and braces around it add
  // ten more, so the written state is over the limit.
  const json big = {{"big", std::string(tolva::kMaxMeetState, 'x')}};
  EXPECT_EQ(tolva::update_member_state(relay, "r1", "A", 1, big), C::refused);
  // A state record without a state sets null, once.
  EXPECT_EQ(tolva::update_member_state(relay, "r1", "A", 1, json()), C::replaced);
  // json() is null, and the stored state became null one call earlier, so nothing changes. The
  // refused state before that had left the mood record in place, which is why the first null
  // counted as a change.
  EXPECT_EQ(tolva::update_member_state(relay, "r1", "A", 1, json()), C::unchanged);

  // The out parameter reports the step from sharing to not sharing. The state goes from null to
  // screen true, which drops nothing, and then from true to false, which does.
  bool dropped = false;
  tolva::update_member_state(relay, "r1", "A", 1, json{{"screen", true}}, &dropped);
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(tolva::member_shares_screen(relay, "r1", "A"));
  tolva::update_member_state(relay, "r1", "A", 1, json{{"screen", false}}, &dropped);
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(tolva::member_shares_screen(relay, "r1", "A"));
  // Only the boolean true counts as sharing; the string "yes" is stored like other states but
  // shares nothing.
  tolva::update_member_state(relay, "r1", "A", 1, json{{"screen", "yes"}}, &dropped);
  EXPECT_FALSE(tolva::member_shares_screen(relay, "r1", "A"));
}

TEST(MeetRoom, MembersRecordsGoToEveryQueueThatHasRoom) {
  tolva::MeetRelay relay;
  // Room for one record per queue, so that a single filler is enough to make B's queue full.
  auto [qa, ra] = vq::aio::make_channel<std::string>(1);
  auto [qb, rb] = vq::aio::make_channel<std::string>(1);
  add_member(relay, "r1", "A", 1, qa);
  add_member(relay, "r1", "B", 2, qb);
  qb.try_send("filler");  // B's queue is full
  tolva::broadcast_members(relay, "r1");
  auto got = ra.try_receive();
  ASSERT_TRUE(got.item);
  const json rec = json::parse(*got.item);
  // rfind with position 0 matches only at the very start, so this pins the order of the keys in
  // the text. The parsed comparison below can't see that order, and a default nlohmann object
  // would be written with "members" before "t".
  EXPECT_EQ(got.item->rfind(R"({"t":"members","members":[)", 0), 0u) << *got.item;
  ASSERT_EQ(rec["members"].size(), 2u);
  EXPECT_EQ(rec["members"][0], json({{"id", "A"}, {"name", "A-name"}, {"state", json::object()}}));
  // Taking the filler out must leave B's queue empty: the record that did not fit was skipped and
  // not kept for later, and the broadcast did not wait for room.
  EXPECT_EQ(*rb.try_receive().item, "filler");
  EXPECT_FALSE(rb.try_receive().item);
  // A room that does not exist reads as an empty list, not as an error.
  EXPECT_EQ(tolva::member_list(relay, "nowhere"), R"({"t":"members","members":[]})");
  EXPECT_TRUE(tolva::in_room(relay, "r1", "B"));
  EXPECT_FALSE(tolva::in_room(relay, "r1", "C"));
}

TEST(RelayWatchDisplay, OnlyTheCameraAndScreenFormsAreUnderstood) {
  // An empty kind means that the display must be refused.
  struct Case {
    std::string display;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases = {
      {"relay:r1:123", "camera"},
      {"relay:r1:123:screen", "screen"},
      {"relay:r1", std::nullopt},
      {"relay:r1:123:screen:x", std::nullopt},
      {"relay:r1:123:camera", std::nullopt},
      {"relay:", std::nullopt},
      {"camera:r1:123", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<tolva::WatchTarget> t = tolva::parse_watch_display(c.display);
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(t.has_value(), c.kind.has_value()) << c.display;
    if (!t) continue;
    EXPECT_EQ(t->room, "r1");
    EXPECT_EQ(t->member, "123");
    EXPECT_EQ(t->kind, *c.kind);
  }
  // A member known by its fingerprint carries a colon of its own.
  for (const auto& [display, kind] : std::vector<std::pair<std::string, std::string>>{
           {"relay:r1:fp:ab12", "camera"}, {"relay:r1:fp:ab12:screen", "screen"}}) {
    // "relay:r1:fp:ab12" has four parts, just like "relay:r1:123:screen". The parser has to see
    // the "fp" part to take the last one as the rest of the member and not as a kind.
    std::optional<tolva::WatchTarget> t = tolva::parse_watch_display(display);
    ASSERT_TRUE(t) << display;
    EXPECT_EQ(t->member, "fp:ab12");
    EXPECT_EQ(t->kind, kind);
  }
  // A prefix other than "fp" does not join two parts into one member, so "ab12" stands where only
  // "screen" is understood.
  EXPECT_FALSE(tolva::parse_watch_display("relay:r1:xy:ab12"));
  EXPECT_FALSE(tolva::parse_watch_display("relay:r1:fp:ab12:camera"));
  EXPECT_EQ(tolva::relay_source_key("r1", "123", "screen"), "relay:r1:123:screen");
}

// Builds a whole video message: a 34-byte header followed by `picture` bytes of filler. Flags hold
// the layer from bit 4 up, the number of layers from bit 2 and the keyframe mark in bit 0.
std::vector<std::uint8_t> video_message(std::uint8_t flags, std::uint64_t seq,
                                        std::size_t picture = 10) {
  vq::desktop::EncodedFrame f;
  f.payload = std::make_shared<std::vector<std::uint8_t>>(picture, 0x42);
  f.seq = seq;
  f.width = 640;
  f.height = 480;
  f.capture_us = 1'000'000;
  f.encode_us = 2500;
  std::vector<std::uint8_t> m = vq::desktop::encode_frame_header(f, 7);
  // Byte 1 is the flags byte. It is overwritten after encoding so that a test can choose layer,
  // layer count and keyframe mark freely.
  m[1] = flags;
  return m;
}

TEST(RelayedFrames, HeaderFieldsAsTheHubTakesThem) {
  // The flags are 32 + 12 + 1 = 45, which must come apart again as layer 2, 3 layers and a
  // keyframe. ready_us is the capture time plus the encode time: 1,000,000 + 2,500 = 1,002,500.
  const auto f = tolva::parse_relayed_frame(video_message((2 << 4) | (3 << 2) | 1, 9));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->layer, 2);
  EXPECT_EQ(f->layers, 3);
  EXPECT_TRUE(f->key);
  EXPECT_EQ(f->seq, 9u);
  EXPECT_EQ(f->ready_us, 1'002'500u);
  EXPECT_EQ(f->picture.size(), 10u);
  EXPECT_FALSE(tolva::parse_relayed_frame(video_message(0, 1, 0)));  // 34 bytes
  auto other = video_message(0, 1);
  // Byte 0 is the message's type. The rest of the message is whole, so the refusal can only come
  // from this byte.
  other[0] = 2;
  EXPECT_FALSE(tolva::parse_relayed_frame(other));

  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Of the member's capability only the camera entry survives here; backend, source, w, h and
  // viewers are left out.
  EXPECT_EQ(
      *tolva::relayed_capability(bytes(
          R"({"t":"stats","cap":{"backend":"x","source":"y","w":1,"h":2,"viewers":3,"camera":"c"}})")),
      json({{"camera", "c"}}));
  // A stats record without a capability gives a present null, which callers must tell apart from
  // the empty optional given for other records and for text that does not parse.
  EXPECT_EQ(*tolva::relayed_capability(bytes(R"({"t":"stats"})")), json());
  EXPECT_FALSE(tolva::relayed_capability(bytes(R"({"t":"pong"})")));
  EXPECT_FALSE(tolva::relayed_capability(bytes("not json")));
}

TEST(RelayedFrames, TheSourceRecordBeforeAnyFrame) {
  // The source is asked before any frame has come: its size is 0 by 0 and its extra record holds
  // nothing but the request counter. Only the camera form has a microphone.
  for (bool camera : {true, false}) {
    auto shared = std::make_shared<tolva::RelayShared>();
    auto source = tolva::relay_app_source(
        shared, tolva::new_hub([](const tolva::HubEvent&) {}, false), camera);
    EXPECT_EQ(source->size(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(source->extra(), json({{"key_req", 0}}));
    EXPECT_EQ(static_cast<bool>(source->mic), camera);
  }
  tolva::RelayShared shared;
  // A key can't be added to a number, so relay_stats has to start from an empty object here, and
  // the 5 must not appear in the result.
  shared.state = 5;  // a capability that is no object
  shared.key_req = 3;
  EXPECT_EQ(tolva::relay_stats(shared), json({{"key_req", 3}}));
  shared.state = json{{"camera", "c"}};
  EXPECT_EQ(tolva::relay_stats(shared), json({{"camera", "c"}, {"key_req", 3}}));
}

TEST(RelayKeyframes, GapsByWhatTheHubsViewersWaitFor) {
  auto hub = tolva::new_hub([](const tolva::HubEvent&) {}, false);
  const Clock::time_point now = Clock::now();
  using ms = std::chrono::milliseconds;
  // Asks whether a keyframe request is due when the last one was sent `ago` before a fixed now; an
  // empty `ago` means that none was sent yet. With now fixed, the limits can be tested to the
  // exact millisecond.
  auto due = [&](bool pending, std::optional<ms> ago) {
    std::optional<Clock::time_point> last;
    if (ago) last = now - *ago;
    return tolva::relay_key_due(tolva::hub_needs_keyframe(*hub), pending, last, now);
  };
  // No viewer, nothing pending: never.
  EXPECT_FALSE(due(false, std::nullopt));
  // A pending request with no earlier one is due at once. After an earlier one the gap is 3000 ms,
  // and the limit itself counts: 2900 is too soon, 3000 is due.
  EXPECT_TRUE(due(true, std::nullopt));
  EXPECT_FALSE(due(true, ms(2900)));
  EXPECT_TRUE(due(true, ms(3000)));
  // A new viewer that never had a keyframe: urgent.
  tolva::ViewerJoin v = tolva::add_viewer(*hub, tolva::ViewerStart{"w", 0, 30});
  // The urgent gap is 500 ms, again with the limit included, and it applies although nothing is
  // pending.
  EXPECT_FALSE(due(false, ms(400)));
  EXPECT_TRUE(due(false, ms(500)));
  // It had one and waits again: 3 s.
  tolva::broadcast_frame(*hub, 1, 1, true, false, 0, 1,
                         std::make_shared<const std::vector<std::uint8_t>>(4, 1));
  // The same 500 ms was enough before the keyframe went out; now that the viewer has had one, it
  // no longer is.
  EXPECT_FALSE(due(false, ms(500)));
  {
    // The block gives the lock back before due() calls into the hub again.
    std::lock_guard lk(hub->lock);
    // Sets the waiting mark by hand on the only viewer, so that the test need not make it lose
    // frames.
    hub->viewers[0].need_key = true;
  }
  EXPECT_FALSE(due(false, ms(2000)));
  EXPECT_TRUE(due(false, ms(3000)));
}

// ---- one relayed camera over loopback QUIC ----------------------------------------------------

class RelayWatchQuic : public tolva::test::LoopbackPair {};

// Read errors and the end of the stream both come back as an empty optional, so loops over this
// function stop on either.
asio::awaitable<std::optional<vq::msg::TaggedFrame>> next_frame(vq::net::Stream& s) {
  Result<std::optional<vq::msg::TaggedFrame>> f = co_await vq::msg::read_tagged_frame(s);
  if (!f) co_return std::nullopt;
  co_return *f;
}

TEST_F(RelayWatchQuic, TwoWatchersShareOneStreamToTheMember) {
  auto relay = std::make_shared<tolva::MeetRelay>();
  add_member(*relay, "r1", "A", 1);
  add_member(*relay, "r1", "B", 2);
  // Shared, because the opener below keeps its own copy of the pointer and the count is read after
  // the streams are set up.
  auto opened = std::make_shared<int>(0);
  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // On the first connection the relay's side dials the member; on the second the watcher dials
    // the relay. In both, `out` is the dialling end and `in` the accepting one.
    Conns to_member = co_await connect();
    Conns to_relay = co_await connect();
    tolva::RelayWatch w;
    w.relay = relay;
    w.open = [conn = to_member.out, opened](
                 std::string peer, vq::msg::Req req) -> asio::awaitable<tolva::PeerStreamResult> {
      // Counts how often the relay asks for a stream to the member, which is what the test is
      // about.
      ++*opened;
      EXPECT_EQ(peer, "B");
      vq::net::Stream s = must(co_await conn.open_bi());
      must(co_await vq::msg::write_msg(s, req));
      // Waits for the member's reply, so this opener does not return before the member's side
      // below has written one. The stream it hands over is already past that reply.
      must(co_await vq::msg::read_msg<vq::msg::Reply>(s));
      co_return tolva::PeerStream{std::move(s), std::nullopt, "B"};
    };
    w.requester = tolva::MeetPeer{"A", "A-name"};
    w.display = "relay:r1:B";
    w.fps = 30;
    w.sources = std::make_shared<tolva::AppSources>();

    // Two watch requests from A, each served on the relay's end of its own stream.
    std::vector<vq::net::Stream> watcher(2);
    // Sized up front, so no element moves while the tasks started below are running.
    std::vector<vq::net::Stream> served(2);
    std::vector<vq::aio::Task<Result<void>>> serving(2);
    std::optional<vq::net::Stream> member_keep;
    const std::vector<std::uint8_t> opening = {'{', '}'};
    for (int i = 0; i < 2; ++i) {
      watcher[i] = must(co_await to_relay.out.open_bi());
      // A QUIC stream becomes known to the other end only when something is sent on it, so without
      // this record the accept below would wait. The record is read off again before the stream is
      // served.
      must(co_await vq::msg::write_tagged_frame(watcher[i], 0x11, opening));
      served[i] = must(co_await to_relay.in.accept_bi());
      must(co_await vq::msg::read_tagged_frame(served[i]));
      // Runs as a task of its own, since the view lasts until its source closes and this coroutine
      // has to play the watcher and the member meanwhile. Both rounds use the same w, hence the
      // same relay and opener.
      serving[i] = vq::aio::Task<Result<void>>::spawn(ex, tolva::serve_relay_watch(w, served[i]));
      // Only the first watch reaches the member. In the second round no new stream is expected, so
      // accepting here again would wait without end.
      if (i == 0) {
        // The member's side: the request, then the microphone is asked for first.
        vq::net::Stream member = must(co_await to_member.in.accept_bi());
        auto req = must(co_await vq::msg::read_msg<vq::msg::Req>(member));
        CO_ASSERT(req && std::holds_alternative<vq::msg::req::Desktop>(*req));
        const auto& d = std::get<vq::msg::req::Desktop>(*req);
        // The display "relay:r1:B" has no kind, so the member is asked for its camera. The
        // watcher's 30 frames per second are not passed on: the request says 0.
        EXPECT_EQ(d.display, "camera");
        EXPECT_TRUE(d.view_only);
        EXPECT_EQ(d.layers, 3u);
        EXPECT_EQ(d.fps, 0u);
        const vq::msg::Reply accepted{true, std::nullopt, std::nullopt};
        // Lets the opener above return; the relay sends nothing on the stream before that.
        must(co_await vq::msg::write_msg(member, accepted));
        std::optional<vq::msg::TaggedFrame> first = co_await next_frame(member);
        CO_ASSERT(first && first->kind == 0x11);
        EXPECT_EQ(json::parse(first->payload.begin(), first->payload.end()),
                  json({{"t", "audio"}, {"on", true}}));
        // A keyframe of layer 2 of 3 goes to the watcher as it came; the relay acknowledges it.
        const std::vector<std::uint8_t> key_frame = video_message((2 << 4) | (3 << 2) | 1, 1);
        must(co_await vq::msg::write_tagged_frame(member, 0x10, key_frame));
        // The reply is read only after the member has sent a keyframe, so the test does not demand
        // it any earlier.
        auto reply = must(co_await vq::msg::read_msg_body(watcher[0], 65536));
        CO_ASSERT(reply);
        EXPECT_EQ(*reply, R"({"ok":true,"why":"relay:r1:B"})");
        bool acked = false;
        // Other records may come before the acknowledgement, so up to five are looked at. Text
        // that does not parse gives a discarded value, which equals nothing and is passed over.
        for (int n = 0; n < 5 && !acked; ++n) {
          std::optional<vq::msg::TaggedFrame> rec = co_await next_frame(member);
          CO_ASSERT(rec);
          json r = json::parse(rec->payload.begin(), rec->payload.end(), nullptr, false);
          acked = r == json({{"t", "ack"}, {"n", 1}});
        }
        EXPECT_TRUE(acked);
        std::optional<vq::msg::TaggedFrame> video;
        // Skips records of other kinds until the first video frame. If the stream ends first,
        // video is empty and the check below stops the test.
        while ((video = co_await next_frame(watcher[0])) && video->kind != 0x10) {
        }
        CO_ASSERT(video);
        auto h = vq::desktop::parse_frame_header(video->payload);
        CO_ASSERT(h);
        EXPECT_EQ(vq::desktop::frame_layers(h->flags),
                  (std::pair<std::uint8_t, std::uint8_t>{2, 3}));
        EXPECT_EQ(h->width, 640);
        EXPECT_EQ(h->payload.size(), 10u);
        // member is local to this block and would go away at its end, and the source with it, so
        // the stream moves to a variable that lives as long as the test body.
        member_keep.emplace(std::move(member));  // open for the second watcher
      }
    }
    // No further frame was sent by the member, so the second watcher must get its reply from the
    // source that is already running.
    auto second = must(co_await vq::msg::read_msg_body(watcher[1], 65536));
    CO_ASSERT(second);
    EXPECT_EQ(*second, R"({"ok":true,"why":"relay:r1:B"})");
    EXPECT_EQ(*opened, 1);
    {
      std::lock_guard lk(relay->sources_lock);
      EXPECT_EQ(relay->sources.size(), 1u);
    }
    // The member leaves: its source closes and both views end.
    {
      // Each lock is held in a block of its own: the two are not held together here, and
      // rooms_lock is free again before the source is closed.
      std::lock_guard lk(relay->rooms_lock);
      relay->rooms["r1"].erase("B");
    }
    tolva::close_relay_source_key(*relay, tolva::relay_source_key("r1", "B", "camera"));
    for (int i = 0; i < 2; ++i) {
      // Returns only when the view has ended, so a source that stayed open would hang the test
      // here.
      co_await serving[i].join();
      watcher[i].finish();
    }
  });
}

// Reads frames up to the next members record.
asio::awaitable<json> next_members(vq::net::Stream& s) {
  for (;;) {
    std::optional<vq::msg::TaggedFrame> f = co_await next_frame(s);
    if (!f) co_return json();
    if (f->kind != 0x11) continue;
    json r = json::parse(f->payload.begin(), f->payload.end(), nullptr, false);
    // is_object comes first because indexing an array or a number by a string throws. On an object
    // without "t" the index yields null, which is simply not equal.
    if (r.is_object() && r["t"] == "members") co_return r["members"];
  }
}

TEST_F(RelayWatchQuic, ANewerJoinOfTheSameMemberOutlivesTheOlderStream) {
  auto relay = std::make_shared<tolva::MeetRelay>();
  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Conns c = co_await connect();
    std::vector<vq::net::Stream> member(2);
    std::vector<vq::net::Stream> served(2);
    std::vector<vq::aio::Task<Result<void>>> serving(2);
    const std::vector<std::uint8_t> opening = {'{', '}'};
    for (int i = 0; i < 2; ++i) {
      member[i] = must(co_await c.out.open_bi());
      must(co_await vq::msg::write_tagged_frame(member[i], 0x11, opening));
      served[i] = must(co_await c.in.accept_bi());
      must(co_await vq::msg::read_tagged_frame(served[i]));
      // Both rounds join as "A" in the same room. The second join starts while the first stream is
      // still being served, so it takes over the entry of a live member.
      serving[i] = vq::aio::Task<Result<void>>::spawn(
          ex, tolva::serve_meet(relay, served[i], "r1", tolva::MeetPeer{"A", "甲"}));
      auto reply = must(co_await vq::msg::read_msg_body(member[i], 65536));
      CO_ASSERT(reply);
      EXPECT_EQ(*reply, R"({"ok":true})");
      json listed = co_await next_members(member[i]);
      // The list has one entry in both rounds: the members are kept by id, so the second join
      // replaces the first instead of standing beside it.
      EXPECT_EQ(listed, json::parse(R"([{"id":"A","name":"甲","state":{}}])"));
    }
    // The older stream ends: the newer entry stays, and nothing is announced.
    member[0].finish();
    co_await serving[0].join();
    CO_ASSERT(tolva::in_room(*relay, "r1", "A"));
    {
      // Released before the next co_await, so the lock is not held while the coroutine is
      // suspended.
      std::lock_guard lk(relay->rooms_lock);
      // The joins are numbered from 1, so the second one has 2. When the first stream ends, its
      // number 1 no longer matches the entry, and that is why the entry stays.
      EXPECT_EQ(relay->rooms["r1"]["A"].join_no, 2u);
    }
    // The newer one still counts as the member: its state goes out to it.
    const std::string state = R"({"t":"state","state":{"screen":true}})";
    const std::vector<std::uint8_t> record(state.begin(), state.end());
    must(co_await vq::msg::write_tagged_frame(member[1], 0x11, record));
    json listed;
    // A list with the old empty state may come first, so up to five are read. The empty check has
    // to precede the index, because listed starts as null.
    for (int n = 0; n < 5 && (listed.empty() || listed[0]["state"].empty()); ++n) {
      listed = co_await next_members(member[1]);
    }
    EXPECT_EQ(listed[0]["state"], json({{"screen", true}}));
    member[1].finish();
    co_await serving[1].join();
    EXPECT_FALSE(tolva::in_room(*relay, "r1", "A"));
    std::lock_guard lk(relay->rooms_lock);
    // The last member takes the room with it; no empty room stays in the map.
    EXPECT_TRUE(relay->rooms.empty());
  });
}

}  // namespace
