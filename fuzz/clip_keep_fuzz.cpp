// Fuzzes clip_keep.json, the always-sync digests a user may edit: the reader keeps only whole
// digests and what it keeps comes back unchanged through the writer; through the store the file
// is read, a record and a forget rewrite it, and the rewritten file reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/scratch_dir.hpp"
#include "tolva/clip/clip_keep_store.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto digests = tolva::parse_clip_keep_json(text);
  const std::string written = tolva::write_clip_keep_json(digests);
  check(written.find('\n') == std::string::npos);
  const auto again = tolva::parse_clip_keep_json(written);
  check(again == digests);

  auto& dir = vq::fuzz::scratch_dir();
  dir.clear();
  dir.write("clip_keep.json", {data, size});
  tolva::SyncedHashes store(dir.path());
  for (const auto& [peer, digest] : digests) check(store.get(peer) == digest);
  vq::msg::ClipDigest fresh{};
  fresh[0] = 1;
  store.record("fuzz peer", fresh);
  check(store.get("fuzz peer") == fresh);
  store.forget("fuzz peer");
  check(!store.get("fuzz peer"));
  check(tolva::SyncedHashes(dir.path()).get("fuzz peer") == std::nullopt);
  return 0;
}
