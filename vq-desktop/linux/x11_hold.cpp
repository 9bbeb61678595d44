// An idle XCB connection that keeps the X server from resetting between GUI operations.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "vq-desktop/display_hold.hpp"

namespace vq::desktop {
namespace {

struct XcbCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbPtr = std::unique_ptr<xcb_connection_t, XcbCloser>;

class XcbHold final : public DisplayHold {
 public:
  explicit XcbHold(XcbPtr conn) : conn_(std::move(conn)) {}

  bool alive() override {
    // Nothing is selected, so at most errors and a closed socket are waiting; reading them is
    // what makes XCB notice the end.
    while (xcb_generic_event_t* pending = xcb_poll_for_event(conn_.get())) std::free(pending);
    return xcb_connection_has_error(conn_.get()) == 0;
  }

 private:
  XcbPtr conn_;
};

}  // namespace

Result<DisplayHoldPtr> hold_display() {
  XcbPtr conn(xcb_connect(nullptr, nullptr));
  if (const int err = xcb_connection_has_error(conn.get()); err != 0) {
    const char* name = std::getenv("DISPLAY");
    return Error::msg(
        fmt::format("连不上 X 显示 {}（XCB 错误 {}）", name != nullptr ? name : "", err));
  }
  return DisplayHoldPtr(std::make_unique<XcbHold>(std::move(conn)));
}

}  // namespace vq::desktop
