// USB device records, bus IDs, the share tool's state answer and the USB/IP import messages.
#include "tolva/core/usb.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/core/config.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/record_impl.hpp"
#include "vq-net/text.hpp"

VQ_RECORD_INSTANTIATE(tolva::UsbDev);
VQ_RECORD_INSTANTIATE(tolva::UsbInfo);

namespace tolva {

using vq::Error;
using vq::Result;

namespace {

bool all_digits(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Pieces between every "-" and ".", each as an unsigned 32-bit number or 0.
std::vector<std::uint32_t> busid_numbers(std::string_view s) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '-' && s[i] != '.') continue;
    std::string_view piece = s.substr(start, i - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    const bool read = !piece.empty() && ec == std::errc() && end == piece.data() + piece.size();
    out.push_back(read ? n : 0);
    start = i + 1;
  }
  return out;
}

// The answer decoded, trimmed and stripped of byte-order marks, parsed as JSON.
Result<nlohmann::json> parse_answer(std::string_view answer) {
  const std::string text = vq::lossy_utf8(answer);
  std::string_view rest = vq::trim_white(text);
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  Result<nlohmann::json> parsed = vq::parse_json(rest);
  if (!parsed) {
    return Error::msg(fmt::format("usbipd state 回的不是 JSON：{}", parsed.error().text()));
  }
  return parsed;
}

const nlohmann::json* text_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &*it;
}

const nlohmann::json* devices_of(const nlohmann::json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("Devices");
  if (it == answer.end() || !it->is_array()) return nullptr;
  return &*it;
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_be(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

std::string fixed_text(std::span<const std::uint8_t> field) {
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return vq::lossy_utf8(std::string_view(reinterpret_cast<const char*>(field.data()),
                                         static_cast<std::size_t>(end - field.begin())));
}

}  // namespace

// ---- records -------------------------------------------------------------------------------

Result<UsbDev> read_usb_dev(std::string_view json_text) {
  return vq::rec::from_json<UsbDev>(json_text);
}

Result<UsbInfo> read_usb_info(std::string_view json_text) {
  return vq::rec::from_json<UsbInfo>(json_text);
}

nlohmann::json usb_dev_value(const UsbDev& dev) {
  return nlohmann::json{{"busid", dev.busid},
                        {"vid_pid", dev.vid_pid},
                        {"name", dev.name},
                        {"speed", dev.speed},
                        {"driver", dev.driver}};
}

nlohmann::json usb_info_value(const UsbInfo& i) {
  return nlohmann::json{{"path", i.path},       {"busid", i.busid}, {"busnum", i.busnum},
                        {"devnum", i.devnum},   {"speed", i.speed}, {"vendor", i.vendor},
                        {"product", i.product}, {"bcd", i.bcd},     {"cls", i.cls},
                        {"sub", i.sub},         {"proto", i.proto}, {"conf", i.conf},
                        {"nconf", i.nconf},     {"nintf", i.nintf}};
}

std::string usb_list_json(const std::vector<UsbDev>& devs) {
  std::string out = "[";
  for (const UsbDev& d : devs) {
    if (out.size() > 1) out += ',';
    // Texts of the share tool may hold anything; the writer only fails on memory.
    Result<std::string> one = vq::rec::to_json(d);
    out += one ? *one : std::string("{}");
  }
  out += ']';
  return out;
}

void put_fixed_text(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
  const std::size_t n = std::min(width - 1, text.size());
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), width - n, std::uint8_t{0});
}

// ---- bus IDs -------------------------------------------------------------------------------

