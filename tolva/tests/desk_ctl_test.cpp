// The list of live desktop sessions and the `desk` events the user interfaces get from it.
#include "tolva/desk_ctl.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/auth.hpp"
#include "tolva/ctl.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;

class DeskViewers : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<tolva::AuthState>();
    tolva::set_auth_state(state_);
    sub_ = state_->events->subscribe(io_.get_executor());
    auto [tx, rx] = tolva::make_queue<std::string>(32, std::make_shared<tolva::Wake>(io_.get_executor()));
    control_ = std::move(tx);
    rx_.emplace(std::move(rx));
  }
  void TearDown() override { tolva::set_auth_state(nullptr); }

  // Every event published so far, as compact text.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (;;) {
      auto next = asio::co_spawn(io_, sub_->next(), asio::use_future);
      io_.run_for(std::chrono::milliseconds(20));
      io_.restart();
      if (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
      std::optional<json> e = next.get();
      if (!e) break;
      out.push_back(e->dump());
    }
    return out;
  }

  std::vector<std::uint64_t> numbers_of(const std::string& id) {
    std::vector<std::uint64_t> out;
    for (const auto& [viewer, number] : tolva::live_desk_viewers()) {
      if (viewer == id) out.push_back(number);
    }
    return out;
  }

  asio::io_context io_;
  std::shared_ptr<tolva::AuthState> state_;
  std::shared_ptr<tolva::EventSubscriber> sub_;
  tolva::QueueSender<std::string> control_;
  std::optional<tolva::QueueReceiver<std::string>> rx_;
};

TEST_F(DeskViewers, TwoSessionsOfOneViewerLeaveOneAtATime) {
  std::optional<tolva::DeskViewerGuard> first =
      tolva::register_desk_viewer("123456789", "乙机", false, control_);
  std::optional<tolva::DeskViewerGuard> second =
      tolva::register_desk_viewer("123456789", "乙机", true, control_);
  EXPECT_EQ(second->number(), first->number() + 1);
  EXPECT_EQ(numbers_of("123456789"),
            (std::vector<std::uint64_t>{first->number(), second->number()}));

  const std::uint64_t kept = second->number();
  first.reset();
  EXPECT_EQ(numbers_of("123456789"), std::vector<std::uint64_t>{kept});
  tolva::DeskViewerGuard moved = std::move(*second);
  second.reset();  // a moved-from guard releases nothing
  EXPECT_EQ(numbers_of("123456789"), std::vector<std::uint64_t>{kept});
  { tolva::DeskViewerGuard gone = std::move(moved); }
  EXPECT_TRUE(numbers_of("123456789").empty());

  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"ev":"desk","from":"123456789","name":"乙机","on":true,"view_only":false})",
                          R"({"ev":"desk","from":"123456789","name":"乙机","on":true,"view_only":true})",
                          R"({"ev":"desk","from":"123456789","name":"乙机","on":false})",
                          R"({"ev":"desk","from":"123456789","name":"乙机","on":false})",
                      }));
}

TEST_F(DeskViewers, ReleaseOfAGoneEntryStillTellsTheInterfaces) {
  tolva::DeskViewerGuard guard = tolva::register_desk_viewer("987654321", "丙机", false, control_);
  tolva::release_desk_viewer("987654321", "丙机", guard.number());  // emptied by other means
  EXPECT_TRUE(numbers_of("987654321").empty());
  { tolva::DeskViewerGuard done = std::move(guard); }
  const std::vector<std::string> seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], R"({"ev":"desk","from":"987654321","name":"丙机","on":false})");
}

}  // namespace
