// The records of the remote file system: requests tagged by "op", replies tagged by "r", the
// attributes, directory entries and file-system statistics they carry, and the listing payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vq-net/error.hpp"
#include "vq-net/record.hpp"

namespace vq::fs {

namespace rec = ::vq::rec;

// ---- values nested in requests ----------------------------------------------------------------

// A new time for "setattr": "now" or {"at": nanoseconds since 1970}.
struct SetTime {
  std::optional<std::int64_t> at;  // none: now
  // The empty optional is what means "now", so a default-constructed SetTime means it too. The
  // value 0 is different: it is the start of 1970.
  static SetTime now() { return SetTime{}; }
  // Signed, so times before 1970 are negative; -1 is one nanosecond before it.
  static SetTime at_ns(std::int64_t t) { return SetTime{t}; }
  bool operator==(const SetTime&) const = default;
};

// The copy a "read_file" client holds: [ino, mtime, size].
struct Unless {
  // The order of the members is also the order in the JSON list, where nothing but the position
  // tells them apart.
  std::uint64_t ino = 0;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  bool operator==(const Unless&) const = default;
};

// One watched path of "changes" with the fingerprint the client last saw: ["docs", 7].
struct WatchPair {
  // The path goes first in the JSON pair and the fingerprint second.
  std::string path;
  std::uint64_t fp = 0;
  bool operator==(const WatchPair&) const = default;
};

}  // namespace vq::fs

namespace vq::rec {

// These specializations have to be declared before the records that hold such values, because
// using the general template first and specializing it later is an error. That is why the
// namespace is closed and opened again between the values and the requests.
template <>
struct Codec<::vq::fs::SetTime> {
  // Goes into the error message when the JSON value is neither a string nor an object.
  static constexpr std::string_view expected = "\"now\" or {\"at\": i64}";
  // Declared without a body: the definition is in records.cpp, and other files link against the
  // instantiations made there.
  template <class Src>
  static ::vq::fs::SetTime read(Src& src);
  static void write(std::string& out, const ::vq::fs::SetTime& v);
  static void debug(std::string& out, const ::vq::fs::SetTime& v);
};

// Written as a bare list such as [5,1000,42], while the debug text is (5, 1000, 42).
template <>
struct Codec<::vq::fs::Unless> {
  // Also ends the messages about a wrong length: two elements give "invalid length 2, an array of
  // length 3". The number in this text must therefore agree with the count that read passes on.
  static constexpr std::string_view expected = "an array of length 3";
  template <class Src>
  static ::vq::fs::Unless read(Src& src);
  static void write(std::string& out, const ::vq::fs::Unless& v);
  static void debug(std::string& out, const ::vq::fs::Unless& v);
};

template <>
struct Codec<::vq::fs::WatchPair> {
  // The same double use as above, here with a count of 2.
  static constexpr std::string_view expected = "an array of length 2";
  template <class Src>
  static ::vq::fs::WatchPair read(Src& src);
  static void write(std::string& out, const ::vq::fs::WatchPair& v);
  static void debug(std::string& out, const ::vq::fs::WatchPair& v);
};

}  // namespace vq::rec

namespace vq::fs {

// ---- requests ---------------------------------------------------------------------------------

namespace req {

// Produces a request whose single field is a path. The struct's name is also needed for the member
// pointer in record_fields, which is why this is a macro and not a shared base. A request that
// gains a second field has to be written out like those below.
#define VQ_FS_PATH_REQ(Name)                                                                       \
  struct Name {                                                                                    \
    std::string path;                                                                              \
    static constexpr auto record_fields() { return rec::fields(rec::field("path", &Name::path)); } \
    bool operator==(const Name&) const = default;                                                  \
  }

VQ_FS_PATH_REQ(Stat);
VQ_FS_PATH_REQ(Unlink);
VQ_FS_PATH_REQ(Rmdir);
// Carries the path alone; the text the link points to is no field of this record.
VQ_FS_PATH_REQ(Symlink);
VQ_FS_PATH_REQ(Readlink);
VQ_FS_PATH_REQ(Statfs);
#undef VQ_FS_PATH_REQ

// `after` is left out of the JSON while it is not set, so a request without it looks like one that
// has just a path. The `more` flag of the entries reply tells whether the listing goes on.
struct Readdir {
  std::string path;
  std::optional<std::string> after;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &Readdir::path),
                       rec::field("after", &Readdir::after).omit_none());
  }
  bool operator==(const Readdir&) const = default;
};

