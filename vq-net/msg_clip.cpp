// Clipboard content records, PNG coding of clipboard images, size texts and version stamps.
#include "vq-net/msg_clip.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

#include <nettle/sha2.h>
#include <png.h>

#include "vq-net/record_impl.hpp"

VQ_RECORD_INSTANTIATE(vq::msg::Ver);
VQ_RECORD_INSTANTIATE(vq::msg::ClipMsg);

namespace vq::msg {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::string dims(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "×" + std::to_string(height);
}

// Frees the simplified-API state on every path; freeing twice is harmless.
struct PngImageGuard {
  png_image* image;
  ~PngImageGuard() { png_image_free(image); }
};

std::string png_message(const png_image& image) {
  std::string text(image.message);
  return text.empty() ? "unknown libpng error" : text;
}

Error undecodable(std::string why) { return Error::msg(std::move(why)).context("图片解不开"); }

Error size_mismatch(std::uint64_t width, std::uint64_t height, std::uint64_t decoded) {
  return Error::msg("图片尺寸对不上：说是 " + dims(width, height) + "，解出来 " +
                    std::to_string(decoded) + " 字节");
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// highest seen + 1, held at the maximum instead of wrapping to 0.
std::uint64_t next_version(const ClipVersionState& state) {
  return state.highest_seen == u64_max ? u64_max : state.highest_seen + 1;
}

}  // namespace

std::string fmt_bytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  char buf[48];
  if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  }
  return buf;
}

bool clip_image_too_large(std::uint64_t width, std::uint64_t height, std::uint64_t len) {
  if (len > clip_max_image_bytes) return true;
  std::uint64_t pixels = 0;
  if (__builtin_mul_overflow(width, height, &pixels)) return true;
  return pixels > clip_max_image_pixels;
}

Error clip_image_too_large_error(std::uint64_t width, std::uint64_t height, std::uint64_t len) {
  return Error::msg("图片太大：" + dims(width, height) + "，" + fmt_bytes(len) + "（最多 " +
                    std::to_string(clip_max_image_pixels) + " 像素、" +
                    fmt_bytes(clip_max_image_bytes) + "）");
}

Error clip_image_cut_error(std::uint64_t width, std::uint64_t height, std::uint64_t received,
                           std::uint64_t len, const Error& stream_error) {
  return Error::io(stream_error.kind(), "图片 " + dims(width, height) + " 只收到 " +
                                            fmt_bytes(received) + " / " + fmt_bytes(len) +
                                            " 就断了（" + stream_error.text() + "）");
}

Result<std::vector<std::uint8_t>> encode_png_rgba(std::uint64_t width, std::uint64_t height,
                                                  std::span<const std::uint8_t> rgba) {
  // PNG dimensions are 31-bit; the row stride handed to libpng is a signed 32-bit number.
  constexpr std::uint64_t max_side = std::numeric_limits<png_int_32>::max() / 4;
  if (width == 0 || height == 0 || width > max_side || height > max_side) {
    return Error::io(IoKind::invalid_input, "尺寸 " + dims(width, height) + " 写不成 PNG")
        .context("编码图片");
  }
  if (rgba.size() != width * height * 4) {
    return Error::io(IoKind::invalid_input,
                     "像素 " + std::to_string(rgba.size()) + " 字节，对不上 " + dims(width, height))
        .context("编码图片");
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  PngImageGuard guard{&image};

  std::vector<std::uint8_t> out(PNG_IMAGE_PNG_SIZE_MAX(image));
  png_alloc_size_t size = out.size();
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return Error::msg(png_message(image)).context("编码图片");
  }
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

Result<std::vector<std::uint8_t>> decode_clip_png(std::span<const std::uint8_t> png,
                                                  std::uint64_t width, std::uint64_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  PngImageGuard guard{&image};
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return undecodable(png_message(image));
  }
  image.format = PNG_FORMAT_RGBA;
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  // A picture of another size than the announced one is refused before allocating for it.
  // (libpng caps each side at 1,000,000, so the byte count fits; the caller checked the limits,
  // so width * height cannot overflow.)
  if (pixels > clip_max_image_pixels || pixels != width * height) {
    return size_mismatch(width, height, pixels * 4);
  }

  std::vector<std::uint8_t> rgba(pixels * 4);
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    return undecodable(png_message(image));
  }
  // The caller checked the limits, so width * height * 4 cannot overflow.
  if (rgba.size() != width * height * 4) return size_mismatch(width, height, rgba.size());
  return rgba;
}

ClipDigest clip_content_hash(const ClipText& text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  const std::uint8_t kind = 't';
  sha256_update(&ctx, 1, &kind);
  sha256_update(&ctx, text.text.size(), reinterpret_cast<const std::uint8_t*>(text.text.data()));
  ClipDigest out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

ClipDigest clip_content_hash(const ClipImage& image) {
  std::uint8_t head[17];
  head[0] = 'i';
  put_be64(head + 1, image.width);
  put_be64(head + 9, image.height);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, sizeof head, head);
  sha256_update(&ctx, image.rgba.size(), image.rgba.data());
  ClipDigest out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

std::optional<ClipDigest> clip_content_hash(const ClipContent& content) {
  if (const auto* text = std::get_if<ClipText>(&content)) return clip_content_hash(*text);
  if (const auto* image = std::get_if<ClipImage>(&content)) return clip_content_hash(*image);
  return std::nullopt;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ClipVersionState make_clip_version_state() {
  ClipVersionState state;
  std::uint8_t bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return state;  // no random source: the origin stays 0 and order rests on versions
    }
    got += static_cast<std::size_t>(n);
  }
  for (std::uint8_t b : bytes) state.own_origin = (state.own_origin << 8) | b;
  return state;
}

Ver clip_version_stamp(ClipVersionState& state, const ClipDigest& digest, std::uint64_t floor) {
  if (state.known && state.hash == digest) return Ver{state.version, state.origin};
  const std::uint64_t v = std::max(next_version(state), floor);
  state.highest_seen = v;
  clip_version_record(state, digest, Ver{v, state.own_origin});
  return Ver{v, state.own_origin};
}

ClipVerdict clip_version_accept(ClipVersionState& state, const ClipDigest& digest,
                                const std::optional<Ver>& incoming, std::uint64_t floor) {
  const bool same = state.known && state.hash == digest;
  Ver stamp;
  if (incoming) {
    stamp = *incoming;
    state.highest_seen = std::max(state.highest_seen, stamp.t);
    if (same) {
      if (stamp > Ver{state.version, state.origin}) {
        state.version = stamp.t;
        state.origin = stamp.o;
      }
      return ClipVerdict{ClipVerdictKind::same, stamp};
    }
  } else {
    if (same) return ClipVerdict{ClipVerdictKind::same, Ver{state.version, state.origin}};
    stamp = Ver{std::max(next_version(state), floor), 0};
    state.highest_seen = stamp.t;
  }
  if (!state.known || stamp > Ver{state.version, state.origin}) {
    return ClipVerdict{ClipVerdictKind::accept, stamp};
  }
  return ClipVerdict{ClipVerdictKind::older, stamp};
}

void clip_version_record(ClipVersionState& state, const ClipDigest& digest, const Ver& stamp) {
  state.known = true;
  state.hash = digest;
  state.version = stamp.t;
  state.origin = stamp.o;
}

}  // namespace vq::msg
