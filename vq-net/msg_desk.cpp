// The desktop stream's control records: their instances and the texts hosts and viewers send.
#include "vq-net/msg_desk.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

#include "vq-net/record_impl.hpp"
#include "vq-net/text.hpp"

VQ_RECORD_INSTANTIATE(vq::msg::DeskFromHost);
VQ_RECORD_INSTANTIATE(vq::msg::DeskFromViewer);
VQ_RECORD_INSTANTIATE(vq::msg::DeskNav);
VQ_RECORD_INSTANTIATE(vq::msg::desk_viewer::Config);
VQ_RECORD_INSTANTIATE(vq::msg::desk_viewer::Ack);
VQ_RECORD_INSTANTIATE(vq::msg::desk_viewer::Ping);
VQ_RECORD_INSTANTIATE(vq::msg::desk_viewer::Audio);
VQ_RECORD_INSTANTIATE(vq::msg::desk_viewer::Touch);
VQ_RECORD_INSTANTIATE(vq::msg::desk_viewer::Chat);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::DeskFromHost);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::DeskFromViewer);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::desk_viewer::Config);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::desk_viewer::Ack);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::desk_viewer::Ping);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::desk_viewer::Audio);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::desk_viewer::Touch);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::desk_viewer::Chat);

namespace vq::msg {

namespace {

// The length of the longest start of a well-formed sequence at s[i] (at least 1): the part
// that one U+FFFD stands for.
std::size_t invalid_part(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (; n <= need && i + n < s.size(); ++n) {
    const unsigned char c = b(i + n);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return n;
}

void make_valid(std::string& s) {
  if (valid_utf8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (decode_utf8(s, i, cp, len)) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_part(s, i);
    }
  }
  s = std::move(out);
}

void make_valid(nlohmann::json& v) {
  if (v.is_string()) {
    make_valid(v.get_ref<std::string&>());
  } else if (v.is_array()) {
    for (nlohmann::json& e : v) make_valid(e);
  } else if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [key, e] : v.items()) {
      std::string k = key;
      make_valid(k);
      make_valid(e);
      out[std::move(k)] = std::move(e);
    }
    v = std::move(out);
  }
}

template <class T>
void make_valid(T& v) {
  if constexpr (rec::is_optional<T>::value) {
    if (v) make_valid(*v);
  } else if constexpr (requires {
                         v.begin();
                         typename T::value_type;
                       }) {
    for (auto& e : v) make_valid(e);
  } else {
    static_assert(std::is_arithmetic_v<T>, "a member type without a rule for its texts");
  }
}

template <class R>
void make_members_valid(R& r) {
  std::apply([&](const auto&... f) { (make_valid(r.*(f.member)), ...); }, R::record_fields());
}

template <class T>
std::string text_of(const T& record) {
  Result<std::string> text = rec::to_json(record);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::string desk_host_text(DeskFromHost record) {
  std::visit([](auto& alt) { make_members_valid(alt); },
             static_cast<DeskFromHost::variant&>(record));
  return text_of(record);
}

std::string desk_viewer_text(const DeskFromViewer& record) { return text_of(record); }

}  // namespace vq::msg
