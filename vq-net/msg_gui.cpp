// The GUI automation operation record, instantiated once for its readers and writers.
#include "vq-net/msg_gui.hpp"

#include <algorithm>

#include "vq-net/json_text.hpp"
#include "vq-net/msg_gui_reply.hpp"
#include "vq-net/record_impl.hpp"

namespace vq::rec {

// Gives compact JSON such as [10,20,300,200]. The region always has four numbers, the only length
// that read accepts back.
void Codec<std::array<std::uint32_t, 4>>::write(std::string& out, const Region& region) {
  out.push_back('[');
  for (std::size_t i = 0; i < region.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += std::to_string(region[i]);
  }
  out.push_back(']');
}

// Differs from write only in the space after each comma, so this form is for texts and not for the
// wire.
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

namespace vq::msg {

namespace {

// Changes only the bytes A to Z, whatever the locale, so UTF-8 sequences pass through intact and
// the result keeps the input's length.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects a piece already in lower case. A side is never asked for: each modifier becomes its
// left-hand key.
std::optional<ChordKey> modifier_key(const std::string& piece) {
  if (piece == "ctrl" || piece == "control") return ChordKey{"ControlLeft", "Control"};
  if (piece == "shift") return ChordKey{"ShiftLeft", "Shift"};
  if (piece == "alt" || piece == "opt" || piece == "option") return ChordKey{"AltLeft", "Alt"};
  if (piece == "cmd" || piece == "command" || piece == "win" || piece == "meta" ||
      piece == "super") {
    return ChordKey{"MetaLeft", "Meta"};
  }
  return std::nullopt;
}

// "f1" to "f24"; leading zeros and a leading "+" are accepted in the number.
std::optional<ChordKey> function_key(const std::string& piece) {
  // A lone "f" is turned away here, so that parse_chord goes on to treat it as the letter key.
  if (piece.size() < 2 || piece[0] != 'f') return std::nullopt;
  std::string_view digits(piece);
  digits.remove_prefix(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so n is at most 24 before the next step and cannot overflow
    // however long the number is. "f007" gives F7; "f25" gives nothing, and parse_chord then
    // passes it on as written.
    if (n > 24) return std::nullopt;
  }
  if (n < 1) return std::nullopt;
  const std::string name = "F" + std::to_string(n);
  return ChordKey{name, name};
}

std::optional<ChordKey> named_key(const std::string& piece) {
  struct Named {
    std::string_view piece;
    std::string_view code;
  };
  static constexpr Named kNamed[] = {
      {"return", "Enter"},     {"enter", "Enter"},       {"tab", "Tab"},
      {"escape", "Escape"},    {"esc", "Escape"},        {"backspace", "Backspace"},
      {"delete", "Delete"},    {"del", "Delete"},        {"left", "ArrowLeft"},
      {"right", "ArrowRight"}, {"up", "ArrowUp"},        {"down", "ArrowDown"},
      {"home", "Home"},        {"end", "End"},           {"pageup", "PageUp"},
      {"prior", "PageUp"},     {"pagedown", "PageDown"}, {"next", "PageDown"},
      {"insert", "Insert"},
  };
  // Kept out of the table because its code and key differ, while a table entry uses one word for
  // both.
  if (piece == "space") return ChordKey{"Space", " "};
  for (const auto& n : kNamed) {
    if (piece == n.piece) return ChordKey{std::string(n.code), std::string(n.code)};
  }
  return function_key(piece);
}

// The number of UTF-8 sequences, counted by their lead bytes.
std::size_t unicode_chars(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a sequence and are not counted: "é" is C3 A9 and counts as
  // 1. The text is not validated.
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Chord parse_chord(std::string_view combo) {
  Chord chord;
  std::size_t start = 0;
  // The bound includes the size itself, so "ctrl+" makes one more pass with an empty piece, which
  // is skipped. After the last piece start is size + 1, which ends the loop.
  while (start <= combo.size()) {
    std::size_t end = combo.find('+', start);
    if (end == std::string_view::npos) end = combo.size();
    const std::string_view raw = combo.substr(start, end - start);
    // Must come before the skip of empty pieces, or "a++b" would never get past the second plus.
    start = end + 1;
    if (raw.empty()) continue;
    const std::string piece = ascii_lower(raw);
    if (auto m = modifier_key(piece)) {
      // Modifiers are recognised wherever they stand, so "t+ctrl" equals "ctrl+t". Repeats are
      // kept.
      chord.modifiers.push_back(std::move(*m));
    } else if (auto k = named_key(piece)) {
      // Replaces the key of an earlier piece: "a+b" leaves only b.
      chord.key = std::move(*k);
    } else if (raw.size() == 1) {
      const char c = raw[0];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        // Both "T" and "t" give code "KeyT" and key "t"; a capital letter does not add Shift.
        const char lower = piece[0];
        chord.key = ChordKey{std::string("Key") + static_cast<char>(lower - 'a' + 'A'),
                             std::string(1, lower)};
      } else if (c >= '0' && c <= '9') {
        chord.key = ChordKey{std::string("Digit") + c, std::string(1, c)};
      } else {
        chord.key = ChordKey{"", std::string(raw)};
      }
    } else if (unicode_chars(raw) == 1) {
      // One character beyond ASCII is that character, with no key code.
      chord.key = ChordKey{"", std::string(raw)};
    } else {
      // Uses the raw piece, not the lowered one, so an unknown name keeps its case.
      chord.key = ChordKey{std::string(raw), std::string(raw)};
    }
  }
  return chord;
}

Result<CaptureRect> clip_region(const std::optional<std::array<std::uint32_t, 4>>& region,
                                std::uint32_t picture_width, std::uint32_t picture_height) {
  CaptureRect rect{0, 0, picture_width, picture_height};
  if (region) {
    const auto [x, y, w, h] = *region;
    // The corner is clamped before the size, so the subtractions below cannot wrap, and no x + w
    // is formed that could overflow. In a 1920 x 1080 picture, {1800, 1000, 400, 300} becomes
    // {1800, 1000, 120, 80}.
    rect.x = std::min(x, picture_width);
    rect.y = std::min(y, picture_height);
    rect.width = std::min(w, picture_width - rect.x);
    rect.height = std::min(h, picture_height - rect.y);
  }
  // Reached by a region wholly outside, whose corner was clamped to the edge, by one of zero size,
  // and also by an empty picture without a region.
  if (rect.width == 0 || rect.height == 0) return Error::msg(std::string(kEmptyRegion));
  return rect;
}

nlohmann::json info_result(const std::vector<DisplayEntry>& displays) {
  // Made an array explicitly, so that no displays gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : displays) {
    list.push_back({{"all", d.all},
                    {"current", d.current},
                    {"height", d.height},
                    {"id", d.id},
                    {"index", d.index},
                    {"name", d.name},
                    {"primary", d.primary},
                    {"width", d.width},
                    {"x", d.x},
                    {"y", d.y}});
  }
  return {{"displays", std::move(list)}};
}

nlohmann::json info_result_fallback(std::string_view looked_up, std::uint32_t width,
                                    std::uint32_t height) {
  // Has no "all", "primary", "x" or "y", so a reader of the list cannot count on them.
  nlohmann::json entry = {{"current", true}, {"height", height},  {"id", looked_up},
                          {"index", 0},      {"name", looked_up}, {"width", width}};
  return {{"displays", nlohmann::json::array({std::move(entry)})}};
}

nlohmann::json screenshot_result(const CaptureRect& captured, std::uint32_t screen_width,
                                 std::uint32_t screen_height) {
  return {{"height", captured.height},
          {"screen", {screen_width, screen_height}},
          {"width", captured.width}};
}

Result<nlohmann::json> parse_gui_result(const Resp& resp) {
  // The same field holds the error text of a failure and the JSON of a success, so `ok` is tested
  // before anything is parsed.
  const std::string why = resp.why.value_or("");
  if (!resp.ok) return Error::msg(why);
  auto parsed = vq::parse_json_or_discarded(why);
  if (parsed.is_discarded()) {
    return Error::io(IoKind::invalid_data, "屏幕操作的结果不是 JSON：" + why);
  }
  return parsed;
}

// read_screenshot_png calls this before it allocates, so a length from the peer cannot demand a
// larger buffer than the limit. A length equal to the limit passes.
Result<std::uint32_t> check_screenshot_length(const std::uint8_t (&header)[4]) {
  const std::uint32_t n = decode_be32(header);
  if (n > kMaxScreenshotBytes) {
    return Error::io(IoKind::invalid_data, "截图太大：" + std::to_string(n) + " 字节");
  }
  return n;
}

nlohmann::json type_result(std::string_view text, bool pasted) {
  nlohmann::json out = {{"chars", unicode_chars(text)}};
  // The member is present only when true; its absence means the text was not pasted.
  if (pasted) out["pasted"] = true;
  return out;
}

}  // namespace vq::msg
