// The record engine's templates: include only in the .cpp that instantiates a record family.
//
// Reading follows the error model of the serde_json reader the protocol grew up with, so that
// peers and logs see the same texts: errors of a scalar carry the position right after it,
// errors of an object (missing or duplicate field) the position after leaving it, and the
// fields of a tagged record's variant are read from a buffered copy and carry no position.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vq-net/record.hpp"

namespace vq::rec {

namespace detail {

// Thrown inside the reader and the writer only; the public calls turn it into a vq::Error.
struct JsonError {
  std::string msg;
  std::size_t line = 0;  // 0: no position yet
  std::size_t column = 0;
};

[[noreturn]] void fail(std::string msg);
[[noreturn]] void fail_missing(std::string_view field);
[[noreturn]] void fail_duplicate(std::string_view field);
std::string unknown_variant_text(std::string_view got, const std::string_view* names,
                                 std::size_t count);
std::string error_text(const JsonError& e);

enum class Kind : std::uint8_t { null, boolean, number, string, seq, map };

// `type` says which one of `u`, `i` and `f` holds the value; the other two keep their zero. A
// reader has to switch on `type` first, as read_int and read_float do.
struct Number {
  enum class Type : std::uint8_t { u64, i64, f64 };
  Type type = Type::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// How a value shows in "invalid type: {}, expected {}".
std::string unexpected_text(const Number& n);
std::string invalid_value_text(const Number& n, std::string_view expected);

// Content and Member contain each other. Declaring Member here is enough for
// `std::vector<Member>`, since a vector may be named with an incomplete element type, but Member
// must be complete before the vector is used.
struct Member;

// A parsed value kept whole, duplicates and member order included.
struct Content {
  Kind kind = Kind::null;
  bool b = false;
  Number num;
  std::string str;
  std::vector<Content> seq;
  std::vector<Member> map;
};

struct Member {
  std::string key;
  Content value;
};

std::string unexpected_text(const Content& c);

// Reads JSON text with positions.
class TextSource {
 public:
  // Keeps only a view, so the text must outlive the source.
  explicit TextSource(std::string_view text) : text_(text) {}

  Kind peek();  // skips whitespace; fails at the end of input
  bool read_bool(std::string_view expected);
  Number read_number(std::string_view expected);
  std::string read_string(std::string_view expected);
  bool take_null();  // consumes `null` when it stands next
  [[noreturn]] void invalid_type(std::string_view expected);
  Content read_content();
  void skip_value();

  void begin_map(std::string_view expected);
  bool next_key(std::string& key);
  void colon();
  void end_map();
  void begin_seq(std::string_view expected);
  bool next_elem();
  void end_seq();

  // Fails with the current position: the error of a scalar just read.
  [[noreturn]] void fail_here(std::string msg);
  // Runs the body of an object or list; an error without a position gets the position after
  // the closing bracket when that is the next character, else the current one.
  template <class F>
  void guarded(char close, F&& body) {
    // Bodies nest as the JSON does, so the innermost object or list that sees an error without a
    // position places it. Outer calls then find `line` set and pass it on unchanged. The catch is
    // by reference and the rethrow is a bare `throw`, so the position written into `e` travels
    // with the same exception.
    try {
      body();
    } catch (JsonError& e) {
      if (e.line == 0) {
        leave_quietly(close);
        place(e);
      }
      throw;
    }
  }
  void finish();  // only whitespace may follow the value

 private:
  friend struct TextSourceAccess;
  int next_byte();  // -1 at the end
  int peek_byte();
  void skip_ws();
  [[noreturn]] void fail_at(std::size_t index, std::string msg) const;
  [[noreturn]] void fail_peek(std::string msg) const;  // position counts the peeked byte
  [[noreturn]] void fail_cur(std::string msg) const;
  void place(JsonError& e) const;
  void leave_quietly(char close);
  void parse_ident(std::string_view rest);
  std::string parse_string_body();
  Number parse_number();
  void enter();
  // Counts back up, so `depth_` holds the levels still allowed rather than the levels open; it
  // starts at 128.
  void leave() { ++depth_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 128;
  std::vector<bool> first_;  // per open object or list: no member read yet
};

// Reads a buffered Content; errors carry no position.
class ContentSource {
 public:
  // Holds a pointer into the caller's tree and copies nothing, so `root` must outlive the source.
  // Callers keep the Content in a local declared before the source.
  explicit ContentSource(const Content& root) : cur_(&root) {}

  Kind peek() const { return cur_->kind; }
  bool read_bool(std::string_view expected);
  Number read_number(std::string_view expected);
  std::string read_string(std::string_view expected);
  // Unlike the text reader's version this moves nothing: a buffered value has no characters to
  // step over. For the same reason colon() and skip_value() are empty.
  bool take_null() const { return cur_->kind == Kind::null; }
  [[noreturn]] void invalid_type(std::string_view expected) const;
  Content read_content() const { return *cur_; }
  void skip_value() const {}

  void begin_map(std::string_view expected);
  bool next_key(std::string& key);
  void colon() const {}
  void end_map();
  void begin_seq(std::string_view expected);
  bool next_elem();
  void end_seq();

  // There is no position to add, so the error leaves with `line` at 0, and guarded() below does
  // not place it either.
  [[noreturn]] void fail_here(std::string msg) const { fail(std::move(msg)); }
  template <class F>
  void guarded(char, F&& body) {
    body();
  }

 private:
  struct Frame {
    const Content* node;
    std::size_t next;
  };
  const Content* cur_;
  std::vector<Frame> stack_;
};

// ---- writing -----------------------------------------------------------------------------

void write_json_string(std::string& out, std::string_view s);
void write_f64(std::string& out, double v);  // null when not finite
void write_f32(std::string& out, float v);
void debug_string(std::string& out, std::string_view s);
void debug_f64(std::string& out, double v);
void debug_f32(std::string& out, float v);
float f64_to_f32(double d);  // saturates to ±inf
bool is_finite(double v);
std::string not_finite_text(std::string_view field);

// ---- type classification -------------------------------------------------------------------

template <class T>
concept PlainRecord = requires {
  T::record_fields();
  T::record_name;
};

// read_value, write_value and debug_value test this before PlainRecord. The structs of the single
// variants need no `record_name`, so they are handled by the tagged functions and not as records
// of their own.
template <class T>
concept TaggedRecord = requires {
  T::tag;
  T::variant_names;
  T::record_name;
};

// False for a T without a specialisation, because the primary Codec is declared but never defined.
// The specialisation must be visible before the engine is first instantiated with T; otherwise T
// falls through to the built-in forms or stops at a static_assert.
template <class T>
concept HasCodec = requires {
  Codec<T>::expected;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

// Keeps bool and char out of the integer branches: bool has its own JSON form, and a plain char
// ends at the dispatchers' static_assert unless it has a Codec.
template <class T>
constexpr bool is_int_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Compares exact types, not widths. Where `std::int64_t` is `long`, a `long long` member passes
// is_int_v but stops at the static_assert here as soon as it is read. The assertion depends on T
// so that it fires only when this branch is chosen.
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    static_assert(sizeof(T) == 0, "unsupported integer width");
}

template <class T>
std::string struct_expected() {
  return "struct " + std::string(T::record_name);
}
template <class T>
std::string tagged_expected() {
  return "internally tagged enum " + std::string(T::record_name);
}

// Calls `f` once per index in ascending order. The index arrives as an integral_constant, so
// `i.value` can be used as a template argument although `i` is a function parameter. The fold
// cannot stop early; a caller that is done has to ignore the remaining calls.
template <std::size_t... I, class F>
constexpr void for_each_index(std::index_sequence<I...>, F&& f) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}

// Looks only at the type of the field tuple; record_fields() is not run.
template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::record_fields())>;
}

// Declared ahead of its definition because it and the readers below call each other for nested
// values.
template <class T, class Src>
T read_value(Src& src);

// Range errors and type errors differ. For a u16, 70000 arrives as u64, exceeds 65535 and gets the
// invalid value text, while a number of type f64 gets the invalid type text, even if it is whole.
template <class T, class Src>
T read_int(Src& src) {
  constexpr auto name = int_name<T>();
  Number n = src.read_number(name);
  switch (n.type) {
    case Number::Type::u64:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return static_cast<T>(n.u);
      }
      break;
    case Number::Type::i64:
      // An unsigned T refuses every number of type i64 without looking at its value, so a source
      // has to deliver non-negative integers as u64. A signed T checks both limits: for an i8,
      // -128 passes and -129 fails.
      if constexpr (std::is_signed_v<T>) {
        if (n.i >= std::numeric_limits<T>::min() && n.i <= std::numeric_limits<T>::max()) {
          return static_cast<T>(n.i);
        }
      }
      break;
    case Number::Type::f64:
      src.fail_here("invalid type: " + unexpected_text(n) + ", expected " + std::string(name));
  }
  src.fail_here(invalid_value_text(n, name));
}

// Integers are accepted and converted, which may round: 9007199254740993 (2^53 + 1) becomes
// 9007199254740992. A float is read as a double first and then narrowed by f64_to_f32.
template <class T, class Src>
T read_float(Src& src) {
  Number n = src.read_number(std::is_same_v<T, float> ? "f32" : "f64");
  double d = n.type == Number::Type::u64   ? static_cast<double>(n.u)
             : n.type == Number::Type::i64 ? static_cast<double>(n.i)
                                           : n.f;
  if constexpr (std::is_same_v<T, float>) {
    return f64_to_f32(d);
  } else {
    return d;
  }
}

// Reads the members of plain record R (or a variant struct) into out.
template <class R, class Src>
void read_fields(Src& src, R& out, std::string_view expected) {
  constexpr std::size_t n = field_count<R>();
  // One flag per field, in the order of record_fields(). It separates a field that was read from
  // one that still holds its default, which the value in `out` alone could not show.
  std::array<bool, n> seen{};
  src.begin_map(expected);
  src.guarded('}', [&] {
    std::string key;
    while (src.next_key(key)) {
      bool matched = false;
      for_each_index(std::make_index_sequence<n>{}, [&](auto i) {
        // The descriptor must be constexpr, because `f.lenient` is tested with `if constexpr`
        // below. That way only one of the two reading paths is compiled for each field.
        constexpr auto f = std::get<i.value>(R::record_fields());
        // Skips the remaining fields once one has taken the key. Without the `matched` test a name
        // listed twice in record_fields() would read a second value after the first.
        if (matched || key != f.name) return;
        matched = true;
        // Checked before the colon and the value are consumed, and for lenient fields too:
        // leniency covers bad values, not repeated names.
        if (seen[i.value]) fail_duplicate(f.name);
        seen[i.value] = true;
        src.colon();
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        if constexpr (f.lenient) {
          // The value is taken whole first, so that a bad one leaves the reader where it was.
          const Content value = src.read_content();
          // Only a failure to read the value as M is swallowed. Text that is not valid JSON
          // already fails in read_content above, outside this try, and still refuses the whole
          // record.
          try {
            ContentSource cs(value);
            out.*(f.member) = read_value<M>(cs);
          } catch (const JsonError&) {
            out.*(f.member) = M{};
          }
        } else {
          out.*(f.member) = read_value<M>(src);
        }
      });
      // Unknown members are passed over without being remembered, so a repeated unknown name is no
      // error. The value must still be skipped for the next key to be found.
      if (!matched) {
        src.colon();
        src.skip_value();
      }
    }
    // Runs after all members are read but still inside guarded(), so that the error gets its
    // position. The first missing field in record_fields() order is the one reported: for `{}`
    // read as a record with required `a` and `b`, that is `a`.
    for_each_index(std::make_index_sequence<n>{}, [&](auto i) {
      constexpr auto f = std::get<i.value>(R::record_fields());
      if (f.required && !seen[i.value]) fail_missing(f.name);
    });
  });
  // Stays outside guarded(): on an error guarded() deals with the closing bracket itself, and only
  // a body that succeeded gets here.
  src.end_map();
}

template <class V>
constexpr bool is_newtype() {
  if constexpr (requires { V::newtype; }) {
    return V::newtype;
  } else {
    return false;
  }
}

// Turns the run-time index into a compile-time alternative by trying I = 0, 1, 2 and so on. For
// index 2 the calls with I = 0 and I = 1 recurse, and I = 2 builds the value. T must inherit the
// variant's converting constructors, and each alternative must be a distinct type for the
// conversion to be unambiguous.
template <class T, std::size_t I = 0>
T read_variant(std::size_t index, const Content& rest) {
  using V = std::variant_alternative_t<I, typename T::variant>;
  if (index == I) {
    V v{};
    ContentSource cs(rest);
    if constexpr (is_newtype<V>()) {
      constexpr auto f = std::get<0>(V::record_fields());
      using Inner = std::remove_cvref_t<decltype(v.*(f.member))>;
      // The wrapped record's members lie directly in `rest`, not under the field's name, so that
      // name is not looked up. Inner has to offer record_fields() and `record_name`.
      read_fields(cs, v.*(f.member), struct_expected<Inner>());
    } else if constexpr (field_count<V>() == 0) {
      // A unit variant ignores every other member.
    } else {
      read_fields(cs, v, "struct variant");
    }
    return T(std::move(v));
  }
  if constexpr (I + 1 < std::variant_size_v<typename T::variant>) {
    return read_variant<T, I + 1>(index, rest);
  } else {
    fail("variant index out of range");
  }
}

// The tag may stand anywhere in the object, and until it is known nobody can tell how to read the
// other members. They are therefore collected in `rest` and read once the object is finished. From
// `{"x":1,"t":"dial"}`, `rest` receives only `x`, and "dial" selects the alternative.
template <class T, class Src>
T read_tagged(Src& src) {
  // Ensures equal counts only. The order of the names must follow the order of the alternatives by
  // hand, since a name's position is used as the variant index.
  static_assert(std::variant_size_v<typename T::variant> == T::variant_names.size());
  Content rest;
  rest.kind = Kind::map;
  // SIZE_MAX means no tag seen yet. The same test detects a second tag, an unknown name after the
  // lookup, and a missing tag at the end.
  std::size_t variant = SIZE_MAX;
  src.begin_map(tagged_expected<T>());
  src.guarded('}', [&] {
    std::string key;
    while (src.next_key(key)) {
      if (key == T::tag) {
        if (variant != SIZE_MAX) fail_duplicate(T::tag);
        src.colon();
        std::string name = src.read_string("variant identifier");
        for (std::size_t i = 0; i < T::variant_names.size(); ++i) {
          if (T::variant_names[i] == name) variant = i;
        }
        if (variant == SIZE_MAX) {
          src.fail_here(
              unknown_variant_text(name, T::variant_names.data(), T::variant_names.size()));
        }
      } else {
        src.colon();
        // Repeated members are all kept, so that read_fields can still report a duplicate when it
        // goes through `rest`.
        rest.map.push_back(Member{std::move(key), src.read_content()});
      }
    }
    if (variant == SIZE_MAX) fail_missing(T::tag);
  });
  src.end_map();
  // Runs outside guarded(), so an error in a variant's field is not placed by this object. If the
  // tagged record is itself nested in an object or list read from text, the enclosing guarded()
  // gives the error its position.
  return read_variant<T>(variant, rest);
}

// The order of the branches matters: a Codec comes first and so overrides the built-in form of its
// type.
template <class T, class Src>
T read_value(Src& src) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::read(src);
  } else if constexpr (std::is_same_v<T, bool>) {
    return src.read_bool("a boolean");
  } else if constexpr (is_int_v<T>) {
    return read_int<T>(src);
  } else if constexpr (std::is_floating_point_v<T>) {
    return read_float<T>(src);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return src.read_string("a string");
  } else if constexpr (is_optional<T>::value) {
    // Null is taken before the inner type is tried, so an optional of an optional reads null as
    // the outer none.
    if (src.take_null()) return std::nullopt;
    return read_value<typename T::value_type>(src);
  } else if constexpr (is_vector<T>::value) {
    T out;
    src.begin_seq("a sequence");
    src.guarded(']', [&] {
      while (src.next_elem()) out.push_back(read_value<typename T::value_type>(src));
    });
    src.end_seq();
    return out;
  } else if constexpr (is_string_map<T>::value) {
    T out;
    src.begin_map("a map");
    src.guarded('}', [&] {
      std::string key;
      while (src.next_key(key)) {
        src.colon();
        // The last of several equal keys wins: `{"a":1,"a":2}` gives a map with `a` = 2. Records
        // differ here, as a repeated field fails them.
        out.insert_or_assign(key, read_value<typename T::mapped_type>(src));
      }
    });
    src.end_map();
    return out;
  } else if constexpr (TaggedRecord<T>) {
    return read_tagged<T>(src);
  } else if constexpr (PlainRecord<T>) {
    T out{};
    read_fields(src, out, struct_expected<T>());
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---- writing -----------------------------------------------------------------------------

template <class T>
void write_value(std::string& out, const T& v);

// A rule that does not fit the member's type omits nothing: Omit::none on an integer falls through
// to false. With Omit::zero a float of -0.0 is left out because it equals 0.0, while a NaN equals
// nothing and is kept.
template <class M>
bool omitted(Omit omit, const M& v) {
  switch (omit) {
    case Omit::never:
      return false;
    case Omit::none:
      if constexpr (is_optional<M>::value) return !v.has_value();
      break;
    case Omit::false_value:
      if constexpr (std::is_same_v<M, bool>) return !v;
      break;
    case Omit::empty:
      if constexpr (requires { v.empty(); }) return v.empty();
      break;
    case Omit::zero:
      if constexpr (std::is_arithmetic_v<M>) return v == M{};
      break;
  }
  return false;
}

// Writes the members of R that `keep` takes by name, without braces; `first` tells whether a
// comma is needed. Returns whether still nothing was written.
template <class R, class Keep>
bool write_fields(std::string& out, const R& r, bool first, Keep keep) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fld) {
          if (!keep(fld.name)) return;
          const auto& v = r.*(fld.member);
          // Omission is decided before the finite check and before the comma, so a skipped member
          // leaves no trace in the text.
          if (omitted(fld.omit, v)) return;
          if constexpr (std::is_floating_point_v<std::remove_cvref_t<decltype(v)>>) {
            if (fld.finite_only && !is_finite(v)) fail(not_finite_text(fld.name));
          }
          if (!first) out.push_back(',');
          // The updated flag is returned, which lets write_tagged continue the same object with a
          // further call without a doubled or missing comma.
          first = false;
          write_json_string(out, fld.name);
          out.push_back(':');
          write_value(out, v);
        };
        (one(f), ...);
      },
      R::record_fields());
  return first;
}

template <class R>
bool write_fields(std::string& out, const R& r, bool first) {
  return write_fields(out, r, first, [](std::string_view) { return true; });
}

template <class T>
constexpr bool tag_in_order() {
  if constexpr (requires { T::tag_in_order; }) {
    return T::tag_in_order;
  } else {
    return false;
  }
}

// With tag "t" and members `a` and `z`, tag_in_order gives `a`, `t`, `z`, and the default gives
// `t`, `a`, `z`. A unit variant writes the tag alone.
template <class T>
void write_tagged(std::string& out, const T& v) {
  const auto& var = static_cast<const typename T::variant&>(v);
  auto write_tag = [&](bool first) {
    if (!first) out.push_back(',');
    write_json_string(out, T::tag);
    out.push_back(':');
    write_json_string(out, T::variant_names[var.index()]);
  };
  out.push_back('{');
  std::visit(
      [&](const auto& alt) {
        using V = std::remove_cvref_t<decltype(alt)>;
        // For a newtype this yields the wrapped record, whose members then stand beside the tag.
        // The explicit `const auto&` return type avoids copying the record.
        auto members = [&]() -> const auto& {
          if constexpr (is_newtype<V>()) {
            constexpr auto f = std::get<0>(V::record_fields());
            return alt.*(f.member);
          } else {
            return alt;
          }
        };
        if constexpr (tag_in_order<T>()) {
          // Two passes over the same members, split at the tag's name. Within a pass they keep the
          // order of record_fields(), so the whole object is sorted only if the fields are listed
          // in byte order. A member named like the tag is written by neither pass.
          const bool first = write_fields(out, members(), true,
                                          [](std::string_view name) { return name < T::tag; });
          write_tag(first);
          // `first` is false without looking, because the tag has already been written.
          write_fields(out, members(), false, [](std::string_view name) { return name > T::tag; });
        } else {
          write_tag(true);
          write_fields(out, members(), false);
        }
      },
      var);
  out.push_back('}');
}

template <class T>
void write_value(std::string& out, const T& v) {
  if constexpr (HasCodec<T>) {
    Codec<T>::write(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (is_int_v<T>) {
    // 24 bytes suffice for every 64-bit integer: the longest forms take 20 characters, either 20
    // digits or a minus sign and 19 digits. The result of to_chars therefore needs no error check.
    // It writes no terminating zero, hence the append up to `r.ptr`.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, float>) {
    write_f32(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    write_f64(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_json_string(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_value(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write_value(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      write_json_string(out, k);
      out.push_back(':');
      write_value(out, e);
    }
    out.push_back('}');
  } else if constexpr (TaggedRecord<T>) {
    write_tagged(out, v);
  } else if constexpr (PlainRecord<T>) {
    out.push_back('{');
    write_fields(out, v, true);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---- debug text ------------------------------------------------------------------------------

std::string upper_camel(std::string_view snake);

template <class T>
void debug_value(std::string& out, const T& v);

// Omission rules play no part here: a field the writer would leave out still shows, for instance
// as `why: None`. The opening brace comes with the first shown field, so a record with none is its
// bare name.
template <class R>
void debug_fields(std::string& out, const R& r, std::string_view name) {
  out += name;
  bool any = false;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fld) {
          if (!fld.shown) return;
          out += any ? ", " : " { ";
          any = true;
          out += fld.name;
          out += ": ";
          debug_value(out, r.*(fld.member));
        };
        (one(f), ...);
      },
      R::record_fields());
  if (any) out += " }";
}

// A newtype shows as `Dial(Inner { ... })` and any other variant as `Dial { ... }`. A
// `variant_debug_names` is indexed like `variant_names`, so it needs the same order and at least
// as many entries.
template <class T>
void debug_tagged(std::string& out, const T& v) {
  const auto& var = static_cast<const typename T::variant&>(v);
  std::string name;
  if constexpr (requires { T::variant_debug_names; }) {
    name = T::variant_debug_names[var.index()];
  } else {
    name = upper_camel(T::variant_names[var.index()]);
  }
  std::visit(
      [&](const auto& alt) {
        using V = std::remove_cvref_t<decltype(alt)>;
        if constexpr (is_newtype<V>()) {
          constexpr auto f = std::get<0>(V::record_fields());
          out += name;
          out.push_back('(');
          debug_value(out, alt.*(f.member));
          out.push_back(')');
        } else {
          debug_fields(out, alt, name);
        }
      },
      var);
}

template <class T>
void debug_value(std::string& out, const T& v) {
  if constexpr (HasCodec<T>) {
    Codec<T>::debug(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (is_int_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, float>) {
    debug_f32(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    debug_f64(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_string(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      out += "Some(";
      debug_value(out, *v);
      out.push_back(')');
    } else {
      out += "None";
    }
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      debug_value(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      debug_string(out, k);
      out += ": ";
      debug_value(out, e);
    }
    out.push_back('}');
  } else if constexpr (TaggedRecord<T>) {
    debug_tagged(out, v);
  } else if constexpr (PlainRecord<T>) {
    debug_fields(out, v, T::record_name);
  } else {
    static_assert(sizeof(T) == 0, "type has no debug form");
  }
}

}  // namespace detail

// What a hand-written Codec in another module reads and writes with: the engine's own calls,
// so that its texts and error positions stay the engine's.
using ValueKind = detail::Kind;
// Raises an error without a position; an enclosing object or list read from text adds one. For a
// bad scalar, a Codec calls `src.fail_here` instead to report the place right after the value.
[[noreturn]] inline void fail_reading(std::string msg) { detail::fail(std::move(msg)); }
template <class T, class Src>
T read_field_value(Src& src) {
  return detail::read_value<T>(src);
}
inline void put_json_string(std::string& out, std::string_view s) {
  detail::write_json_string(out, s);
}
inline void put_debug_string(std::string& out, std::string_view s) { detail::debug_string(out, s); }
inline std::string unknown_variant_message(std::string_view got, const std::string_view* names,
                                           std::size_t count) {
  return detail::unknown_variant_text(got, names, count);
}

// finish() runs after the value is complete, so `{} x` fails although `{}` alone would read. Only
// JsonError becomes a returned Error; other exceptions, such as std::bad_alloc, pass through to
// the caller.
template <class T>
Result<T> from_json(std::string_view text) {
  try {
    detail::TextSource src(text);
    T value = detail::read_value<T>(src);
    src.finish();
    return value;
  } catch (const detail::JsonError& e) {
    return Error::msg(detail::error_text(e));
  }
}

namespace detail {
Content json_to_content(const nlohmann::json& v);
}  // namespace detail

// Converts the parsed document to Content and reads that, so its errors carry no position. The
// instantiation macros in record.hpp do not cover this call, so its users need this header.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  try {
    const detail::Content content = detail::json_to_content(value);
    detail::ContentSource src(content);
    return detail::read_value<T>(src);
  } catch (const detail::JsonError& e) {
    return Error::msg(detail::error_text(e));
  }
}

template <class T>
Result<std::string> to_json(const T& value) {
  try {
    std::string out;
    // Only a starting capacity; the string grows beyond it as needed.
    out.reserve(128);
    detail::write_value(out, value);
    return out;
  } catch (const detail::JsonError& e) {
    return Error::msg(detail::error_text(e));
  }
}

// Catches nothing, unlike the calls above: a Codec's debug() must not report problems through
// fail_reading, since that exception would escape to the caller.
template <class T>
std::string debug_text(const T& value) {
  std::string out;
  detail::debug_value(out, value);
  return out;
}

}  // namespace vq::rec
