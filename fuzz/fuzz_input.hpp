// Takes a fuzzer's input apart: bytes, big-endian numbers and length-prefixed pieces, zero or
// empty past the end, so that every input means something.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vq::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  bool empty() const { return pos_ >= bytes_.size(); }

  std::uint8_t byte() { return empty() ? 0 : bytes_[pos_++]; }

  std::uint64_t number(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::uint64_t u64() { return number(8); }

  // At most n bytes.
  std::span<const std::uint8_t> take(std::size_t n) {
    const std::size_t got = std::min(n, bytes_.size() - std::min(pos_, bytes_.size()));
    auto out = bytes_.subspan(std::min(pos_, bytes_.size()), got);
    pos_ += got;
    return out;
  }
  // A 16-bit length, then that many bytes (fewer at the end).
  std::span<const std::uint8_t> piece() { return take(u16()); }
  std::span<const std::uint8_t> rest() { return take(bytes_.size()); }

  static std::string_view text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Stops the fuzzer: a property of the parser does not hold.
[[noreturn]] inline void broken() { __builtin_trap(); }
inline void check(bool ok) {
  if (!ok) broken();
}

}  // namespace vq::fuzz
