// The GUI automation operation record, instantiated once for its readers and writers.
#include "vq-net/msg_gui.hpp"

#include "vq-net/record_impl.hpp"

namespace vq::rec {

void Codec<std::array<std::uint32_t, 4>>::write(std::string& out, const Region& region) {
  out.push_back('[');
  for (std::size_t i = 0; i < region.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += std::to_string(region[i]);
  }
  out.push_back(']');
}

void Codec<std::array<std::uint32_t, 4>>::debug(std::string& out, const Region& region) {
  out.push_back('[');
  for (std::size_t i = 0; i < region.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(region[i]);
  }
  out.push_back(']');
}

}  // namespace vq::rec

VQ_RECORD_INSTANTIATE(vq::msg::GuiOp);
