// The account's records: account.json, the e-mail check, the identity fields, the request
// bodies, the device records of the service and the same-account rule. Pure functions over
// memory, also built into the fuzz targets.
#include <dlfcn.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "tolva/account/account.hpp"
#include "tolva/auth/auth_exchange.hpp"
#include "tolva/core/authkeys.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/text.hpp"

namespace tolva {

using nlohmann::json;
using vq::Error;
using vq::Result;

namespace {

using account_json::for_log;
using account_json::member_or_null;
using account_json::text_member;

constexpr std::uint32_t kDeviceLastPage = 50;

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!vq::decode_utf8(s, i, cp, len)) return false;
    if (vq::is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

// A piece of the version text: optional sign, decimal digits; anything else, or an overflow,
// counts as 0.
std::int64_t version_piece(std::string_view p) {
  const bool plus = !p.empty() && p[0] == '+';
  if (plus) p.remove_prefix(1);
  const std::size_t digits_at = !plus && !p.empty() && p[0] == '-' ? 1 : 0;
  if (p.size() <= digits_at || p[digits_at] < '0' || p[digits_at] > '9') return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

// "tolva" as a whole word, words split at Unicode white space.
bool has_word_tolva(const std::string& os) {
  std::size_t start = 0;
  std::size_t i = 0;
  auto word_ends = [&](std::size_t end) {
    return std::string_view(os).substr(start, end - start) == "tolva";
  };
  while (i < os.size()) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!vq::decode_utf8(os, i, cp, len)) {
      cp = 0;
      len = 1;
    }
    if (vq::is_white_space(cp)) {
      if (word_ends(i)) return true;
      start = i + len;
    }
    i += len;
  }
  return word_ends(os.size());
}

std::optional<std::string> id_text(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) {
    return std::to_string(id.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

namespace account_json {

std::string text_member(const json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

json member_or_null(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? json() : *it;
}

std::string for_log(std::string_view text) { return vq::clean_claimed_text(text, 1000); }

}  // namespace account_json

// ---- account.json ------------------------------------------------------------------------------

std::optional<AccountFile> parse_account_file(std::string_view text) {
  vq::Result<json> parsed = vq::parse_json(text, vq::RepeatedKeys::refused);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;
  AccountFile out;
  for (auto [key, field] : {std::pair{"api", &out.api}, std::pair{"email", &out.email},
                            std::pair{"token", &out.token}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

std::string render_account_file(const AccountFile& file) {
  std::vector<std::string> lines;
  auto member = [&](const char* key, const std::string& value) {
    lines.push_back("  " + json(key).dump() + ": " + json(value).dump());
  };
  if (!file.api.empty()) member("api", file.api);
  member("email", file.email);
  if (!file.token.empty()) member("token", file.token);
  std::string out = "{\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += i + 1 < lines.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

// ---- device identity and bodies ----------------------------------------------------------------

namespace {

// ICU's versioned entry-point names, as its headers rename them.
#define TOLVA_ICU_NAME_TEXT(x) #x
#define TOLVA_ICU_NAME(x) TOLVA_ICU_NAME_TEXT(x)

struct IcuCase {
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&u_strToLower) to_lower = nullptr;
  decltype(&u_strToUTF8WithSub) to_utf8 = nullptr;
};

// ICU and its data take 1.4 MB of a daemon that lower-cases an address only once it has an
// account: the library is loaded then, not at start, and stays (RTLD_NODELETE), so that a later
// call finds it loaded at once.
IcuCase icu_case() {
  IcuCase f;
  void* lib = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) return f;
  f.from_utf8 =
      reinterpret_cast<decltype(f.from_utf8)>(dlsym(lib, TOLVA_ICU_NAME(u_strFromUTF8WithSub)));
  f.to_lower = reinterpret_cast<decltype(f.to_lower)>(dlsym(lib, TOLVA_ICU_NAME(u_strToLower)));
  f.to_utf8 = reinterpret_cast<decltype(f.to_utf8)>(dlsym(lib, TOLVA_ICU_NAME(u_strToUTF8WithSub)));
  if (f.from_utf8 == nullptr || f.to_lower == nullptr || f.to_utf8 == nullptr) f = IcuCase{};
  dlclose(lib);
  return f;
}

}  // namespace

// As icu::UnicodeString::fromUTF8, toLower(root), toUTF8String: ill-formed bytes become U+FFFD.
std::string unicode_lower(std::string_view text) {
  const IcuCase icu = icu_case();
  if (icu.to_lower == nullptr) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  std::u16string u16(text.size() + 1, u'\0');
  int32_t n16 = 0;
  icu.from_utf8(u16.data(), static_cast<int32_t>(u16.size()), &n16, text.data(),
                static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return "";
  std::u16string lower(static_cast<std::size_t>(n16), u'\0');
  int32_t n = icu.to_lower(lower.data(), n16, u16.data(), n16, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(n));
    err = U_ZERO_ERROR;
    n = icu.to_lower(lower.data(), n, u16.data(), n16, "", &err);
  }
  if (U_FAILURE(err)) return "";
  lower.resize(static_cast<std::size_t>(n));
  std::string out(lower.size() * 3, '\0');
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  icu.to_utf8(out.data(), static_cast<int32_t>(out.size()), &n8, lower.data(),
              static_cast<int32_t>(lower.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return "";
  out.resize(static_cast<std::size_t>(n8));
  return out;
}

Result<std::string> check_email(std::string_view text) {
  const Error refused = Error::io(vq::IoKind::other, "邮箱不对");
  const std::string address = unicode_lower(vq::trim_white(text));
  const std::size_t at = address.find('@');
  if (at == std::string::npos || at == 0) return refused;
  const std::string_view domain = std::string_view(address).substr(at + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos ||
      domain.find('.') == std::string_view::npos) {
    return refused;
  }
  if (domain.front() == '.' || address.back() == '.') return refused;
  if (has_white_space(address)) return refused;
  return address;
}

json device_info(const std::string& name) {
  return json{{"name", name}, {"os", kAccountOs}, {"type", "client"}};
}

std::string device_uuid(std::string_view fingerprint) {
  const Key32 digest = sha256_bytes("tolva:" + std::string(fingerprint));
  return base64_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

std::int64_t version_number(std::string_view version) {
  version = version.substr(0, version.find('-'));
  static constexpr std::int64_t kWeights[3] = {1000000, 1000, 10};
  std::int64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = version.find('.');
    const std::int64_t piece = version_piece(version.substr(0, dot));
    total += piece * kWeights[i];
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return total;
}

json email_login_body(const std::string& email, const std::string& password, const std::string& id,
                      const std::string& uuid, const std::string& device_name) {
  return json{{"autoLogin", true}, {"deviceInfo", device_info(device_name)},
              {"id", id},          {"password", password},
              {"type", "account"}, {"username", email},
              {"uuid", uuid}};
}

json tfa_login_body(const PendingTfa& pending, const std::string& code, const std::string& id,
                    const std::string& uuid, const std::string& device_name) {
  json body = {{"autoLogin", true},
               {"deviceInfo", device_info(device_name)},
               {"id", id},
               {"secret", pending.secret},
               {"type", "email_code"},
               {"username", pending.username},
               {"uuid", uuid},
               {"verificationCode", code}};
  if (pending.totp) body["tfaCode"] = code;
  return body;
}

json logout_body(const std::string& id, const std::string& uuid) {
  return json{{"id", id}, {"uuid", uuid}};
}

std::string login_reply_type(const json& reply) { return text_member(reply, "type"); }

json sysinfo_body(const std::string& hostname, const std::string& id, const std::string& username,
                  const std::string& uuid) {
  return json{{"hostname", hostname}, {"id", id},
              {"os", kAccountOs},     {"username", username},
              {"uuid", uuid},         {"version", fmt::format("tolva {}", kProgramVersion)}};
}

json heartbeat_body(const std::string& id, const std::string& uuid, const std::string& token,
                    const std::vector<std::uint32_t>& conns) {
  json body = {{"id", id}, {"modified_at", 0}, {"uuid", uuid}, {"ver", version_number()}};
  if (!token.empty()) body["access_token"] = token;
  if (!conns.empty()) body["conns"] = conns;
  return body;
}

json device_record(const json& src) {
  const json info = member_or_null(src, "info");
  return json{{"group", member_or_null(src, "device_group_name")},
              {"id", member_or_null(src, "id")},
              {"name", member_or_null(info, "device_name")},
              {"note", member_or_null(src, "note")},
              {"os", member_or_null(info, "os")},
              {"owner", member_or_null(src, "user_name")},
              {"status", member_or_null(src, "status")},
              {"user", member_or_null(info, "username")}};
}

bool want_next_page(const json& page, std::size_t added, std::size_t collected,
                    std::uint32_t page_number) {
  if (added == 0 || page_number >= kDeviceLastPage) return false;
  const json total = member_or_null(page, "total");
  if (total.is_number_unsigned()) return total.get<std::uint64_t>() > collected;
  if (total.is_number_integer()) {
    const std::int64_t t = total.get<std::int64_t>();
    return t >= 0 && static_cast<std::uint64_t>(t) > collected;
  }
  return false;
}

void add_same_account_devices(const json& devices, const std::string& email_lower,
                              const std::string& own_id, std::set<std::string>& out) {
  if (!devices.is_array()) return;
  for (const json& d : devices) {
    const json os = member_or_null(d, "os");
    if (!os.is_string() || !has_word_tolva(os.get<std::string>())) continue;
    const json owner = member_or_null(d, "owner");
    if (!owner.is_string() || unicode_lower(owner.get<std::string>()) != email_lower) continue;
    std::optional<std::string> id = id_text(member_or_null(d, "id"));
    if (!id || *id == own_id) continue;
    out.insert(std::move(*id));
  }
}

}  // namespace tolva
