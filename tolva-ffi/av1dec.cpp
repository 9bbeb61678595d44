// The viewer's AV1 decoder on libaom: its thread count and one temporal unit in, a picture out.
#include "tolva-ffi/av1dec.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <fmt/format.h>

#include "tolva-ffi/ffi_core.hpp"

namespace tolva::ffi {

namespace {

// A decimal number within 32 bits, an optional "+" in front, nothing else.
std::optional<unsigned> parse_u32(std::string_view text) {
  // Just one sign is dropped: "+8" gives 8, while "+" alone ends as empty and "++8" fails on its
  // second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` never exceeds 32 bits before the next multiply and a
    // long run of digits cannot wrap the 64-bit sum. 4294967295 passes, 4294967296 does not.
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<unsigned>(value);
}

// libaom's text for the code, and the decoder's detail on its last error when it has one.
std::string av1_error_text(aom_codec_ctx_t* ctx, aom_codec_err_t err) {
  std::string text = aom_codec_err_to_string(err);
  const char* detail = ctx != nullptr ? aom_codec_error_detail(ctx) : nullptr;
  if (detail != nullptr && *detail != '\0') {
    text += "：";
    text += detail;
  }
  return text;
}

}  // namespace

// A number in `env` bypasses the cap: "16" gives 16 even with 2 processors, and "0" gives 0. With
// "abc", 8 processors give 4 and 2 give 2.
unsigned av1_dec_threads(const char* env, unsigned cpus) {
  if (env != nullptr && valid_utf8(env)) {
    if (auto n = parse_u32(env)) return *n;
  }
  return cpus == 0 ? 1 : std::min(cpus, 4u);
}

unsigned logical_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the affinity call fails or its set is empty; this may itself return 0, which
  // `av1_dec_threads` turns into 1.
  return std::thread::hardware_concurrency();
}

std::string av1_format_error(unsigned format) {
  return fmt::format("AV1 画面格式不认（{:#x}，只认 8 位 I420）", format);
}

void Av1Decoder::CtxDeleter::operator()(aom_codec_ctx* ctx) const {
  // Destroying releases what libaom holds behind the context but not the struct itself, so the
  // delete must follow.
  aom_codec_destroy(ctx);
  delete ctx;
}

Av1Decoder::Av1Decoder(std::unique_ptr<aom_codec_ctx, CtxDeleter> ctx, unsigned threads)
    : ctx_(std::move(ctx)), threads_(threads) {}
Av1Decoder::Av1Decoder(Av1Decoder&&) noexcept = default;
Av1Decoder& Av1Decoder::operator=(Av1Decoder&&) noexcept = default;
Av1Decoder::~Av1Decoder() = default;

vq::Result<Av1Decoder> create_av1_decoder() {
  const unsigned threads = av1_dec_threads(std::getenv("TOLVA_AV1_DEC_THREADS"), logical_cpus());
  aom_codec_dec_cfg_t cfg{};
  cfg.threads = threads;
  // Zero means the size is not known yet; it comes from the stream.
  cfg.w = 0;
  cfg.h = 0;
  cfg.allow_lowbitdepth = 1;
  // Until init succeeds the context has the plain deleter, so a failed init frees just the struct.
  // `CtxDeleter`, which also calls libaom, takes over on success.
  auto ctx = std::make_unique<aom_codec_ctx_t>();
  const aom_codec_err_t err = aom_codec_dec_init(ctx.get(), aom_codec_av1_dx(), &cfg, 0);
  // A failed init has already released what it took.
  if (err != AOM_CODEC_OK) return vq::Error::msg(aom_codec_err_to_string(err));
  return Av1Decoder(std::unique_ptr<aom_codec_ctx, Av1Decoder::CtxDeleter>(ctx.release()), threads);
}

vq::Result<std::optional<I420Planes>> decode_av1_picture(Av1Decoder& decoder,
                                                         std::span<const std::uint8_t> picture) {
  aom_codec_ctx_t* ctx = decoder.ctx_.get();
  const aom_codec_err_t err = aom_codec_decode(ctx, picture.data(), picture.size(), nullptr);
  if (err != AOM_CODEC_OK) return vq::Error::msg("AV1 解不开：" + av1_error_text(ctx, err));
  aom_codec_iter_t iter = nullptr;
  const aom_image_t* last = nullptr;
  while (const aom_image_t* img = aom_codec_get_frame(ctx, &iter)) last = img;
  // Not an error: the data was accepted but gave no picture to show.
  if (last == nullptr) return std::optional<I420Planes>();
  if (last->fmt != AOM_IMG_FMT_I420) return vq::Error::msg(av1_format_error(last->fmt));
  I420Planes out;
  // The planes are borrowed from the decoder's context, not copied, so they must be used before it
  // decodes again or is destroyed.
  out.y = last->planes[AOM_PLANE_Y];
  out.u = last->planes[AOM_PLANE_U];
  out.v = last->planes[AOM_PLANE_V];
  out.y_stride = static_cast<std::size_t>(last->stride[AOM_PLANE_Y]);
  out.u_stride = static_cast<std::size_t>(last->stride[AOM_PLANE_U]);
  out.v_stride = static_cast<std::size_t>(last->stride[AOM_PLANE_V]);
  // The display size, which can be smaller than the allocated one; rows must be stepped by stride,
  // not by width.
  out.width = last->d_w;
  out.height = last->d_h;
  return std::optional<I420Planes>(out);
}

}  // namespace tolva::ffi