bool is_busid(std::string_view s) {
  const std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  if (!all_digits(s.substr(0, dash), 1, 3)) return false;
  std::string_view rest = s.substr(dash + 1);
  for (;;) {
    const std::size_t dot = rest.find('.');
    if (!all_digits(rest.substr(0, dot), 1, 3)) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

bool busid_less(std::string_view a, std::string_view b) {
  return busid_numbers(a) < busid_numbers(b);
}

std::optional<std::string> hex4_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view four = text.substr(at + marker.size(), 4);
  if (four.size() != 4 || !std::all_of(four.begin(), four.end(), is_hex)) return std::nullopt;
  return std::string(four);
}

std::uint32_t port_number(std::string_view text) {
  const std::string low = lower(text);
  const std::size_t at = low.rfind("port");
  if (at == std::string::npos) return 0;
  std::size_t i = at + 4;
  while (i < low.size() && !(low[i] >= '0' && low[i] <= '9')) ++i;
  std::size_t end = i;
  while (end < low.size() && low[end] >= '0' && low[end] <= '9') ++end;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(low.data() + i, low.data() + end, n);
  if (end == i || ec != std::errc() || p != low.data() + end) return 0;
  return n;
}

// ---- state answer --------------------------------------------------------------------------

Result<std::vector<UsbDev>> parse_usbipd_devices(std::string_view answer) {
  Result<nlohmann::json> parsed = parse_answer(answer);
  if (!parsed) return parsed.error();
  std::vector<UsbDev> out;
  const nlohmann::json* devices = devices_of(*parsed);
  if (devices == nullptr) return out;
  for (const nlohmann::json& d : *devices) {
    const nlohmann::json* busid = text_member(d, "BusId");
    if (busid == nullptr || !is_busid(busid->get_ref<const std::string&>())) continue;
    UsbDev dev;
    dev.busid = busid->get<std::string>();
    std::string instance;
    if (const nlohmann::json* id = text_member(d, "InstanceId")) instance = id->get<std::string>();
    std::transform(instance.begin(), instance.end(), instance.begin(), ascii_upper);
    std::optional<std::string> vid = hex4_after(instance, "VID_");
    std::optional<std::string> pid = hex4_after(instance, "PID_");
    if (vid && pid) dev.vid_pid = lower(*vid) + ":" + lower(*pid);
    if (const nlohmann::json* desc = text_member(d, "Description"))
      dev.name = desc->get<std::string>();
    if (text_member(d, "ClientIPAddress") != nullptr) {
      dev.driver = "usbip-host";
    } else if (text_member(d, "PersistedGuid") != nullptr) {
      dev.driver = "usbipd";
    }
    out.push_back(std::move(dev));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const UsbDev& a, const UsbDev& b) { return busid_less(a.busid, b.busid); });
  return out;
}

