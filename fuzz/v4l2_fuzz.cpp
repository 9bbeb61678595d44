// Feeds the V4L2 back end a device whose every answer comes from the input: QUERYCAP for the
// listing, the format, size and interval lists, and the format read back after setting a mode.
// Checks: the lists end however the device answers, every mode is 2..8192 on a side, the choice
// is one of the modes, and a negotiated format keeps its size, rate and stride rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "vq-desktop/camera/v4l2.hpp"
#include "vq-net/text.hpp"

using namespace vq::desktop;
using vq::fuzz::check;

namespace {

// Answers each request with the next input bytes over the request's record, or fails it when
// the next byte is even; nothing left fails every request.
class FuzzNode final : public V4l2Node {
 public:
  explicit FuzzNode(vq::fuzz::FuzzInput& in) : in_(in) {}
  int ioctl(unsigned long request, void* arg) override {
    if (in_.empty() || (in_.byte() & 1) == 0) return 22;  // EINVAL
    const std::size_t n = (request >> 16) & 0x3FFF;       // _IOC_SIZE
    const auto bytes = in_.take(n);
    std::memcpy(arg, bytes.data(), bytes.size());
    return 0;
  }
  vq::Result<const std::uint8_t*> map(std::size_t, std::uint32_t) override {
    return vq::Error::msg("no mapping here");
  }
  void unmap(const std::uint8_t*, std::size_t) override {}
  vq::Result<Ready> wait(int) override { return Ready::woken; }

 private:
  vq::fuzz::FuzzInput& in_;
};

class FuzzSystem final : public V4l2System {
 public:
  explicit FuzzSystem(vq::fuzz::FuzzInput& in) : in_(in) {}
  std::vector<std::string> nodes() override {
    std::vector<std::string> out;
    for (int i = in_.byte() % 4; i > 0; --i) out.push_back("/dev/video" + std::to_string(i));
    return out;
  }
  std::string stable_link(const std::string&) override { return {}; }
  vq::Result<std::unique_ptr<V4l2Node>> open(const std::string&) override {
    return std::unique_ptr<V4l2Node>(std::make_unique<FuzzNode>(in_));
  }

 private:
  vq::fuzz::FuzzInput& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode & 1) {
    FuzzSystem sys(in);
    auto listed = list_v4l2_cameras(sys);
    check(listed.has_value());
    for (const CameraInfo& c : *listed) check(!c.name.empty() && vq::valid_utf8(c.name));
    return 0;
  }
  const std::uint32_t max_width = 64 + in.u16() % 3777, fps = 1 + in.byte() % 60;
  FuzzNode node(in);
  const std::vector<MfMode> modes = read_modes(node);
  check(modes.size() <= 4096);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const MfMode& m = modes[i];
    check(m.index == i && m.width >= 2 && m.height >= 2 && m.width <= 8192 && m.height <= 8192);
    check(m.fps == interval_fps(m.interval_num, m.interval_den));
  }
  const auto pick = choose_mode(modes, max_width, fps);
  check(pick.has_value() == !modes.empty());
  if (!pick) return 0;
  check(*pick < modes.size());
  auto set = set_mode(node, modes[*pick], fps);
  if (!set) return 0;
  check(set->width >= 2 && set->height >= 2 && set->width <= 8192 && set->height <= 8192);
  check(set->fps >= 1 && set->fps <= fps);
  check((set->format == CameraFormat::mjpeg) == (set->stride == 0));
  return 0;
}
