// The app-source tables: which source a display finds, registrations, announcements on an
// injected clock, and the microphone hand-over to its listeners.
#include "tolva/desktop/app_source.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using tolva::AppSource;
using tolva::AppSources;

std::shared_ptr<AppSource> source_with_hub() {
  auto s = std::make_shared<AppSource>();
  s->hub = tolva::new_hub({}, false);
  return s;
}

TEST(AppSources, DisplayNamesSelectCameraOrScreen) {
  const std::pair<const char*, const char*> cases[] = {
      {"camera", "camera"},  {"camera1", "camera"}, {"cameraback", "camera"}, {"camer", "screen"},
      {"@screen", "screen"}, {"", "screen"},        {"0", "screen"},          {"Camera", "screen"},
  };
  for (const auto& [display, key] : cases)
    EXPECT_EQ(tolva::app_source_key(display), key) << display;

  auto tables = std::make_shared<AppSources>();
  auto camera = source_with_hub();
  auto screen = source_with_hub();
  tolva::publish_app_source(*tables, "camera", camera);
  tolva::publish_screen_source(*tables, screen);
  tolva::publish_screen_source(*tables, source_with_hub());  // the first one stays
  EXPECT_EQ(tolva::lookup_app_source(*tables, "camera1"), camera);
  EXPECT_EQ(tolva::lookup_app_source(*tables, "camer"), screen);
  EXPECT_EQ(tolva::lookup_app_source(*tables, "@screen"), screen);
  EXPECT_EQ(tolva::lookup_app_source(*tables, ""), screen);
}

TEST(AppSources, RegistrationLastsAsLongAsItsGuards) {
  auto tables = std::make_shared<AppSources>();
  std::optional<tolva::AppSourceGuard> first(tolva::register_app_source(*tables, "甲机"));
  std::optional<tolva::AppSourceGuard> second(tolva::register_app_source(*tables, "甲机"));
  EXPECT_TRUE(tolva::app_source_registered(*tables, "甲机"));
  EXPECT_FALSE(tolva::app_source_registered(*tables, "乙机"));
  first.reset();
  EXPECT_TRUE(tolva::app_source_registered(*tables, "甲机"));
  second.reset();
  EXPECT_FALSE(tolva::app_source_registered(*tables, "甲机"));
  tolva::unregister_app_source(*tables, "甲机");  // not there: nothing happens
  EXPECT_FALSE(tolva::app_source_registered(*tables, "甲机"));
}

TEST(AppSources, AnnouncementsLast120Seconds) {
  auto now = std::chrono::steady_clock::now();
  auto tables = std::make_shared<AppSources>([&now] { return now; });
  tolva::announce_app_sources(*tables, {"甲机", "乙机"});
  now += std::chrono::seconds(119);
  EXPECT_TRUE(tolva::app_source_fresh(*tables, "甲机"));
  EXPECT_FALSE(tolva::app_source_fresh(*tables, "丙机"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(tolva::app_source_fresh(*tables, "甲机"));

  tolva::announce_app_sources(*tables, {"乙机"});
  EXPECT_TRUE(tolva::app_source_fresh(*tables, "乙机"));
  tolva::announce_app_sources(*tables, {});
  EXPECT_FALSE(tolva::app_source_fresh(*tables, "乙机"));
}

TEST(AppSources, TurningTheScreenOffDetachesItsViewers) {
  auto tables = std::make_shared<AppSources>();
  EXPECT_FALSE(tolva::screen_allowed(*tables));
  auto screen = source_with_hub();
  tolva::publish_screen_source(*tables, screen);
  tolva::set_screen_allowed(*tables, true);
  tolva::ViewerJoin viewer = tolva::add_viewer(*screen->hub, {"屏", 0, 30});
  tolva::set_screen_allowed(*tables, true);
  EXPECT_EQ(tolva::viewer_count(*screen->hub), 1u);
  tolva::set_screen_allowed(*tables, false);
  EXPECT_FALSE(tolva::screen_allowed(*tables));
  EXPECT_EQ(tolva::viewer_count(*screen->hub), 0u);
  EXPECT_TRUE(viewer.items.try_receive().closed);
}

// A source whose microphone hook is written down: S for a sender, 0 for none.
struct MicSource {
  MicSource() : source(source_with_hub()) {
    source->mic = [this](std::optional<tolva::AudioPacketSender> tx) {
      calls += tx ? 'S' : '0';
      sender = std::move(tx);
    };
  }
  std::shared_ptr<AppSource> source;
  std::string calls;
  std::optional<tolva::AudioPacketSender> sender;
};

TEST(AppSources, MicrophoneStartsWithTheFirstListenerAndStopsWithTheLast) {
  boost::asio::io_context io;
  auto tables = std::make_shared<AppSources>();
  MicSource mic;
  auto [a_tx, a_rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(4);
  auto [b_tx, b_rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(1);
  const auto ex = io.get_executor();
  EXPECT_EQ(tolva::app_mic_subscribe(*tables, ex, "camera", *mic.source, a_tx), 1u);
  EXPECT_EQ(tolva::app_mic_subscribe(*tables, ex, "camera", *mic.source, b_tx), 2u);
  EXPECT_EQ(mic.calls, "S");

  // Each listener gets a copy; the full one loses what does not fit.
  mic.sender->try_send({1});
  mic.sender->try_send({2});
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a_rx.try_receive().item, std::vector<std::uint8_t>{1});
  EXPECT_EQ(a_rx.try_receive().item, std::vector<std::uint8_t>{2});
  EXPECT_EQ(b_rx.try_receive().item, std::vector<std::uint8_t>{1});
  EXPECT_FALSE(b_rx.try_receive().item);

  tolva::app_mic_unsubscribe(*tables, "camera", *mic.source, 1);
  EXPECT_EQ(mic.calls, "S");
  tolva::app_mic_unsubscribe(*tables, "camera", *mic.source, 2);
  EXPECT_EQ(mic.calls, "S0");
  // Ids go on counting; the microphone starts again.
  EXPECT_EQ(tolva::app_mic_subscribe(*tables, ex, "camera", *mic.source, a_tx), 3u);
  EXPECT_EQ(mic.calls, "S0S");
  tolva::app_mic_unsubscribe(*tables, "camera", *mic.source, 3);
  EXPECT_EQ(mic.calls, "S0S0");
  io.run_for(std::chrono::milliseconds(50));
}

TEST(AppSources, NoMicrophoneAnswersNone) {
  boost::asio::io_context io;
  auto tables = std::make_shared<AppSources>();
  auto [tx, rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(4);
  EXPECT_FALSE(tolva::app_mic_open(*tables, io.get_executor(), tx));  // no camera source
  tolva::publish_app_source(*tables, "camera", source_with_hub());
  EXPECT_FALSE(tolva::app_mic_open(*tables, io.get_executor(), tx));  // one without a mic
  EXPECT_FALSE(
      tolva::app_mic_subscribe(*tables, io.get_executor(), "camera", *source_with_hub(), tx));
}

}  // namespace
