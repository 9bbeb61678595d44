// USB over IP records shared by the daemon, vqs and the share tool: device records, bus IDs,
// the share tool's device state, and the USB/IP import messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vq-net/error.hpp"
#include "vq-net/record.hpp"

namespace tolva {

// The short description a device list shows and the share side reports.
struct UsbDev {
  std::string busid;
  std::string vid_pid;  // "046d:c52b"; empty when the list gives no IDs
  std::string name;
  std::string speed;   // never filled by the share tool's list
  std::string driver;  // "usbip-host" (a client has it), "usbipd" (shared), or empty
  static constexpr std::string_view record_name = "UsbDev";
  static constexpr auto record_fields() {
    namespace rec = vq::rec;
    return rec::fields(
        rec::field("busid", &UsbDev::busid), rec::field("vid_pid", &UsbDev::vid_pid).def(),
        rec::field("name", &UsbDev::name).def(), rec::field("speed", &UsbDev::speed).def(),
        rec::field("driver", &UsbDev::driver).def());
  }
  bool operator==(const UsbDev&) const = default;
};

// The device part of a USB/IP import reply.
struct UsbInfo {
  std::string path;
  std::string busid;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  std::uint32_t speed = 0;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t bcd = 0;
  std::uint8_t cls = 0;
  std::uint8_t sub = 0;
  std::uint8_t proto = 0;
  std::uint8_t conf = 0;
  std::uint8_t nconf = 0;
  std::uint8_t nintf = 0;
  static constexpr std::string_view record_name = "UsbInfo";
  static constexpr auto record_fields() {
    namespace rec = vq::rec;
    using I = UsbInfo;
    return rec::fields(rec::field("path", &I::path).def(), rec::field("busid", &I::busid).def(),
                       rec::field("busnum", &I::busnum).def(),
                       rec::field("devnum", &I::devnum).def(), rec::field("speed", &I::speed).def(),
                       rec::field("vendor", &I::vendor).def(),
                       rec::field("product", &I::product).def(), rec::field("bcd", &I::bcd).def(),
                       rec::field("cls", &I::cls).def(), rec::field("sub", &I::sub).def(),
                       rec::field("proto", &I::proto).def(), rec::field("conf", &I::conf).def(),
                       rec::field("nconf", &I::nconf).def(), rec::field("nintf", &I::nintf).def());
  }
  bool operator==(const UsbInfo&) const = default;
};

// Strict readers of one JSON object: duplicate keys, wrong types and numbers out of their
// field's range are refused; other keys are skipped.
vq::Result<UsbDev> read_usb_dev(std::string_view json_text);
vq::Result<UsbInfo> read_usb_info(std::string_view json_text);
// As members of a larger value, which puts them in its own key order.
nlohmann::json usb_dev_value(const UsbDev& dev);
nlohmann::json usb_info_value(const UsbInfo& info);
// The device-list text: compact, each object's members in the order of UsbDev.
std::string usb_list_json(const std::vector<UsbDev>& devs);
// Exactly `width` bytes: at most width - 1 of the text (cut at a byte), then zero bytes.
void put_fixed_text(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width);

// ---- bus IDs -------------------------------------------------------------------------------

// "1-2", "3-1.4": 1-3 digits, "-", then pieces of 1-3 digits joined by ".".
bool is_busid(std::string_view s);
// By the numbers between "-" and "."; unreadable pieces count as 0.
bool busid_less(std::string_view a, std::string_view b);
// The four hexadecimal digits after the first `marker`, or nothing.
std::optional<std::string> hex4_after(std::string_view text, std::string_view marker);
// The number after the last "port" (any case) of an attach's output; 0 when there is none.
std::uint32_t port_number(std::string_view text);

// ---- the share tool's device state ---------------------------------------------------------

// One device of the state answer as the share bookkeeping sees it.
struct UsbEntry {
  std::optional<std::string> busid;
  std::optional<std::string> guid;  // trimmed, lower case; none when empty
  bool operator==(const UsbEntry&) const = default;
};

// The state answer's devices with a usable bus ID, sorted by bus ID (stable).
vq::Result<std::vector<UsbDev>> parse_usbipd_devices(std::string_view answer);
// One entry per device of the answer, in its order.
vq::Result<std::vector<UsbEntry>> parse_usbipd_entries(std::string_view answer);
// The GUID of the first entry carrying `busid`; nothing when that entry has none.
std::optional<std::string> guid_of(const std::vector<UsbEntry>& entries, std::string_view busid);
// With a GUID: no entry carries it. Without: some entry carries the bus ID and no GUID.
bool share_gone(const std::vector<UsbEntry>& entries, std::string_view busid,
                const std::optional<std::string>& guid);
// The saved-shares file's content: an array of texts, else an empty list.
std::vector<std::string> parse_saved_shares(std::string_view text);

// For the user of this machine, while the USB/IP programs are missing.
inline constexpr std::string_view kUsbipdMissingHint =
    "这台 Linux 还没装 USB/IP 工具 usbip、usbipd，列不出、也分享不了本机的 USB 设备：vqs usb "
    "install 装上（Debian 的 usbip 包，要 root；内核模块 usbip-host、vhci-hcd 用的时候才加载）";
// For the user of this machine, while the share tool itself is missing.
inline constexpr std::string_view kUsbipdHelperMissingHint =
    "没找到 tolva-usbipd（分享 USB 设备的帮手，跟 tolva、vqs 装在一起），列不出、也分享不了本机的 "
    "USB 设备：重装 tolva";
// For a peer that asked this host; names `host`.
std::string usbipd_missing_message(std::string_view host);
std::string usbipd_helper_missing_message(std::string_view host);
// The missing-tool message that fits this machine, with its device name.
std::string usbipd_missing_message();

// ---- USB/IP import messages ----------------------------------------------------------------

inline constexpr std::size_t kImportRequestSize = 40;
inline constexpr std::size_t kImportReplySize = 320;
inline constexpr std::size_t kImportReplyHeaderSize = 8;

std::array<std::uint8_t, kImportRequestSize> build_import_request(std::string_view busid);
// The bus ID of an OP_REQ_IMPORT.
vq::Result<std::string> parse_import_request(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, kImportReplySize> build_import_reply(const UsbInfo& info);
// The reply code must be OP_REP_IMPORT's and the status 0.
vq::Result<void> check_import_reply_header(std::span<const std::uint8_t> bytes);
vq::Result<UsbInfo> parse_import_reply(std::span<const std::uint8_t> bytes);

// ---- the attach side --------------------------------------------------------------------------

// The peer's export answer as the attach side reads it, its description completed.
struct ExportAnswer {
  std::uint32_t devid = 0;
  std::uint32_t speed = 0;
  UsbDev dev;
  UsbInfo info;
};
// The optional text in debug form: Some("…") with the text quoted and escaped, or None.
std::string debug_text(const std::optional<std::string>& text);
// Reads `why` of the peer's acceptance; fails with the texts the attach reports.
vq::Result<ExportAnswer> read_export_answer(const std::optional<std::string>& why,
                                            std::string_view busid);
// The description built when the peer sent none usable.
UsbInfo default_usb_info(std::string_view busid, std::uint32_t devid, std::uint32_t speed,
                         std::string_view vid_pid);
// The virtual port that `usbip port` lists for the device imported from 127.0.0.1:`port`.
std::optional<std::uint32_t> vhci_port_of(std::string_view listing, std::uint16_t port,
                                          std::string_view busid);
// What usb_detach selects among the attached devices, by number or by (peer:)bus ID.
struct AttachedKey {
  std::uint32_t id = 0;
  std::string peer;
  std::string busid;
};
std::vector<std::uint32_t> select_detach(const std::vector<AttachedKey>& attached,
                                         std::string_view which);

// ---- the share tool (platform backend) -----------------------------------------------------

// A program of the system (usbip, usbipd, modprobe): on PATH, else in /usr/local/sbin,
// /usr/sbin or /sbin, which Debian's PATH for users leaves out. Blocking file-system checks.
std::optional<std::string> find_system_tool(std::string_view program);
// The share tool, beside the running program or on PATH, counted installed only when the USB/IP
// programs it drives are there too. Blocking file-system checks.
std::optional<std::string> find_usbipd();
// The hint naming what of the share side is missing, else nothing.
std::optional<std::string> usbipd_missing_hint();
// Blocking: runs the tool's "state" and reads its devices, sorted by bus ID.
vq::Result<std::vector<UsbDev>> usbipd_state();
std::vector<UsbDev> usbipd_state_or_empty();
// The attach program (the kernel's usbip), found as find_system_tool finds it.
std::optional<std::string> find_usbip();

}  // namespace tolva

VQ_RECORD_EXTERN(tolva::UsbDev);
VQ_RECORD_EXTERN(tolva::UsbInfo);
