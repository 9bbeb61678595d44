// Fuzzes the readers of tolva.json: the strict start-up read (with its rewrite of a retired server
// address), the lenient readers of the keys outside the record, and the rewrite that every
// settings change goes through, which keeps every key it does not touch.
#include <cstddef>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/scratch_dir.hpp"
#include "tolva/core/config.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const auto bytes = in.rest();
  auto& dir = vq::fuzz::scratch_dir();
  dir.clear();
  dir.write("tolva.json", bytes);

  if (vq::Result<tolva::Config> config = tolva::load_config(dir.path())) {
    (void)tolva::read_relay_via(config->relay_via);
    (void)tolva::effective_name(*config);
  } else {
    check(!config.error().text().empty());
  }

  const nlohmann::json value = tolva::read_config_json(dir.path());
  (void)tolva::read_admission(value);
  (void)tolva::read_features(value);
  (void)tolva::read_password(value);
  (void)tolva::read_ui(value);
  if (value.is_object()) {
    if (auto a = value.find("assistant"); a != value.end()) (void)tolva::parse_assistant_cfg(*a);
  }

  if (mode & 1) {
    // A change that touches nothing leaves the same value behind.
    vq::Result<void> r = tolva::rewrite_config(dir.path(), [](nlohmann::json&) {});
    if (r) check(tolva::read_config_json(dir.path()) == value);
  }
  return 0;
}
