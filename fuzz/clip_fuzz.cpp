// Fuzzes the clipboard transfer as a peer's stream brings it: the record, the image data within
// the limits (an image beyond them is drained and refused), and the PNG decoded and held against
// the announced size; also decode_clip_png on its own with any announced size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_input.hpp"
#include "vq-net/msg_clip.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace asio = boost::asio;
using namespace vq::msg;
using vq::fuzz::check;

namespace {

asio::awaitable<void> read_one(vq::test::MemoryStream& stream) {
  std::uint64_t done = 0;
  auto progress = [&done](const ClipProgress& p) {
    check(p.done >= done && p.done <= p.total);
    done = p.done;
  };
  auto ex = co_await asio::this_coro::executor;
  auto got = co_await read_clip(stream, ex, progress);
  if (!got) {
    check(!got.error().text().empty());
    co_return;
  }
  if (!*got) co_return;
  if (const auto* image = std::get_if<ClipImage>(&(*got)->content)) {
    check(!clip_image_too_large(image->width, image->height, 0));
    check(image->rgba.size() == image->width * image->height * 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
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
  check(vq::test::run_task(io, read_one(stream), vq::test::RunUntil::idle));
  return 0;
}
