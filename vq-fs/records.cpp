// The record engine's readers and writers for the remote file-system records, with the few
// values whose JSON form is no plain object: times, the held copy of "read_file", watched pairs
// and kinds.
#include "vq-fs/records.hpp"

#include <nlohmann/json.hpp>

#include "vq-net/record_impl.hpp"
#include "vq-net/record_json.hpp"

namespace vq::rec {

using ::vq::fs::Kind;
using ::vq::fs::SetTime;
using ::vq::fs::Unless;
using ::vq::fs::WatchPair;

namespace {

// The position of a name is the numeric value of its Kind: "socket" is at index 4, as Kind::socket
// is. A change to the enum needs the same change in both tables.
constexpr std::array<std::string_view, 7> kKindNames{"file",   "dir",  "symlink", "fifo",
                                                     "socket", "char", "block"};
constexpr std::array<std::string_view, 7> kKindDebug{"File",   "Dir",  "Symlink", "Fifo",
                                                     "Socket", "Char", "Block"};

}  // namespace

// Accepts three forms: "now", {"now":null} and {"at":n}. The writer below produces just the first
// and the last.
template <class Src>
SetTime Codec<SetTime>::read(Src& src) {
  using Kind = ValueKind;
  // Kind means ValueKind inside this function, through the local alias, and not the kind of a
  // file.
  if (src.peek() == Kind::string) {
    std::string name = src.read_string(expected);
    if (name != "now") src.fail_here("unknown variant `" + name + "`, expected `now`");
    return SetTime::now();
  }
  if (src.peek() != Kind::map) src.invalid_type(expected);
  SetTime out;
  std::size_t keys = 0;
  src.begin_map(expected);
  src.guarded('}', [&] {
    std::string key;
    while (src.next_key(key)) {
      ++keys;
      // Checked before the value is read, so a second key fails whatever its name, a repeated "at"
      // included. The empty object is caught after the loop.
      if (keys > 1) fail_reading("a time holds exactly one key");
      src.colon();
      if (key == "now") {
        // The null has to be consumed even though it carries nothing, or the reader would stand in
        // front of it when it looks for the next key.
        if (!src.take_null()) fail_reading("`now` takes no value");
        out = SetTime::now();
      } else if (key == "at") {
        out = SetTime::at_ns(read_field_value<std::int64_t>(src));
      } else {
        fail_reading("unknown variant `" + key + "`, expected `now` or `at`");
      }
    }
    if (keys == 0) fail_reading("a time holds exactly one key");
  });
  src.end_map();
  return out;
}

void Codec<SetTime>::write(std::string& out, const SetTime& v) {
  if (!v.at) {
    out += "\"now\"";
    return;
  }
  out += "{\"at\":";
  out += std::to_string(*v.at);
  out.push_back('}');
}

void Codec<SetTime>::debug(std::string& out, const SetTime& v) {
  if (!v.at) {
    out += "Now";
  } else {
    out += "At(" + std::to_string(*v.at) + ")";
  }
}

namespace {

// Reads a list of exactly `want` elements, element i through one(i).
template <class Src, class F>
void read_fixed_seq(Src& src, std::string_view expected, std::size_t want, F one) {
  std::size_t n = 0;
  src.begin_seq(expected);
  src.guarded(']', [&] {
    while (src.next_elem()) {
      // Tested before the element is read, so `one` never sees an index of `want` or more. A list
      // that is too short shows up after the loop, where the message can give its length.
      if (n >= want) {
        src.fail_here("invalid length, " + std::string(expected));
      }
      one(n);
      ++n;
    }
    if (n != want)
      src.fail_here("invalid length " + std::to_string(n) + ", " + std::string(expected));
  });
  src.end_seq();
}

}  // namespace

template <class Src>
Unless Codec<Unless>::read(Src& src) {
  Unless out;
  // The position alone gives an element its meaning, so this order and the one in write must stay
  // the same: ino, mtime, size.
  read_fixed_seq(src, expected, 3, [&](std::size_t i) {
    if (i == 0) out.ino = read_field_value<std::uint64_t>(src);
    if (i == 1) out.mtime = read_field_value<std::int64_t>(src);
    if (i == 2) out.size = read_field_value<std::uint64_t>(src);
  });
  return out;
}

void Codec<Unless>::write(std::string& out, const Unless& v) {
  out += "[" + std::to_string(v.ino) + "," + std::to_string(v.mtime) + "," +
         std::to_string(v.size) + "]";
}

void Codec<Unless>::debug(std::string& out, const Unless& v) {
  out += "(" + std::to_string(v.ino) + ", " + std::to_string(v.mtime) + ", " +
         std::to_string(v.size) + ")";
}

template <class Src>
WatchPair Codec<WatchPair>::read(Src& src) {
  WatchPair out;
  // Same scheme with two elements: ["docs",7] sets path to "docs" and fp to 7.
  read_fixed_seq(src, expected, 2, [&](std::size_t i) {
    if (i == 0) out.path = read_field_value<std::string>(src);
    if (i == 1) out.fp = read_field_value<std::uint64_t>(src);
  });
  return out;
}

void Codec<WatchPair>::write(std::string& out, const WatchPair& v) {
  out.push_back('[');
  put_json_string(out, v.path);
  out += "," + std::to_string(v.fp) + "]";
}

void Codec<WatchPair>::debug(std::string& out, const WatchPair& v) {
  out.push_back('(');
  put_debug_string(out, v.path);
  out += ", " + std::to_string(v.fp) + ")";
}

template <class Src>
Kind Codec<Kind>::read(Src& src) {
  std::string name = src.read_string("a kind");
  // Comparison is exact, so "File" is refused. An unknown name fails with a message built from the
  // whole table.
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<Kind>(i);
  }
  src.fail_here(unknown_variant_message(name, kKindNames.data(), kKindNames.size()));
}

