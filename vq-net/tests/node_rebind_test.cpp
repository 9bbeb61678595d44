// When failed hole punching moves the node to a fresh port.
#include "vq-net/node_rebind.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vq::net::Clock;
using vq::net::PunchSummary;

TEST(RebindWanted, Table) {
  const auto now = Clock::now();
  const PunchSummary out3{true, false, 3};
  struct Case {
    const char* name;
    std::vector<PunchSummary> summary;
    std::uint16_t fixed_port;
    std::optional<Clock::duration> since_last;
    bool want;
  };
  const Case cases[] = {
      {"three failed rounds, never moved", {out3}, 0, std::nullopt, true},
      {"fixed port", {out3}, 7000, std::nullopt, false},
      {"moved 599 s ago", {out3}, 0, 599s, false},
      {"moved 600 s ago", {out3}, 0, 600s, true},
      {"two failed rounds", {{true, false, 2}}, 0, std::nullopt, false},
      {"incoming only", {{false, false, 5}}, 0, std::nullopt, false},
      {"another connection has a direct path",
       {{true, false, 5}, {false, true, 0}},
       0,
       std::nullopt,
       false},
      {"no connections", {}, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<Clock::time_point> last;
    if (c.since_last) last = now - *c.since_last;
    EXPECT_EQ(vq::net::rebind_wanted(c.summary, c.fixed_port, last, now), c.want) << c.name;
  }
}

}  // namespace
