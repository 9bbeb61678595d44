// The fan-out hub's flow control: what each viewer is sent, skipped or dropped, and which events
// its owner hears.
#include "tolva/desktop/hub.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vq-desktop/wire.hpp"

namespace {

using tolva::Hub;
using tolva::HubItem;
using tolva::ViewerJoin;

tolva::HubPayload bytes(std::uint8_t tag) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{tag});
}

// A hub whose events are written down as letters: F first viewer, K key frame wanted, N none.
struct Fixture {
  explicit Fixture(bool resync = false)
      : hub(tolva::new_hub(
            [this](const tolva::HubEvent& e) {
              if (std::holds_alternative<tolva::hub_event::FirstViewer>(e)) events += 'F';
              if (std::holds_alternative<tolva::hub_event::KeyframeWanted>(e)) events += 'K';
              if (std::holds_alternative<tolva::hub_event::NoViewers>(e)) events += 'N';
            },
            resync)) {}

  ViewerJoin join() { return tolva::add_viewer(*hub, {"看", 1280, 30}); }
  void frame(bool key, std::uint8_t layer, std::uint8_t layers, std::uint8_t tag = 0) {
    tolva::broadcast_frame(*hub, 1, 2, key, false, layer, layers, bytes(tag));
  }
  void config(std::uint8_t tag) {
    tolva::broadcast_frame(*hub, 1, 2, false, true, 0, 1, bytes(tag));
  }
  std::size_t in_flight(std::size_t viewer = 0) {
    std::lock_guard lk(hub->lock);
    return hub->viewers.at(viewer).in_flight.size();
  }
  void set_in_flight(std::size_t viewer, std::vector<std::uint64_t> numbers) {
    std::lock_guard lk(hub->lock);
    auto& ring = hub->viewers.at(viewer).in_flight;
    ring.clear();
    for (std::uint64_t n : numbers) ring.emplace_back(n, vq::desktop::unix_time_us());
  }

  std::string events;
  std::shared_ptr<Hub> hub;
};

// Everything queued so far: a letter per item (C configuration, K key, P picture) and its tag.
std::string drain(vq::aio::Receiver<HubItem>& rx) {
  std::string out;
  for (auto t = rx.try_receive(); t.item; t = rx.try_receive()) {
    out += t.item->config ? 'C' : t.item->key ? 'K' : 'P';
    out += std::to_string((*t.item->payload)[0]);
  }
  return out;
}

TEST(Hub, BroadcastWithoutViewersKeepsOnlyLayersOrConfiguration) {
  Fixture f;
  f.frame(false, 1, 3);
  {
    std::lock_guard lk(f.hub->lock);
    EXPECT_EQ(f.hub->layers, 3);
    EXPECT_FALSE(f.hub->cached_config);
  }
  f.config(9);
  f.frame(true, 0, 0);  // a key frame of unknown layering counts as one layer
  std::lock_guard lk(f.hub->lock);
  EXPECT_EQ(f.hub->layers, 1);
  ASSERT_TRUE(f.hub->cached_config);
  EXPECT_EQ((*f.hub->cached_config)[0], 9);
  EXPECT_EQ(f.events, "");
}

TEST(Hub, NewViewerGetsTheCacheFirstThenWaitsForAKeyFrame) {
  Fixture f;
  f.config(7);
  ViewerJoin v = f.join();
  EXPECT_EQ(v.id, 1u);
  EXPECT_EQ(f.in_flight(), 1u);  // the replayed configuration counts
  f.frame(false, 0, 1, 1);
  f.frame(false, 0, 1, 2);
  f.config(8);
  f.frame(true, 0, 1, 3);
  f.frame(false, 0, 1, 4);
  EXPECT_EQ(drain(v.items), "C7C8K3P4");
  EXPECT_EQ(tolva::viewer_stats(*f.hub, v.id).skipped, 2u);
  EXPECT_EQ(f.events, "F");
  // Item numbers follow the viewer's own count: the key frame was its third.
  tolva::ack_viewer(*f.hub, v.id, 3);
  EXPECT_EQ(f.in_flight(), 1u);
}

