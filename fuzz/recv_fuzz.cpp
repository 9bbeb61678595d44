// Fuzzes the file receiver's record sequence: the input is what a peer sends on a download stream
// (records and the data of files, after a mode byte), received into a scratch folder that holds
// the user's file, a link the user keeps there to a folder outside it and a link inside a folder
// to the same place, replacing as `vqs cp` does or keeping existing files as the application
// does. Whatever the records say, nothing outside the new top item changes: no file the user had
// is replaced, nothing appears behind a link.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "fuzz/scratch_dir.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/files/files_recv.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every entry below `root` as it is, links not followed: kind, bits and what it holds.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) {
      what += fs::read_symlink(p, ec).native();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      what.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out.emplace(p.lexically_relative(root).native(), std::move(what));
  }
  return out;
}

// The scratch folder as each input finds it.
void lay_out(const fs::path& root) {
  fs::create_directories(root / "dl" / "Documents");
  fs::create_directories(root / "outside");
  std::ofstream(root / "dl" / "Documents" / "notes.txt") << "mine";
  std::ofstream(root / "outside" / "o.txt") << "outside";
  fs::create_symlink("../outside", root / "dl" / "projects");
  fs::create_symlink("../../outside", root / "dl" / "Documents" / "escape");
}

asio::awaitable<void> play(tolva::CtlStream& stream, std::span<const std::uint8_t> bytes) {
  (void)co_await vq::msg::write_all(stream, bytes);
  stream.shutdown_send();
}

asio::awaitable<void> receive(tolva::CtlStream& stream, fs::path dest,
                              tolva::ReceiveOptions options, asio::any_io_executor blocking) {
  (void)co_await tolva::receive_files(stream, std::move(dest), std::move(blocking), {},
                                      std::move(options));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vq::fuzz::ScratchDir& scratch = vq::fuzz::scratch_dir();
  scratch.clear();
  const fs::path root = scratch.path();
  lay_out(root);
  const std::map<std::string, std::string> before = snapshot(root);

  const bool keep = (data[0] & 1) != 0;
  std::optional<fs::path> top;
  tolva::ReceiveOptions options;
  options.keep_existing = keep;
  options.on_top = [&top](const fs::path& path, std::optional<std::uint64_t>) { top = path; };
  {
    asio::io_context io;
    auto ex = io.get_executor();
    tolva::DuplexPair pair = tolva::make_duplex(ex, ex, std::max<std::size_t>(size, 65536));
    asio::co_spawn(io, play(pair.client, std::span(data + 1, size - 1)), asio::detached);
    check(vq::test::run_task(io, receive(pair.server, root / "dl", std::move(options), ex),
                             vq::test::RunUntil::idle));
  }

  // What may change: the new top item and what it holds, and its hidden temporary or part file
  // beside it. When its files are kept, a name that was there is not new: a top link takes the
  // name it is given and makes nothing, so everything below it must stay too.
  std::string made;
  fs::path beside;
  if (top) {
    made = top->lexically_relative(root).native();
    beside = top->parent_path().lexically_relative(root);
    if (keep && before.contains(made)) made.clear();
  }
  auto may_change = [&](const std::string& rel) {
    if (!made.empty() && (rel == made || rel.starts_with(made + "/"))) return true;
    const fs::path p(rel);
    const std::string name = p.filename().native();
    return top && p.parent_path() == beside && name.starts_with(".") &&
           name.find(".tolva-") != std::string::npos && !before.contains(rel);
  };
  const std::map<std::string, std::string> after = snapshot(root);
  for (const auto& [rel, what] : before) {
    if (may_change(rel)) continue;
    auto it = after.find(rel);
    check(it != after.end() && it->second == what);
  }
  for (const auto& [rel, what] : after) check(before.contains(rel) || may_change(rel));
  return 0;
}
