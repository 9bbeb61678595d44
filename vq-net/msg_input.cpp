// Remote input events: the record and the naming of held keys.
#include "vq-net/msg_input.hpp"

#include "vq-net/record_impl.hpp"

namespace vq::msg {

std::string held_key_name(const input_event::Key& key) {
  // A viewer that cannot tell the physical key still has to release what it pressed.
  if (!key.code.empty()) return key.code;
  return "key:" + key.key;
}

}  // namespace vq::msg

VQ_RECORD_INSTANTIATE(vq::msg::InputEvent);