// With just the path filled in, this asks for reading. changes_something counts it as a change if
// either write or truncate is set, so opening for reading with truncate counts as well.
struct Open {
  std::string path;
  bool read = true;
  bool write = false;
  bool truncate = false;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &Open::path), rec::field("read", &Open::read).def(),
                       rec::field("write", &Open::write),
                       rec::field("truncate", &Open::truncate).def());
  }
  bool operator==(const Open&) const = default;
};

// The offset has 64 bits but the length 32, so one request cannot ask for 4 GiB or more. The
// answering Data record has no fields: the bytes are not in the JSON.
struct Read {
  std::string path;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &Read::path), rec::field("offset", &Read::offset),
                       rec::field("len", &Read::len));
  }
  bool operator==(const Read&) const = default;
};

// Holds neither the bytes nor their count, since neither is part of the JSON. The reply gives the
// number written in `n`.
struct Write {
  std::string path;
  std::uint64_t offset = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &Write::path), rec::field("offset", &Write::offset));
  }
  bool operator==(const Write&) const = default;
};

// `write` starts as true, unlike in Open. changes_something counts a Create as a change whatever
// its flags say, even with write set to false.
struct Create {
  std::string path;
  std::uint32_t mode = 0;
  bool exclusive = false;
  bool truncate = false;
  bool write = true;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &Create::path), rec::field("mode", &Create::mode),
                       rec::field("exclusive", &Create::exclusive),
                       rec::field("truncate", &Create::truncate).def(),
                       rec::field("write", &Create::write).def());
  }
  bool operator==(const Create&) const = default;
};

struct Mkdir {
  std::string path;
  std::uint32_t mode = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &Mkdir::path), rec::field("mode", &Mkdir::mode));
  }
  bool operator==(const Mkdir&) const = default;
};

// Names two paths, so whatever is checked about a request's path has to be checked for both from
// and to.
struct Rename {
  std::string from;
  std::string to;
  bool noreplace = false;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("from", &Rename::from), rec::field("to", &Rename::to),
                       rec::field("noreplace", &Rename::noreplace).def());
  }
  bool operator==(const Rename&) const = default;
};

// Each optional separates "leave as it is" from a value: a size of 0 is sent and means an empty
// file, while a missing size is left out of the JSON. Several attributes can be set by one
// request, and the two times are independent, for example atime "now" with mtime {"at":0}.
struct Setattr {
  std::string path;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> mode;
  std::optional<SetTime> atime;
  std::optional<SetTime> mtime;
  bool handle = false;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &Setattr::path),
                       rec::field("size", &Setattr::size).omit_none(),
                       rec::field("mode", &Setattr::mode).omit_none(),
                       rec::field("atime", &Setattr::atime).omit_none(),
                       rec::field("mtime", &Setattr::mtime).omit_none(),
                       rec::field("handle", &Setattr::handle).def());
  }
  bool operator==(const Setattr&) const = default;
};

// Not among the requests that changes_something counts as changes.
struct Fsync {
  std::string path;
  bool datasync = false;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &Fsync::path), rec::field("datasync", &Fsync::datasync));
  }
  bool operator==(const Fsync&) const = default;
};

// Bit 2 of the mask makes changes_something count the request as a change: a mask of 6 does, since
// 6 & 2 is 2, while 4 and 5 do not.
struct Access {
  std::string path;
  std::uint32_t mask = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &Access::path), rec::field("mask", &Access::mask));
  }
  bool operator==(const Access&) const = default;
};

// Has no fields, so the tag is all it says. The reply of the same name lists capabilities as
// strings.
struct Hello {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const Hello&) const = default;
};

// `unless` is present only when the client already holds a copy, and is left out of the JSON
// otherwise.
struct ReadFile {
  std::string path;
  std::uint32_t max = 0;
  std::optional<Unless> unless;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &ReadFile::path), rec::field("max", &ReadFile::max),
                       rec::field("unless", &ReadFile::unless).omit_none());
  }
  bool operator==(const ReadFile&) const = default;
};

// As with Write, the content is no field here. The record has no offset either.
struct WriteFile {
  std::string path;
  std::uint32_t mode = 0;
  bool exclusive = false;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &WriteFile::path), rec::field("mode", &WriteFile::mode),
                       rec::field("exclusive", &WriteFile::exclusive));
  }
  bool operator==(const WriteFile&) const = default;
};

// `dirs` is written even when empty, but an empty `paths` is left out. Each pair brings the
// fingerprint last seen, so the request itself carries what the client knows.
struct Changes {
  std::vector<WatchPair> dirs;
  std::vector<WatchPair> paths;
  std::uint32_t wait_ms = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("dirs", &Changes::dirs),
                       rec::field("paths", &Changes::paths).def().omit_empty(),
                       rec::field("wait_ms", &Changes::wait_ms));
  }
  bool operator==(const Changes&) const = default;
};

}  // namespace req

