// Fuzzes the readers of the key files a user may edit or paste: keys.json, id_tolva (read from
// the file and imported from pasted text) and authorized_keys. What reads writes back to what
// reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/scratch_dir.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/core/authkeys.hpp"

using vq::fuzz::check;

namespace {

bool same_entry(const tolva::AuthorizedKey& a, const tolva::AuthorizedKey& b) {
  return a.kind == b.kind &&
         (a.kind == tolva::AuthorizedKind::key ? a.key == b.key : a.device == b.device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const auto bytes = in.rest();
  const std::string_view text = vq::fuzz::FuzzInput::text(bytes);

  switch (mode % 3) {
    case 0: {  // keys.json
      if (auto keys = tolva::parse_client_keys(text)) {
        auto again = tolva::parse_client_keys(tolva::serialize_client_keys(*keys));
        check(again && *again == *keys);
      }
      break;
    }
    case 1: {  // id_tolva, as a file and as pasted text
      auto& dir = vq::fuzz::scratch_dir();
      dir.clear();
      dir.write(tolva::kPrivateKeyFile, bytes);
      const auto loaded = tolva::load_private_key(dir.path());
      if (loaded) check(tolva::export_device_key(dir.path()).has_value());
      dir.clear();
      auto imported = tolva::import_device_key(dir.path(), text, "机器", "123456789");
      if (imported) {
        const auto back = tolva::load_private_key(dir.path());
        check(back.has_value());
        auto line = tolva::parse_authorized_key_line(*imported);
        check(line && line->kind == tolva::AuthorizedKind::key && line->key == back->public_key);
      } else {
        check(!imported.error().text().empty());
      }
      break;
    }
    default: {  // authorized_keys
      for (const tolva::AuthorizedKey& entry : tolva::parse_authorized_keys(text)) {
        auto again = tolva::parse_authorized_key_line(tolva::public_key_line(entry));
        check(again && same_entry(*again, entry));
        (void)tolva::authorized_entry_label(entry);
      }
      break;
    }
  }
  return 0;
}