TEST(Hub, FourLayersShedTheTopFirstAndBaseLaterWithResync) {
  Fixture f(true);
  ViewerJoin v = f.join();
  f.frame(true, 0, 4, 1);
  f.frame(false, 0, 4, 2);
  f.frame(false, 0, 4, 3);
  ASSERT_EQ(f.in_flight(), 3u);
  f.frame(false, 3, 4, 4);  // top layer at 3 in flight: only counted
  EXPECT_EQ(tolva::viewer_stats(*f.hub, v.id).dropped, 1u);
  {
    std::lock_guard lk(f.hub->lock);
    EXPECT_FALSE(f.hub->viewers[0].limit_on);
  }
  f.frame(false, 0, 4, 5);
  f.frame(false, 0, 4, 6);
  f.frame(false, 0, 4, 7);
  EXPECT_EQ(f.in_flight(), 6u);
  f.events.clear();
  f.frame(false, 0, 4, 8);  // base layer at 6: congested, resynchronised
  EXPECT_EQ(drain(v.items), "K1P2P3P5P6P7");
  EXPECT_EQ(tolva::viewer_stats(*f.hub, v.id).skipped, 1u);
  EXPECT_EQ(f.events, "K");
  f.frame(false, 0, 4, 9);  // waiting for the key frame now
  EXPECT_EQ(tolva::viewer_stats(*f.hub, v.id).skipped, 2u);
  EXPECT_EQ(f.events, "K");
}

