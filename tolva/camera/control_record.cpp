// The camera share's control records.
#include "tolva/camera/control_record.hpp"

#include <nlohmann/json.hpp>

#include "vq-net/json_text.hpp"

namespace tolva {

std::optional<ShareControl> parse_share_control(std::string_view record) {
  namespace c = share_control;
  const nlohmann::json j = vq::parse_json_or_discarded(record);
  if (!j.is_object()) return std::nullopt;
  const auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  const std::string& tag = t->get_ref<const std::string&>();
  std::optional<bool> on;
  if (const auto f = j.find("on"); f != j.end() && f->is_boolean()) on = f->get<bool>();
  auto text = [&j](const char* key) -> std::optional<std::string> {
    const auto f = j.find(key);
    if (f == j.end() || !f->is_string()) return std::nullopt;
    return f->get<std::string>();
  };

  if (tag == "mic") {
    if (!on) return std::nullopt;
    return c::Mic{*on};
  }
  if (tag == "camera") return c::Camera{text("device"), on};
  if (tag == "hangup") return c::Hangup{};
  if (tag == "screen") {
    // On: the display named, or the empty name; anything else goes back to the camera.
    if (on == true) return c::Screen{text("display").value_or("")};
    return c::Screen{std::nullopt};
  }
  if (tag == "screens") return c::Screens{};
  if (tag == "flip") return c::Flip{};
  return std::nullopt;
}

}  // namespace tolva
