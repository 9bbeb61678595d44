// Fuzzes the clipboard transfer as a peer's stream brings it: messages one after another while
// each dropped image leaves the stream in step (an image beyond the limits is drained), the PNG
// decoded and held against the announced size; also decode_clip_png on its own with any
// announced size, and decode_png_rgba and the line-end conversions on any bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_input.hpp"
#include "vq-net/msg_clip.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace asio = boost::asio;
using namespace vq::msg;
using vq::fuzz::check;

namespace {

// Reads until the stream is lost; a notice lets the next message be read.
asio::awaitable<void> read_all(vq::test::MemoryStream& stream) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::uint64_t done = 0;
    auto progress = [&done](const ClipProgress& p) {
      check(p.done >= done && p.done <= p.total);
      check(p.done == p.total || p.done % clip_piece_bytes == 0);
      done = p.done;
    };
    auto got = co_await read_clip_body(stream, ex, progress);
    if (!got) {
      check(!got.error().text().empty());
      co_return;
    }
    if (const auto* notice = std::get_if<ClipNotice>(&*got)) {
      check(!notice->text.empty());
      continue;
    }
    const ClipReceived& received = std::get<ClipReceived>(*got);
    if (const auto* image = std::get_if<ClipImage>(&received.content)) {
      check(!clip_image_too_large(image->width, image->height, 0));
      check(image->rgba.size() == image->width * image->height * 4);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  if ((mode & 3) == 3) {
    const std::span<const std::uint8_t> bytes = in.rest();
    auto image = decode_png_rgba(bytes);
    if (image) check(image->rgba.size() == image->width * image->height * 4);
    const std::string_view text = vq::fuzz::FuzzInput::text(bytes);
    const std::string crlf = text_to_crlf(text);
    check(text_to_lf(crlf) == text_to_lf(text));
    check(text_to_crlf(crlf) == crlf);
    return 0;
  }
  if (mode & 1) {
    const std::uint64_t width = in.u16();
    const std::uint64_t height = in.u16();
    auto rgba = decode_clip_png(in.rest(), width, height);
    if (rgba) check(rgba->size() == width * height * 4);
    return 0;
  }
  asio::io_context io;
  vq::test::MemoryStream stream(io.get_executor(), in.rest());
  if (mode & 2) stream.set_read_chunks({std::size_t{1} + (mode >> 2)});
  check(vq::test::run_task(io, read_all(stream), vq::test::RunUntil::idle));
  return 0;
}
