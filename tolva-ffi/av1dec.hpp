// The viewer's AV1 decoder on libaom: thread choice, one temporal unit in, its last picture out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tolva-ffi/decode.hpp"
#include "vq-net/error.hpp"

struct aom_codec_ctx;

namespace tolva::ffi {

// Decoder threads: `TOLVA_AV1_DEC_THREADS` when it is a decimal 32-bit unsigned number (an
// optional leading "+"), used as it is; otherwise `cpus` capped at 4, or 1 when `cpus` is 0
// (unknown). `env` is the variable's raw value, null when unset.
unsigned av1_dec_threads(const char* env, unsigned cpus);

// Logical processors this thread may run on; 0 when that cannot be told.
unsigned logical_cpus();

// "AV1 画面格式不认（0x902，只认 8 位 I420）" for a picture format other than 8-bit I420.
std::string av1_format_error(unsigned format);

class Av1Decoder {
 public:
  Av1Decoder(Av1Decoder&&) noexcept;
  Av1Decoder& operator=(Av1Decoder&&) noexcept;
  ~Av1Decoder();

  unsigned threads() const { return threads_; }

 private:
  struct CtxDeleter {
    void operator()(aom_codec_ctx* ctx) const;
  };
  Av1Decoder(std::unique_ptr<aom_codec_ctx, CtxDeleter> ctx, unsigned threads);
  friend vq::Result<Av1Decoder> create_av1_decoder();
  friend vq::Result<std::optional<I420Planes>> decode_av1_picture(
      Av1Decoder& decoder, std::span<const std::uint8_t> picture);

  std::unique_ptr<aom_codec_ctx, CtxDeleter> ctx_;
  unsigned threads_ = 1;
};

// Reads `TOLVA_AV1_DEC_THREADS`; the error is libaom's text for the code it returned.
vq::Result<Av1Decoder> create_av1_decoder();

// The whole temporal unit in one call; of the pictures it yields only the last counts, and it
// must be 8-bit I420. Nothing when it yields none. The planes stay valid until the next call.
vq::Result<std::optional<I420Planes>> decode_av1_picture(Av1Decoder& decoder,
                                                         std::span<const std::uint8_t> picture);

}  // namespace tolva::ffi