TEST(Hub, RefusedMiddleLayerLimitsUntilKeyOrBaseIsDelivered) {
  struct Case {
    const char* name;
    bool lift_with_key;
  };
  for (const Case c : {Case{"base", false}, Case{"key", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ViewerJoin v = f.join();
    // Acknowledged at once but never read: the queue of 8 fills while nothing is in flight.
    for (std::uint8_t i = 1; i <= 8; ++i) {
      f.frame(i == 1, 0, 3, i);
      tolva::ack_viewer(*f.hub, v.id, i);
    }
    f.frame(false, 1, 3, 20);  // refused: limit 1
    EXPECT_EQ(tolva::viewer_stats(*f.hub, v.id).dropped, 1u);
    EXPECT_EQ(drain(v.items).size(), 16u);
    f.frame(false, 1, 3, 21);
    f.frame(false, 2, 3, 22);
    EXPECT_EQ(tolva::viewer_stats(*f.hub, v.id).dropped, 3u);
    f.frame(c.lift_with_key, 0, 3, 23);
    f.frame(false, 2, 3, 24);
    f.frame(false, 1, 3, 25);
    EXPECT_EQ(drain(v.items), std::string(c.lift_with_key ? "K" : "P") + "23P24P25");
    EXPECT_EQ(tolva::viewer_stats(*f.hub, v.id).dropped, 3u);
  }
}

TEST(Hub, KeyFrameRefusedByTwoViewersAsksOnce) {
  Fixture f;
  ViewerJoin a = f.join();
  ViewerJoin b = f.join();
  for (std::uint8_t i = 1; i <= 8; ++i) {
    f.frame(i == 1, 0, 1, i);
    tolva::ack_viewer(*f.hub, a.id, i);
    tolva::ack_viewer(*f.hub, b.id, i);
  }
  EXPECT_EQ(f.events, "FK");
  f.events.clear();
  f.frame(true, 0, 1, 9);
  EXPECT_EQ(f.events, "K");
  auto need = tolva::hub_needs_keyframe(*f.hub);
  EXPECT_FALSE(need.new_viewer_waiting);  // both had a key frame before
  EXPECT_TRUE(need.viewer_waiting);
  EXPECT_EQ(tolva::viewer_stats(*f.hub, a.id).dropped, 0u);
  EXPECT_EQ(tolva::viewer_stats(*f.hub, a.id).skipped, 0u);
}

TEST(Hub, CongestedEssentialFramesFollowTheResyncChoice) {
  struct Case {
    bool resync;
    bool key;
    const char* got;
    std::uint64_t skipped;
    const char* events;
  };
  const Case cases[] = {
      {false, false, "K1P2P3P4", 0, ""},
      {false, true, "K1P2P3K4", 0, ""},
      {true, false, "K1P2P3", 1, "K"},
      {true, true, "K1P2P3", 1, "K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "resync " << c.resync << " key " << c.key);
    Fixture f(c.resync);
    ViewerJoin v = f.join();
    f.frame(true, 0, 1, 1);
    f.frame(false, 0, 1, 2);
    f.frame(false, 0, 1, 3);  // 3 in flight: the threshold of a single-layer stream
    f.events.clear();
    f.frame(c.key, 0, 1, 4);
    EXPECT_EQ(drain(v.items), c.got);
    EXPECT_EQ(tolva::viewer_stats(*f.hub, v.id).skipped, c.skipped);
    EXPECT_EQ(f.events, c.events);
  }
}

TEST(Hub, ReadyDependsOnTheSlowestViewer) {
  struct Case {
    std::uint8_t layers;
    std::vector<std::size_t> in_flight;
    bool ready;
  };
  const Case cases[] = {
      {0, {}, false},     {0, {2}, true},    {0, {3}, false},    {1, {2}, true},
      {2, {3}, false},    {2, {3, 0}, true}, {4, {5}, false},    {4, {5, 2}, true},
      {4, {6, 0}, false}, {7, {6}, false},   {3, {4, 4}, false}, {3, {3, 4}, false},
      {1, {0, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "layers " << int(c.layers) << " viewers " << c.in_flight.size());
    Fixture f;
    std::vector<ViewerJoin> viewers;
    for (std::size_t i = 0; i < c.in_flight.size(); ++i) {
      viewers.push_back(f.join());
      std::vector<std::uint64_t> numbers;
      for (std::size_t n = 1; n <= c.in_flight[i]; ++n) numbers.push_back(n);
      f.set_in_flight(i, numbers);
    }
    {
      std::lock_guard lk(f.hub->lock);
      f.hub->layers = c.layers;
    }
    EXPECT_EQ(tolva::hub_ready(*f.hub), c.ready);
  }
}

TEST(Hub, AcknowledgementReleasesUpToItsNumber) {
  Fixture f;
  ViewerJoin v = f.join();
  f.set_in_flight(0, {3, 4, 6});
  tolva::ack_viewer(*f.hub, v.id, 5);
  tolva::ack_viewer(*f.hub, v.id + 1, 9);  // unknown id
  std::lock_guard lk(f.hub->lock);
  ASSERT_EQ(f.hub->viewers[0].in_flight.size(), 1u);
  EXPECT_EQ(f.hub->viewers[0].in_flight[0].first, 6u);
}

TEST(Hub, LeavingAndClosing) {
  Fixture f;
  tolva::close_hub(*f.hub);
  tolva::remove_viewer(*f.hub, 1);
  EXPECT_EQ(f.events, "");

  f.config(5);
  ViewerJoin a = f.join();
  ViewerJoin b = f.join();
  tolva::remove_viewer(*f.hub, 99);
  tolva::remove_viewer(*f.hub, a.id);
  EXPECT_EQ(f.events, "FK");
  EXPECT_TRUE(a.items.try_receive().item);  // what was queued stays readable
  EXPECT_TRUE(a.items.try_receive().closed);
  tolva::remove_viewer(*f.hub, b.id);
  EXPECT_EQ(f.events, "FKN");
  {
    std::lock_guard lk(f.hub->lock);
    EXPECT_FALSE(f.hub->cached_config);
  }
  ViewerJoin c = f.join();
  EXPECT_EQ(c.id, 3u);
  EXPECT_EQ(drain(c.items), "");  // the cache went with the last viewer
  tolva::close_hub(*f.hub);
  EXPECT_EQ(f.events, "FKNFN");
  EXPECT_TRUE(c.items.try_receive().closed);
  EXPECT_EQ(tolva::viewer_count(*f.hub), 0u);
}

}  // namespace