// The value is used as an index without a check, so it must be one of the seven enumerators; debug
// relies on the same.
void Codec<Kind>::write(std::string& out, Kind v) {
  put_json_string(out, kKindNames[static_cast<std::size_t>(v)]);
}

void Codec<Kind>::debug(std::string& out, Kind v) {
  out += kKindDebug[static_cast<std::size_t>(v)];
}

}  // namespace vq::rec

// The read templates above have their bodies here and nowhere in the header, so their
// instantiations belong in this file, after those bodies. The types match the VQ_RECORD_EXTERN
// lines that close records.hpp.
VQ_RECORD_INSTANTIATE(vq::fs::FsReq);
// Requests are also read from a parsed JSON value, by request_from_value, and so need this second
// set.
VQ_RECORD_VALUE_INSTANTIATE(vq::fs::FsReq);
VQ_RECORD_INSTANTIATE(vq::fs::FsResp);
VQ_RECORD_INSTANTIATE(std::vector<vq::fs::DirEntry>);
VQ_RECORD_INSTANTIATE(vq::fs::DirEntry);

namespace vq::fs {

namespace {

// Writing fails only for values these records cannot hold (none), so an error is a defect.
std::string written(Result<std::string> text) { return text ? std::move(*text) : std::string(); }

}  // namespace

// An error in writing would come out as an empty string, through `written`; callers get no
// separate sign of it.
std::string write_request(const FsReq& request) { return written(rec::to_json(request)); }

std::string write_reply(const FsResp& reply) { return written(rec::to_json(reply)); }

Result<FsReq> request_from_value(const nlohmann::json& value) {
  return rec::from_value<FsReq>(value);
}

// A syntax error is returned as it came from the parser. Otherwise the value takes the same way as
// in request_from_value, so both entrances accept the same requests.
Result<FsReq> read_request(std::string_view text) {
  Result<nlohmann::json> value = rec::from_json<nlohmann::json>(text);
  if (!value) return value.error();
  return request_from_value(*value);
}

// Reads straight from the text without a generic value in between, which is why repeated keys are
// noticed here and not in read_request.
Result<FsResp> read_reply(std::string_view text) { return rec::from_json<FsResp>(text); }

std::string write_listing(const std::vector<DirEntry>& entries) {
  return written(rec::to_json(entries));
}

std::string write_entry(const DirEntry& entry) { return written(rec::to_json(entry)); }

// The reverse of write_listing, going through the same record type.
Result<std::vector<DirEntry>> read_listing(std::string_view payload) {
  return rec::from_json<std::vector<DirEntry>>(payload);
}

std::string describe_reply(const FsResp& reply) { return rec::debug_text(reply); }

std::string describe_request(const FsReq& request) { return rec::debug_text(request); }

}  // namespace vq::fs