// The alternatives and variant_names run in parallel: ReadFile and "read_file" are both at index
// 17. A new request goes into the same place in both, and if it changes something it must also be
// added to changes_something, which otherwise returns false for it.
struct FsReq : std::variant<req::Stat, req::Readdir, req::Open, req::Read, req::Write, req::Create,
                            req::Mkdir, req::Unlink, req::Rmdir, req::Rename, req::Setattr,
                            req::Symlink, req::Readlink, req::Statfs, req::Fsync, req::Access,
                            req::Hello, req::ReadFile, req::WriteFile, req::Changes> {
  using variant::variant;
  static constexpr std::string_view record_name = "FsReq";
  // Shares the JSON object with the request's own fields, so no request may have a field called
  // "op".
  static constexpr std::string_view tag = "op";
  // The size is fixed by hand. If it is raised without a new name, the last entry is an empty
  // string and the compiler does not object; a name too many does not compile.
  static constexpr std::array<std::string_view, 20> variant_names{
      "stat",   "readdir", "open",   "read",      "write",      "create",   "mkdir",
      "unlink", "rmdir",   "rename", "setattr",   "symlink",    "readlink", "statfs",
      "fsync",  "access",  "hello",  "read_file", "write_file", "changes"};
};

// ---- replies ----------------------------------------------------------------------------------

enum class Kind : std::uint8_t { file, dir, symlink, fifo, socket, chr, block };

}  // namespace vq::fs

namespace vq::rec {

// Stands before Attr for the same reason as the codecs above: Attr has a field of this type.
template <>
struct Codec<::vq::fs::Kind> {
  static constexpr std::string_view expected = "a kind";
  template <class Src>
  static ::vq::fs::Kind read(Src& src);
  static void write(std::string& out, ::vq::fs::Kind v);
  static void debug(std::string& out, ::vq::fs::Kind v);
};

}  // namespace vq::rec

namespace vq::fs {

// What the peer reports about one file. Times are signed nanoseconds, which attr_stat splits into
// seconds and a remainder. It also keeps just the 07777 bits of mode and caps a size that does not
// fit off_t.
struct Attr {
  Kind kind = Kind::file;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  // The link count, the owner, the group and the blocks of the peer are not what the mounted
  // folder shows: attr_stat uses a count of 1, the volume's owner and blocks worked out from the
  // size.
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t atime = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  std::uint64_t blocks = 0;
  std::uint64_t ino = 0;
  static constexpr std::string_view record_name = "Attr";
  static constexpr auto record_fields() {
    using A = Attr;
    return rec::fields(rec::field("kind", &A::kind), rec::field("size", &A::size),
                       rec::field("mode", &A::mode), rec::field("nlink", &A::nlink),
                       rec::field("uid", &A::uid), rec::field("gid", &A::gid),
                       rec::field("atime", &A::atime), rec::field("mtime", &A::mtime),
                       rec::field("ctime", &A::ctime), rec::field("blocks", &A::blocks),
                       rec::field("ino", &A::ino));
  }
  bool operator==(const Attr&) const = default;
};

// Carries the full attributes beside the name, so a listing already holds what a separate stat of
// each entry would return.
struct DirEntry {
  std::string name;
  Attr attr;
  static constexpr std::string_view record_name = "DirEntry";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("name", &DirEntry::name), rec::field("attr", &DirEntry::attr));
  }
  bool operator==(const DirEntry&) const = default;
};

// The statistics themselves. The request and the reply are both called Statfs, with a small s, and
// the reply wraps this record under the key "st".
struct StatFs {
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;
  std::uint64_t files = 0;
  std::uint64_t ffree = 0;
  std::uint32_t bsize = 0;
  std::uint32_t frsize = 0;
  std::uint32_t namelen = 0;
  bool readonly = false;
  static constexpr std::string_view record_name = "StatFs";
  static constexpr auto record_fields() {
    using S = StatFs;
    return rec::fields(rec::field("blocks", &S::blocks), rec::field("bfree", &S::bfree),
                       rec::field("bavail", &S::bavail), rec::field("files", &S::files),
                       rec::field("ffree", &S::ffree), rec::field("bsize", &S::bsize),
                       rec::field("frsize", &S::frsize), rec::field("namelen", &S::namelen),
                       rec::field("readonly", &S::readonly));
  }
  bool operator==(const StatFs&) const = default;
};