Result<std::vector<UsbEntry>> parse_usbipd_entries(std::string_view answer) {
  Result<nlohmann::json> parsed = parse_answer(answer);
  if (!parsed) return parsed.error();
  std::vector<UsbEntry> out;
  const nlohmann::json* devices = devices_of(*parsed);
  if (devices == nullptr) return out;
  for (const nlohmann::json& d : *devices) {
    UsbEntry entry;
    const nlohmann::json* busid = text_member(d, "BusId");
    if (busid != nullptr && is_busid(busid->get_ref<const std::string&>())) {
      entry.busid = busid->get<std::string>();
    }
    if (const nlohmann::json* guid = text_member(d, "PersistedGuid")) {
      std::string trimmed = lower(vq::trim_white(guid->get_ref<const std::string&>()));
      if (!trimmed.empty()) entry.guid = std::move(trimmed);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> guid_of(const std::vector<UsbEntry>& entries, std::string_view busid) {
  for (const UsbEntry& e : entries) {
    if (e.busid && *e.busid == busid) return e.guid;
  }
  return std::nullopt;
}

bool share_gone(const std::vector<UsbEntry>& entries, std::string_view busid,
                const std::optional<std::string>& guid) {
  if (guid) {
    return std::none_of(entries.begin(), entries.end(),
                        [&](const UsbEntry& e) { return e.guid == guid; });
  }
  return std::any_of(entries.begin(), entries.end(),
                     [&](const UsbEntry& e) { return e.busid && *e.busid == busid && !e.guid; });
}

std::vector<std::string> parse_saved_shares(std::string_view text) {
  nlohmann::json v = vq::parse_json_or_discarded(text);
  std::vector<std::string> out;
  if (v.is_discarded() || !v.is_array()) return out;
  for (const nlohmann::json& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string usbipd_missing_message(std::string_view host) {
  return fmt::format(
      "{} 还没装 USB/IP 工具 usbip、usbipd：vqs <它的 ID> usb install 远程装上（要 usb "
      "权限），或者在它上面 vqs usb install；Debian 的 usbip 包，一两分钟",
      host);
}

std::string usbipd_helper_missing_message(std::string_view host) {
  return fmt::format(
      "{} 上没有 tolva-usbipd（分享 USB 设备的帮手，跟 tolva 装在一起）：在它上面重装 tolva", host);
}

// ---- import messages -----------------------------------------------------------------------

std::array<std::uint8_t, kImportRequestSize> build_import_request(std::string_view busid) {
  std::vector<std::uint8_t> b{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  put_fixed_text(b, busid, 32);
  std::array<std::uint8_t, kImportRequestSize> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

Result<std::string> parse_import_request(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kImportRequestSize) {
    return vq::Error::io(vq::IoKind::other, fmt::format("导入请求太短（{} 字节）", bytes.size()));
  }
  const std::uint32_t command = get_be(bytes, 2, 2);
  if (command != 0x8003) {
    return vq::Error::io(vq::IoKind::other,
                         fmt::format("不是导入请求（操作码 0x{:04x}）", command));
  }
  return fixed_text(bytes.subspan(8, 32));
}

std::array<std::uint8_t, kImportReplySize> build_import_reply(const UsbInfo& i) {
  std::vector<std::uint8_t> b{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0};
  put_fixed_text(b, i.path, 256);
  put_fixed_text(b, i.busid, 32);
  put_be(b, i.busnum, 4);
  put_be(b, i.devnum, 4);
  put_be(b, i.speed, 4);
  put_be(b, i.vendor, 2);
  put_be(b, i.product, 2);
  put_be(b, i.bcd, 2);
  for (std::uint8_t v : {i.cls, i.sub, i.proto, i.conf, i.nconf, i.nintf}) b.push_back(v);
  std::array<std::uint8_t, kImportReplySize> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

Result<void> check_import_reply_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kImportReplyHeaderSize) {
    return vq::Error::io(vq::IoKind::other, "导入应答太短");
  }
  const std::uint32_t code = get_be(bytes, 2, 2);
  if (code != 0x0003) {
    return vq::Error::io(vq::IoKind::other, fmt::format("不是导入应答（操作码 0x{:04x}）", code));
  }
  const std::uint32_t status = get_be(bytes, 4, 4);
  if (status != 0) {
    return vq::Error::io(
        vq::IoKind::other,
        fmt::format("对方的 usbipd 不让导入（状态 {}：设备没共享、被别人接走了，或者拔了）",
                    status));
  }
  return {};
}

Result<UsbInfo> parse_import_reply(std::span<const std::uint8_t> bytes) {
  if (Result<void> head = check_import_reply_header(bytes); !head) return head.error();
  if (bytes.size() < kImportReplySize) {
    return vq::Error::io(vq::IoKind::other, fmt::format("导入应答太短（{} 字节）", bytes.size()));
  }
  UsbInfo i;
  i.path = fixed_text(bytes.subspan(8, 256));
  i.busid = fixed_text(bytes.subspan(264, 32));
  i.busnum = get_be(bytes, 296, 4);
  i.devnum = get_be(bytes, 300, 4);
  i.speed = get_be(bytes, 304, 4);
  i.vendor = static_cast<std::uint16_t>(get_be(bytes, 308, 2));
  i.product = static_cast<std::uint16_t>(get_be(bytes, 310, 2));
  i.bcd = static_cast<std::uint16_t>(get_be(bytes, 312, 2));
  i.cls = bytes[314];
  i.sub = bytes[315];
  i.proto = bytes[316];
  i.conf = bytes[317];
  i.nconf = bytes[318];
  i.nintf = bytes[319];
  return i;
}

// ---- the attach side ------------------------------------------------------------------------

namespace {

// A non-negative JSON integer modulo 2^32; anything else is 0.
std::uint32_t u32_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  }
  return 0;
}

std::optional<std::uint16_t> hex16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_hex(c)) return std::nullopt;
    const char l = ascii_lower(c);
    v = v * 16 + static_cast<std::uint32_t>(l <= '9' ? l - '0' : l - 'a' + 10);
    if (v > 0xffff) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string dump_replacing(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

UsbInfo default_usb_info(std::string_view busid, std::uint32_t devid, std::uint32_t speed,
                         std::string_view vid_pid) {
  UsbInfo info;
  info.busid = std::string(busid);
  info.busnum = devid >> 16;
  info.devnum = devid & 0xffff;
  info.speed = speed;
  if (const std::size_t colon = vid_pid.find(':'); colon != std::string_view::npos) {
    info.vendor = hex16(vid_pid.substr(0, colon)).value_or(0);
    info.product = hex16(vid_pid.substr(colon + 1)).value_or(0);
  }
  info.conf = 1;
  info.nconf = 1;
  info.nintf = 1;
  return info;
}

Result<ExportAnswer> read_export_answer(const std::optional<std::string>& why,
                                        std::string_view busid) {
  nlohmann::json reply = vq::parse_json_or_discarded(why.value_or(""));
  if (reply.is_discarded()) {
    return Error::io(vq::IoKind::other, "对方回的不对：" + debug_text(why));
  }
  ExportAnswer a;
  a.devid = u32_member(reply, "devid");
  a.speed = u32_member(reply, "speed");
  if (reply.is_object()) {
    if (auto it = reply.find("dev"); it != reply.end()) {
      if (Result<UsbDev> dev = read_usb_dev(dump_replacing(*it))) a.dev = std::move(*dev);
    }
  }
  if (a.devid == 0) {
    return Error::io(vq::IoKind::other, "对方回的设备号不对：" + dump_replacing(reply));
  }
  std::optional<UsbInfo> info;
  if (reply.is_object()) {
    if (auto it = reply.find("info"); it != reply.end()) {
      if (Result<UsbInfo> read = read_usb_info(dump_replacing(*it))) info = std::move(*read);
    }
  }
  if (!info || (info->vendor == 0 && info->product == 0)) {
    info = default_usb_info(busid, a.devid, a.speed, a.dev.vid_pid);
  }
  if (info->busid.empty()) info->busid = std::string(busid);
  if (info->speed == 0) info->speed = a.speed;
  if (info->busnum == 0 && info->devnum == 0) {
    info->busnum = a.devid >> 16;
    info->devnum = a.devid & 0xffff;
  }
  a.info = std::move(*info);
  return a;
}

std::optional<std::uint32_t> vhci_port_of(std::string_view listing, std::uint16_t port,
                                          std::string_view busid) {
  const std::string wanted = fmt::format("usbip://127.0.0.1:{}/{}", port, busid);
  std::optional<std::uint32_t> current;
  while (!listing.empty()) {
    const std::size_t nl = listing.find('\n');
    std::string_view line = vq::trim_white(listing.substr(0, nl));
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    if (line.starts_with("Port ")) {
      // "Port 03: <Port in Use> at …"
      std::string_view rest = line.substr(5);
      const std::size_t colon = rest.find(':');
      current.reset();
      if (colon != std::string_view::npos && all_digits(rest.substr(0, colon), 1, 9)) {
        std::uint32_t n = 0;
        std::from_chars(rest.data(), rest.data() + colon, n);
        current = n;
      }
      continue;
    }
    const std::size_t arrow = line.find("-> ");
    if (!current || arrow == std::string_view::npos) continue;
    if (vq::trim_white(line.substr(arrow + 3)) == wanted) return current;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> select_detach(const std::vector<AttachedKey>& attached,
                                         std::string_view which) {
  std::string_view digits = which;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t number = 0;
  if (all_digits(digits, 1, digits.size())) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      for (const AttachedKey& k : attached) {
        if (k.id == number) return {number};
      }
      return {};
    }
  }
  std::vector<std::uint32_t> out;
  for (const AttachedKey& k : attached) {
    if (k.busid == which || k.peer + ":" + k.busid == which) out.push_back(k.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolva
