// Parsing outside JSON with nlohmann's SAX interface, so that a nesting limit stops the parse.
#include "vq-net/json_text.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "vq-net/text.hpp"

namespace vq {

namespace {

// Builds the value as nlohmann's own DOM parser does (the last of repeated keys wins) and stops
// the parse at the first container one level too deep.
template <class json>
class DepthLimitedBuilder {
 public:
  using number_integer_t = typename json::number_integer_t;
  using number_unsigned_t = typename json::number_unsigned_t;
  using number_float_t = typename json::number_float_t;
  using string_t = typename json::string_t;
  using binary_t = typename json::binary_t;

  explicit DepthLimitedBuilder(RepeatedKeys repeated) : repeated_(repeated) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(string_t& k) {
    if (repeated_ == RepeatedKeys::refused && open_.back()->contains(k)) {
      error_ = "JSON 里的键 " + json(k).dump(-1, ' ', false, json::error_handler_t::replace) +
               " 出现了两次";
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  json take() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  // Where the value just read goes: the root, the open list or the open object's last key.
  json* place(json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  RepeatedKeys repeated_;
  json root_;
  std::vector<json*> open_;
  string_t key_;
  bool too_deep_ = false;
  std::string error_;
};

template <class json>
Result<json> parse_limited(std::string_view text, RepeatedKeys repeated) {
  DepthLimitedBuilder<json> builder(repeated);
  if (json::sax_parse(text, &builder)) return builder.take();
  if (builder.too_deep()) {
    return Error::msg("JSON 嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层");
  }
  return Error::msg(builder.error());
}

using json = nlohmann::json;

// A copy whose texts are all UTF-8. Values of the system nest a few levels at most; outside ones
// went through parse_json.
json made_utf8(const json& v) {
  if (v.is_string()) return json(lossy_utf8(v.get_ref<const std::string&>()));
  if (v.is_array()) {
    json out = json::array();
    for (const json& e : v) out.push_back(made_utf8(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items()) out[lossy_utf8(k)] = made_utf8(e);
    return out;
  }
  return v;
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, RepeatedKeys repeated) {
  return parse_limited<nlohmann::json>(text, repeated);
}

Result<nlohmann::ordered_json> parse_json_ordered(std::string_view text, RepeatedKeys repeated) {
  return parse_limited<nlohmann::ordered_json>(text, repeated);
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
  Result<nlohmann::json> parsed = parse_json(text);
  if (!parsed) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*parsed);
}

std::string json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const json::type_error&) {
    // Only a text that is not UTF-8 stops the writer.
    return made_utf8(value).dump();
  }
}

}  // namespace vq