namespace resp {

struct Err {
  // Not named after its JSON key because errno is a macro in the C library and would be expanded
  // here. The key stays "errno", in the debug text too: Err { errno: 2 }.
  std::int32_t errno_value = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("errno", &Err::errno_value));
  }
  bool operator==(const Err&) const = default;
};
struct Ok {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const Ok&) const = default;
};
// Its tag is "attr", and so is the key of its field; the struct has a longer name to keep clear of
// the Attr it holds.
struct AttrReply {
  Attr attr;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("attr", &AttrReply::attr));
  }
  bool operator==(const AttrReply&) const = default;
};
// Announces bytes that are not in the JSON, hence no fields.
struct Data {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const Data&) const = default;
};
// Brings the attributes along with the count, so the client learns the new size and times without
// asking again.
struct Written {
  std::uint32_t n = 0;
  Attr attr;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("n", &Written::n), rec::field("attr", &Written::attr));
  }
  bool operator==(const Written&) const = default;
};
// The entries are not here but in the listing payload, which write_listing makes and read_listing
// reads.
struct Entries {
  bool more = false;
  static constexpr auto record_fields() { return rec::fields(rec::field("more", &Entries::more)); }
  bool operator==(const Entries&) const = default;
};
struct Statfs {
  StatFs st;
  static constexpr auto record_fields() { return rec::fields(rec::field("st", &Statfs::st)); }
  bool operator==(const Statfs&) const = default;
};
struct Hello {
  std::vector<std::string> caps;
  static constexpr auto record_fields() { return rec::fields(rec::field("caps", &Hello::caps)); }
  bool operator==(const Hello&) const = default;
};
// The ino, mtime and size in `attr` have the same types as the members of Unless, so they can be
// copied into the `unless` of a later ReadFile.
struct FileData {
  Attr attr;
  bool whole = false;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("attr", &FileData::attr), rec::field("whole", &FileData::whole));
  }
  bool operator==(const FileData&) const = default;
};
// Returns paths without fingerprints, unlike the pairs of the request. Here too an empty `paths`
// is left out while an empty `dirs` is written.
struct Changed {
  std::vector<std::string> dirs;
  std::vector<std::string> paths;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("dirs", &Changed::dirs),
                       rec::field("paths", &Changed::paths).def().omit_empty());
  }
  bool operator==(const Changed&) const = default;
};

}  // namespace resp

// Follows the same rule as FsReq: types and names correspond by index, so FileData and "file_data"
// are both at 8. "r" is taken by the tag and cannot be the name of a reply's field.
struct FsResp
    : std::variant<resp::Err, resp::Ok, resp::AttrReply, resp::Data, resp::Written, resp::Entries,
                   resp::Statfs, resp::Hello, resp::FileData, resp::Changed> {
  using variant::variant;
  static constexpr std::string_view record_name = "FsResp";
  static constexpr std::string_view tag = "r";
  static constexpr std::array<std::string_view, 10> variant_names{
      "err", "ok", "attr", "data", "written", "entries", "statfs", "hello", "file_data", "changed"};
};

// ---- reading and writing ----------------------------------------------------------------------

// Compact JSON of a request or a reply.
std::string write_request(const FsReq& request);
std::string write_reply(const FsResp& reply);
// A request from an already parsed generic JSON value (a repeated key kept its last value).
Result<FsReq> request_from_value(const nlohmann::json& value);
// Both steps at once: the text as one generic JSON value, then the request.
Result<FsReq> read_request(std::string_view text);
// A reply: one object, a repeated key fails.
Result<FsResp> read_reply(std::string_view text);
// The "entries" payload: "[", the entries separated by ",", "]".
std::string write_listing(const std::vector<DirEntry>& entries);
// Fails as a whole if one entry cannot be read; there is no partial list.
Result<std::vector<DirEntry>> read_listing(std::string_view payload);
// One entry of a listing: {"name":…,"attr":{…}}.
std::string write_entry(const DirEntry& entry);
// The one-line description of a reply: "Err { errno: 2 }", "Entries { more: false }".
std::string describe_reply(const FsResp& reply);
// The request's debug notation, for the log.
std::string describe_request(const FsReq& request);

// Turns an error number, such as one from check_fs_path or check_name, into a complete reply.
inline FsResp err_reply(std::int32_t errno_value) { return FsResp{resp::Err{errno_value}}; }

}  // namespace vq::fs

// Placed last because the types must be complete here. A record type added to this list also needs
// its instantiation in records.cpp, or linking fails.
VQ_RECORD_EXTERN(vq::fs::FsReq);
VQ_RECORD_EXTERN(vq::fs::FsResp);
VQ_RECORD_EXTERN(std::vector<vq::fs::DirEntry>);
VQ_RECORD_EXTERN(vq::fs::DirEntry);
