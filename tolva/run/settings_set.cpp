// Checks of control-request values, with the refusal texts the clients show.
#include "tolva/run/settings_set.hpp"

#include <cmath>

namespace tolva {

namespace {

// Decodes one UTF-8 sequence at i; invalid bytes come back as U+FFFD, one byte each.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

vq::Result<std::string> check_auth_setting(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "allow" || s == "ask" || s == "password") return s;
  }
  return vq::Error::msg("auth 只能是 allow / ask / password");
}

vq::Error allow_setting_refused() {
  return vq::Error::msg(
      "授权名单去掉了（按 ID 放行不安全）：同一账号的设备输一次本机的固定密码就全部能用，"
      "别的设备输密码或这边点允许");
}

vq::Result<std::string> check_password_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp == 0x3000) cp = 0x20;
    if (cp < 0x20 || cp > 0x7E) {
      return vq::Error::msg(
          "密码里有中文或别的文字，多半是中文输入法打出来的（密码框只显示圆点，看不出来）：切到"
          "英文输入法再输");
    }
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

vq::Result<KeyRequest> parse_key_setting(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "gen") return KeyRequest{KeyAction::gen, {}};
    if (s == "clear") return KeyRequest{KeyAction::clear, {}};
    if (s == "export") return KeyRequest{KeyAction::export_key, {}};
  } else if (value.is_object() && value.contains("import")) {
    const auto& text = value["import"];
    return KeyRequest{KeyAction::import_key, text.is_string() ? text.get<std::string>() : ""};
  }
  return vq::Error::msg("key 只能是 gen / clear / export / {\"import\": …}，不认识 " +
                        value.dump());
}

vq::Result<std::uint16_t> parse_port_setting(const nlohmann::json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= 65535) {
    return static_cast<std::uint16_t>(value.get<std::int64_t>());
  }
  return vq::Error::msg("口要是 0～65535 的数");
}

vq::Error port_busy(std::uint16_t port, const vq::Error& cause) {
  return vq::Error::msg("UDP 口 " + std::to_string(port) + " 用不了：" + cause.text() +
                        "（被别的程序占着？）");
}

vq::Result<double> parse_term_keep_setting(const nlohmann::json& value) {
  if (value.is_number()) {
    const double minutes = value.get<double>();
    if (std::isfinite(minutes) && minutes >= 0 && minutes <= 10080) return minutes;
  }
  return vq::Error::msg("term_keep 要是 0～10080 的分钟数");
}

vq::Result<void> check_exports_shape(const nlohmann::json& value) {
  if (value.is_array()) return {};
  return vq::Error::msg("exports 要是 [{\"path\": …, \"readonly\": …}] 这样的数组");
}

vq::Result<void> check_audio_mode(std::string_view mode) {
  if (mode == "listen" || mode == "talk") return {};
  return vq::Error::msg("不认得 " + std::string(mode) + "（listen / talk）");
}

vq::Result<void> check_present_what(std::string_view what) {
  if (what == "camera" || what == "screen" || (what.starts_with("dir:") && what.size() > 4)) {
    return {};
  }
  return vq::Error::msg("不认得 " + std::string(what) + "（camera / screen / dir:路径）");
}

vq::Result<void> check_account_act(std::string_view act) {
  for (std::string_view known : {"status", "send_code", "login", "tfa", "logout", "devices"}) {
    if (act == known) return {};
  }
  return vq::Error::msg("不认识的账号操作 " + std::string(act));
}

}  // namespace tolva
