// The camera share's control records.
#include "tolva/camera/control_record.hpp"

#include <nlohmann/json.hpp>

#include "vq-net/json_text.hpp"

namespace tolva {

std::optional<ShareControl> parse_share_control(std::string_view record) {
  const nlohmann::json j = vq::parse_json_or_discarded(record);
  if (j.is_discarded()) return std::nullopt;
  vq::Result<ShareControl> parsed = vq::rec::from_value<ShareControl>(j);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> screen_target(const share_control::Screen& screen) {
  if (!screen.on) return std::nullopt;
  return screen.display.value_or("");
}

}  // namespace tolva
