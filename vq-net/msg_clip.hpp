// Clipboard content records, the image data that follows an image record, and the version
// stamps by which two sides decide whose clipboard content is newer.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vq-net/error.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

// A version stamp: newer means a greater `t`, or an equal `t` and a greater `o`.
struct Ver {
  std::uint64_t t = 0;  // milliseconds since 1970-01-01 UTC, strictly increasing per process
  std::uint64_t o = 0;  // origin: drawn once per process, breaks ties of `t`

  static constexpr std::string_view record_name = "Ver";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("t", &Ver::t), rec::field("o", &Ver::o));
  }
  bool operator==(const Ver&) const = default;
  auto operator<=>(const Ver&) const = default;
};

namespace clip_msg {

struct Text {
  std::string text;
  std::optional<Ver> v;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("text", &Text::text), rec::field("v", &Text::v).omit_none());
  }
  bool operator==(const Text&) const = default;
};

// Exactly `len` bytes of PNG follow the record's frame on the stream.
struct Image {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t len = 0;
  std::optional<Ver> v;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("width", &Image::width), rec::field("height", &Image::height),
                       rec::field("len", &Image::len), rec::field("v", &Image::v).omit_none());
  }
  bool operator==(const Image&) const = default;
};

struct Empty {
  std::optional<Ver> v;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("v", &Empty::v).omit_none());
  }
  bool operator==(const Empty&) const = default;
};

}  // namespace clip_msg

struct ClipMsg : std::variant<clip_msg::Text, clip_msg::Image, clip_msg::Empty> {
  using variant::variant;
  static constexpr std::string_view record_name = "ClipMsg";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 3> variant_names{"text", "image", "empty"};
  bool operator==(const ClipMsg&) const = default;
};

// ---- clipboard contents -------------------------------------------------------------------

struct ClipEmpty {
  bool operator==(const ClipEmpty&) const = default;
};

struct ClipText {
  std::string text;  // UTF-8
  bool operator==(const ClipText&) const = default;
};

struct ClipImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows top to bottom, width * height * 4 bytes
  bool operator==(const ClipImage&) const = default;
};

using ClipContent = std::variant<ClipEmpty, ClipText, ClipImage>;

// A content as it came off a stream, with its stamp when the sender gave one.
struct ClipReceived {
  ClipContent content;
  std::optional<Ver> v;
  bool operator==(const ClipReceived&) const = default;
};

// Image bytes moved so far out of `total` (the record's `len`).
struct ClipProgress {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ClipProgress&) const = default;
};

// Called on the stream's executor; an empty function reports nothing.
using ClipProgressFn = std::function<void(const ClipProgress&)>;

inline constexpr std::uint64_t clip_max_image_bytes = 268435456;  // 256 MiB of PNG
inline constexpr std::uint64_t clip_max_image_pixels = 67108864;  // 8192 x 8192
inline constexpr std::size_t clip_piece_bytes = 65536;

// A byte count as the clipboard texts show it: "512 B", "64 KB", "256.0 MB".
std::string fmt_bytes(std::uint64_t n);

// Above either limit, or width * height beyond 64 bits.
bool clip_image_too_large(std::uint64_t width, std::uint64_t height, std::uint64_t len);
Error clip_image_too_large_error(std::uint64_t width, std::uint64_t height, std::uint64_t len);
// The image data stopped after `received` of `len` bytes.
Error clip_image_cut_error(std::uint64_t width, std::uint64_t height, std::uint64_t received,
                           std::uint64_t len, const Error& stream_error);

// 8-bit RGBA (colour type 6) PNG of the picture. Blocking: run it on a blocking pool.
Result<std::vector<std::uint8_t>> encode_png_rgba(std::uint64_t width, std::uint64_t height,
                                                  std::span<const std::uint8_t> rgba);
// Decodes the data of an image record to RGBA and checks it against the record's size.
// Blocking: run it on a blocking pool.
Result<std::vector<std::uint8_t>> decode_clip_png(std::span<const std::uint8_t> png,
                                                  std::uint64_t width, std::uint64_t height);

