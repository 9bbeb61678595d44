// The free-form JSON value as a record member or a whole message: any JSON, objects keep the
// last of repeated keys and are written in ascending byte order of their keys.
#pragma once

#include <nlohmann/json.hpp>

#include "vq-net/record.hpp"

namespace vq::rec {

namespace detail {
struct Content;
nlohmann::json content_to_json(const Content& c);
}  // namespace detail

template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view expected = "any valid JSON value";
  template <class Src>
  static nlohmann::json read(Src& src) {
    return detail::content_to_json(src.read_content());
  }
  static void write(std::string& out, const nlohmann::json& v);
  static void debug(std::string& out, const nlohmann::json& v);
};

// Reads a record from an already parsed value, by the same rules as from_json; errors carry no
// position. A family that offers it instantiates it with VQ_RECORD_VALUE_INSTANTIATE.
template <class T>
Result<T> from_value(const nlohmann::json& value);

}  // namespace vq::rec

VQ_RECORD_EXTERN(nlohmann::json);

#define VQ_RECORD_VALUE_EXTERN(T) \
  extern template ::vq::Result<T> vq::rec::from_value<T>(const nlohmann::json&)
#define VQ_RECORD_VALUE_INSTANTIATE(T) \
  template ::vq::Result<T> vq::rec::from_value<T>(const nlohmann::json&)
