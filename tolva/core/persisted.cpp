// Readers and writers of the records the daemon keeps in its own JSON files.
#include "tolva/core/persisted.hpp"

#include <string>

#include "vq-net/record_impl.hpp"

namespace tolva {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace tolva

namespace vq::rec {

void Codec<tolva::HexBytes>::write(std::string& out, const tolva::HexBytes& v) {
  put_json_string(out, tolva::to_hex(v.bytes));
}

// The bytes as a list, as the debug text shows any byte vector.
void Codec<tolva::HexBytes>::debug(std::string& out, const tolva::HexBytes& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(v.bytes[i]);
  }
  out.push_back(']');
}

}  // namespace vq::rec

VQ_RECORD_INSTANTIATE(tolva::PwHash);
VQ_RECORD_INSTANTIATE(tolva::ConnLogEntry);
VQ_RECORD_INSTANTIATE(tolva::HistoryEntry);
VQ_RECORD_VALUE_INSTANTIATE(tolva::PwHash);
VQ_RECORD_VALUE_INSTANTIATE(tolva::HistoryEntry);
