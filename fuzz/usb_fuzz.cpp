// Fuzzes what a peer or the share tool hands the USB code: USB/IP import requests and replies
// (a reply that parses is written back the same where its texts fit their fields), the device
// records (a record that reads is written and read back the same), the share tool's state
// answer (only bus IDs in their form, sorted; GUIDs trimmed and lower case), the saved-shares
// file, bus IDs and the port an attach reports.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "tolva/core/usb.hpp"
#include "vq-net/text.hpp"

using namespace tolva;
using vq::fuzz::check;

namespace {

void import_messages(std::span<const std::uint8_t> bytes) {
  if (vq::Result<std::string> busid = parse_import_request(bytes)) {
    check(bytes.size() >= kImportRequestSize && vq::valid_utf8(*busid));
    if (busid->size() < 32) {
      check(parse_import_request(build_import_request(*busid)).value() == *busid);
    }
  }
  const bool head_ok = check_import_reply_header(bytes).has_value();
  vq::Result<UsbInfo> info = parse_import_reply(bytes);
  check(!info || head_ok);
  if (info && info->path.size() < 256 && info->busid.size() < 32) {
    check(parse_import_reply(build_import_reply(*info)).value() == *info);
  }
}

void records(std::string_view text) {
  if (vq::Result<UsbDev> dev = read_usb_dev(text)) {
    const std::string list = usb_list_json({*dev});
    check(read_usb_dev(std::string_view(list).substr(1, list.size() - 2)).value() == *dev);
  }
  if (vq::Result<UsbInfo> info = read_usb_info(text)) {
    const std::string again = usb_info_value(*info).dump();
    check(read_usb_info(again).value() == *info);
  }
}

void state(std::string_view text) {
  if (vq::Result<std::vector<UsbDev>> devs = parse_usbipd_devices(text)) {
    for (std::size_t i = 0; i < devs->size(); ++i) {
      check(is_busid((*devs)[i].busid));
      if (i > 0) check(!busid_less((*devs)[i].busid, (*devs)[i - 1].busid));
      const std::string& vp = (*devs)[i].vid_pid;
      check(vp.empty() || (vp.size() == 9 && vp[4] == ':'));
    }
  }
  if (vq::Result<std::vector<UsbEntry>> entries = parse_usbipd_entries(text)) {
    for (const UsbEntry& e : *entries) {
      if (e.busid) check(is_busid(*e.busid));
      if (e.guid) {
        check(!e.guid->empty() && vq::trim_white(*e.guid) == *e.guid);
        check(std::none_of(e.guid->begin(), e.guid->end(),
                           [](char c) { return c >= 'A' && c <= 'Z'; }));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const std::span<const std::uint8_t> bytes = in.rest();
  const std::string_view text = vq::fuzz::FuzzInput::text(bytes);
  switch (mode % 4) {
    case 0:
      import_messages(bytes);
      break;
    case 1:
      records(text);
      break;
    case 2:
      state(text);
      break;
    default: {
      for (const std::string& guid : parse_saved_shares(text)) static_cast<void>(guid);
      static_cast<void>(port_number(text));
      const std::size_t half = text.size() / 2;
      const std::string_view a = text.substr(0, half), b = text.substr(half);
      check(!(busid_less(a, b) && busid_less(b, a)));
      static_cast<void>(is_busid(text));
      break;
    }
  }
  return 0;
}
