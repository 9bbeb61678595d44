// Fuzzes what the account reads from outside: account.json as a user may edit it, and the web
// service's replies read as login replies and as pages of the device list with the same-account
// rule over them; and the e-mail check over typed text.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "tolva/account/account.hpp"
#include "tolva/account/web.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view bytes = vq::fuzz::FuzzInput::text(in.rest());

  switch (mode % 3) {
    case 0: {
      std::optional<tolva::AccountFile> file = tolva::parse_account_file(bytes);
      if (!file) return 0;
      // What is written reads back the same.
      check(tolva::parse_account_file(tolva::render_account_file(*file)) == file);
      return 0;
    }
    case 1: {
      vq::Result<tolva::WebReply> reply = tolva::parse_web_reply(bytes);
      if (!reply) return 0;
      (void)tolva::login_reply_type(reply->value);
      nlohmann::json devices = nlohmann::json::array();
      if (reply->value.is_object() && reply->value.contains("data") &&
          reply->value["data"].is_array()) {
        for (const nlohmann::json& d : reply->value["data"]) {
          devices.push_back(tolva::device_record(d));
          check(devices.back().size() == 8);
        }
      }
      (void)tolva::want_next_page(reply->value, devices.size(), devices.size(), 1);
      std::set<std::string> ids;
      tolva::add_same_account_devices(devices, "a@b.cn", "1", ids);
      check(!ids.contains("1"));
      (void)devices.dump();
      return 0;
    }
    default: {
      vq::Result<std::string> email = tolva::check_email(bytes);
      if (email) check(email->find('@') != std::string::npos && email->front() != '@');
      return 0;
    }
  }
}
