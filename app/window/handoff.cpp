// The hand-off message.
#include "app/window/handoff.hpp"

#include <algorithm>
#include <cctype>

#include "app/core/wire_text.hpp"

namespace tolva::window {

std::string encodeHandOff(const std::vector<std::string>& args) {
  ui::Json array = ui::Json::array();
  for (const std::string& a : args) array.push_back(a);
  const std::string body = array.dump(-1, ' ', false, ui::Json::error_handler_t::replace);
  std::string out(kHandOffTag);
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + body;
}

HandOffRead readHandOff(std::string_view bytes) {
  HandOffRead r;
  const std::size_t tagSeen = std::min(bytes.size(), kHandOffTag.size());
  if (bytes.substr(0, tagSeen) != kHandOffTag.substr(0, tagSeen)) {
    r.state = HandOffRead::State::bad;
    return r;
  }
  if (bytes.size() < kHandOffHeader) return r;
  const std::uint32_t n = ui::readBe32(reinterpret_cast<const unsigned char*>(bytes.data() + 4));
  if (n > kMaxHandOffBody) {
    r.state = HandOffRead::State::bad;
    return r;
  }
  if (bytes.size() - kHandOffHeader < n) return r;
  r.state = HandOffRead::State::bad;
  try {
    const ui::Json v = ui::readJson(bytes.substr(kHandOffHeader, n));
    if (!v.is_array()) return r;
    std::vector<std::string> args;
    for (const ui::Json& a : v) {
      if (!a.is_string()) return r;
      args.push_back(a.get<std::string>());
    }
    r.args = std::move(args);
    r.state = HandOffRead::State::done;
  } catch (const ui::WireError&) {
  }
  return r;
}

HandOff takeHandOff(const std::vector<std::string>& args) {
  HandOff h;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--hidden") h.stayHidden = true;
    if (a.size() >= 6) {
      std::string head = a.substr(0, 6);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head == "tolva:") h.links.push_back(a);
    }
  }
  return h;
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), flag) != args.end();
}

}  // namespace tolva::window