// Reads one record and, for an image, its data. nullopt: the stream ended cleanly before a
// record. Encoding and decoding run on `blocking` (e.g. an asio::thread_pool's executor).
// An image that is too large is read off the stream and dropped before the receipt fails, so
// the stream stays in step with its frames.
template <class Stream>
boost::asio::awaitable<Result<std::optional<ClipReceived>>> read_clip(
    Stream& stream, boost::asio::any_io_executor blocking, ClipProgressFn progress = {});

// The data that follows an image record that was already read.
template <class Stream>
boost::asio::awaitable<Result<ClipImage>> read_clip_image(Stream& stream,
                                                          const clip_msg::Image& record,
                                                          boost::asio::any_io_executor blocking,
                                                          ClipProgressFn progress = {});

// Writes one record with the stamp `v` and, for an image, its PNG data in pieces. `content`
// must stay alive until the write completes.
template <class Stream>
boost::asio::awaitable<Result<void>> write_clip_body(Stream& stream, std::optional<Ver> v,
                                                     const ClipContent& content,
                                                     boost::asio::any_io_executor blocking,
                                                     ClipProgressFn progress = {});

// The same without a stamp.
template <class Stream>
boost::asio::awaitable<Result<void>> write_clip(Stream& stream, const ClipContent& content,
                                                boost::asio::any_io_executor blocking,
                                                ClipProgressFn progress = {}) {
  return write_clip_body(stream, std::nullopt, content, std::move(blocking), std::move(progress));
}

// ---- version stamps -----------------------------------------------------------------------

// SHA-256 identity of a content.
using ClipDigest = std::array<std::uint8_t, 32>;

// Over "t" and the text, or over "i", width and height (64-bit big-endian) and the pixels.
ClipDigest clip_content_hash(const ClipText& text);
ClipDigest clip_content_hash(const ClipImage& image);
// An empty clipboard has no digest.
std::optional<ClipDigest> clip_content_hash(const ClipContent& content);

// Wall clock in milliseconds since 1970-01-01 UTC; 0 before it.
std::uint64_t now_ms();

// One per process; not synchronised: the owner keeps it behind its own lock and holds that only
// for one call at a time.
struct ClipVersionState {
  bool known = false;  // a current content is recorded
  ClipDigest hash{};
  std::uint64_t version = 0;  // stamp of the current content
  std::uint64_t origin = 0;
  std::uint64_t highest_seen = 0;  // highest version made or received
  std::uint64_t own_origin = 0;
};

// A fresh state whose origin is 8 bytes of the system's random source (0 if that fails).
ClipVersionState make_clip_version_state();

// The stamp of a local content about to be announced: an unchanged content keeps its stamp;
// another gets a version above everything seen and at least `floor` (usually now_ms()), which
// becomes current.
Ver clip_version_stamp(ClipVersionState& state, const ClipDigest& digest, std::uint64_t floor);

enum class ClipVerdictKind : std::uint8_t {
  accept,  // newer than the current content: put it on the clipboard
  same,    // the current content already
  older,   // not applied
};

struct ClipVerdict {
  ClipVerdictKind kind = ClipVerdictKind::accept;
  Ver stamp;  // accept: the stamp to record once the content is on the clipboard
  bool operator==(const ClipVerdict&) const = default;
};

// Judges a received content. A content without a stamp is stamped on arrival with origin 0.
// An accepted content is not recorded here: the caller records it once it is applied.
ClipVerdict clip_version_accept(ClipVersionState& state, const ClipDigest& digest,
                                const std::optional<Ver>& incoming, std::uint64_t floor);

// Makes an applied content current.
void clip_version_record(ClipVersionState& state, const ClipDigest& digest, const Ver& stamp);

// ---- template definitions -----------------------------------------------------------------

namespace clip_detail {

// Runs f() on `pool` and resumes the caller on its own executor with the result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

inline void report(const ClipProgressFn& progress, const ClipProgress& p) {
  if (progress) progress(p);
}

}  // namespace clip_detail

