// Declarative JSON records: a record names its fields once and gets one strict reader,
// one canonical writer and its debug text from the engine in record_impl.hpp.
//
// A plain record:
//
//   struct Resp {
//     bool ok = false;
//     std::optional<std::string> why;
//     static constexpr std::string_view record_name = "Resp";
//     static constexpr auto record_fields() {
//       return rec::fields(rec::field("ok", &Resp::ok), rec::field("why", &Resp::why).omit_none());
//     }
//   };
//
// A tagged record derives from std::variant of one struct per variant and names its tag
// member and its variant tags in order:
//
//   struct Up : std::variant<up::Hello, up::Addrs, up::Dial> {
//     using variant::variant;
//     static constexpr std::string_view record_name = "Up";
//     static constexpr std::string_view tag = "t";
//     static constexpr std::array<std::string_view, 3> variant_names{"hello", "addrs", "dial"};
//   };
//
// A tagged record with `static constexpr bool tag_in_order = true;` writes its tag among the
// members in byte order of the names (as a sorted-map writer does); otherwise the tag comes first.
//
// Variant structs list their fields with record_fields(); no fields makes a unit variant.
// A variant struct with `static constexpr bool newtype = true;` and one field carries a whole
// record whose members stand beside the tag. Debug names of variants are the upper camel form
// of their tags unless the record gives `variant_debug_names`.
//
// Reading and writing are declared here and defined in record_impl.hpp; each record family
// instantiates them once in its own .cpp (VQ_RECORD_INSTANTIATE) and declares them extern
// in its header (VQ_RECORD_EXTERN), so users of a record pay nothing for the engine.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "vq-net/error.hpp"

namespace vq::rec {

// When a field is left out by the writer.
enum class Omit : std::uint8_t {
  never,
  none,         // an optional holding none
  false_value,  // a boolean holding false
  empty,        // an empty text, list or map
  zero,         // a number holding 0
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Rec, class M>
struct Field {
  std::string_view name;
  M Rec::*member;
  bool required = true;  // absent: a missing-field error
  Omit omit = Omit::never;
  bool shown = true;         // part of the debug text
  bool finite_only = false;  // a NaN or an infinity fails the writer instead of becoming null
  bool lenient = false;      // a value of the wrong type or range reads as absent

  // Absent on reading: the value the default-constructed record holds.
  constexpr Field def() const {
    Field f = *this;
    f.required = false;
    return f;
  }
  // Absent, or present with a value that does not read as M: the default. For peers whose
  // readers have always skipped a bad member instead of refusing the whole record.
  constexpr Field lenient_def() const {
    Field f = def();
    f.lenient = true;
    return f;
  }
  constexpr Field omit_none() const { return with_omit(Omit::none); }
  constexpr Field omit_false() const { return with_omit(Omit::false_value); }
  constexpr Field omit_empty() const { return with_omit(Omit::empty); }
  constexpr Field omit_zero() const { return with_omit(Omit::zero); }
  // The writer refuses a non-finite number, so that nothing is sent that no reader accepts.
  constexpr Field finite() const {
    Field f = *this;
    f.finite_only = true;
    return f;
  }
  // Left out of the debug text (secrets).
  constexpr Field hidden() const {
    Field f = *this;
    f.shown = false;
    return f;
  }

 private:
  constexpr Field with_omit(Omit o) const {
    Field f = *this;
    f.omit = o;
    return f;
  }
};

// Optional members are never required: absent and null both read as none.
template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view name, M Rec::*member) {
  return Field<Rec, M>{name, member, !is_optional<M>::value, Omit::never, true, false, false};
}

template <class... F>
constexpr auto fields(F... f) {
  return std::tuple<F...>{f...};
}

// A custom value type specialises Codec<T> with:
//   static constexpr std::string_view expected;       // "a string", "u16", ...
//   template <class Src> static T read(Src&);         // from JSON (see record_impl.hpp)
//   static void write(std::string& out, const T&);    // compact JSON appended to out
//   static void debug(std::string& out, const T&);
template <class T>
struct Codec;

// ---- reading and writing ------------------------------------------------------------------

// Parses one JSON text (whitespace around it allowed) as T. The error text is the reader's
// own ("missing field `x` at line 1 column 9").
template <class T>
Result<T> from_json(std::string_view text);

// Compact canonical JSON. Fails only where a value cannot be written.
template <class T>
Result<std::string> to_json(const T& value);

// The debug text: `Shell { cmd: "ls" }`.
template <class T>
std::string debug_text(const T& value);

}  // namespace vq::rec

// In a record family's header, after the record's definition.
#define VQ_RECORD_EXTERN(T)                                                \
  extern template ::vq::Result<T> vq::rec::from_json<T>(std::string_view); \
  extern template ::vq::Result<std::string> vq::rec::to_json<T>(const T&); \
  extern template std::string vq::rec::debug_text<T>(const T&)

// In the record family's .cpp, after including record_impl.hpp.
#define VQ_RECORD_INSTANTIATE(T)                                    \
  template ::vq::Result<T> vq::rec::from_json<T>(std::string_view); \
  template ::vq::Result<std::string> vq::rec::to_json<T>(const T&); \
  template std::string vq::rec::debug_text<T>(const T&)