template <class Stream>
boost::asio::awaitable<Result<ClipImage>> read_clip_image(Stream& stream,
                                                          const clip_msg::Image& record,
                                                          boost::asio::any_io_executor blocking,
                                                          ClipProgressFn progress) {
  const std::uint64_t w = record.width;
  const std::uint64_t h = record.height;
  const std::uint64_t len = record.len;
  if (clip_image_too_large(w, h, len)) {
    // Drain through one small buffer: nothing sized by the peer is allocated. Whatever stops
    // the drain, the answer is that the picture was too large.
    std::vector<std::uint8_t> sink(clip_piece_bytes);
    for (std::uint64_t left = len; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()));
      if (co_await detail::read_full(stream, sink.data(), n)) break;
      left -= n;
    }
    co_return clip_image_too_large_error(w, h, len);
  }

  // The length is only the peer's word: the buffer grows with the pieces that really come.
  std::vector<std::uint8_t> png;
  ClipProgress at{w, h, 0, len};
  clip_detail::report(progress, at);
  while (at.done < len) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - at.done, clip_piece_bytes));
    png.resize(static_cast<std::size_t>(at.done) + n);
    std::size_t got = 0;
    boost::system::error_code ec =
        co_await detail::read_full(stream, png.data() + at.done, n, &got);
    if (ec) co_return clip_image_cut_error(w, h, at.done + got, len, io_error(ec));
    at.done += n;
    clip_detail::report(progress, at);
  }

  auto decode = [&png, w, h] { return decode_clip_png(png, w, h); };
  Result<std::vector<std::uint8_t>> rgba =
      co_await clip_detail::on_pool(std::move(blocking), std::move(decode));
  if (!rgba) co_return rgba.error();
  co_return ClipImage{w, h, std::move(*rgba)};
}

template <class Stream>
boost::asio::awaitable<Result<std::optional<ClipReceived>>> read_clip(
    Stream& stream, boost::asio::any_io_executor blocking, ClipProgressFn progress) {
  using Out = Result<std::optional<ClipReceived>>;
  Result<std::optional<ClipMsg>> msg = co_await read_msg<ClipMsg>(stream);
  if (!msg) co_return Out(boost::system::in_place_error, msg.error());
  if (!*msg) co_return std::optional<ClipReceived>();
  ClipMsg& m = **msg;
  if (auto* text = std::get_if<clip_msg::Text>(&m)) {
    co_return std::optional<ClipReceived>(ClipReceived{ClipText{std::move(text->text)}, text->v});
  }
  if (auto* empty = std::get_if<clip_msg::Empty>(&m)) {
    co_return std::optional<ClipReceived>(ClipReceived{ClipEmpty{}, empty->v});
  }
  const auto& record = std::get<clip_msg::Image>(m);
  Result<ClipImage> image =
      co_await read_clip_image(stream, record, std::move(blocking), std::move(progress));
  if (!image) co_return Out(boost::system::in_place_error, image.error());
  co_return std::optional<ClipReceived>(ClipReceived{std::move(*image), record.v});
}

template <class Stream>
boost::asio::awaitable<Result<void>> write_clip_body(Stream& stream, std::optional<Ver> v,
                                                     const ClipContent& content,
                                                     boost::asio::any_io_executor blocking,
                                                     ClipProgressFn progress) {
  // Records are named locals: GCC 12 destroys class temporaries of a co_await expression twice.
  if (const auto* text = std::get_if<ClipText>(&content)) {
    const ClipMsg record = clip_msg::Text{text->text, v};
    co_return co_await write_msg(stream, record);
  }
  if (std::holds_alternative<ClipEmpty>(content)) {
    const ClipMsg record = clip_msg::Empty{v};
    co_return co_await write_msg(stream, record);
  }
  const auto& image = std::get<ClipImage>(content);
  auto encode = [&image] { return encode_png_rgba(image.width, image.height, image.rgba); };
  Result<std::vector<std::uint8_t>> png =
      co_await clip_detail::on_pool(std::move(blocking), std::move(encode));
  if (!png) co_return png.error();
  const std::uint64_t len = png->size();
  const ClipMsg record = clip_msg::Image{image.width, image.height, len, v};
  Result<void> head = co_await write_msg(stream, record);
  if (!head) co_return head;
  ClipProgress at{image.width, image.height, 0, len};
  clip_detail::report(progress, at);
  while (at.done < len) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - at.done, clip_piece_bytes));
    Result<void> put =
        co_await detail::write_all(stream, std::span<const std::uint8_t>(png->data() + at.done, n));
    if (!put) co_return put;
    at.done += n;
    clip_detail::report(progress, at);
  }
  co_return Result<void>{};
}

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::Ver);
VQ_RECORD_EXTERN(vq::msg::ClipMsg);
