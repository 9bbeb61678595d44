// tolva-wire: reads and rewrites protocol records and converts between bodies and message frames,
// for tests and for anyone debugging the protocol.
//
//   tolva-wire read <Type>     one JSON body on stdin -> its canonical form on stdout
//   tolva-wire frame [BODY...] each argument (or all of stdin) -> one message frame on stdout
//   tolva-wire unframe         message frames on stdin -> each body on its own line on stdout
//   tolva-wire config <dir>    the daemon's start-up pair on a data directory -> the loaded
//                              configuration as canonical JSON on stdout
//
// Every failure exits 1 with the reader's exact text on stderr; log lines go to stderr too.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "tolva/core/agent_req.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/ipc.hpp"
#include "tolva/core/persisted.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_clip.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/msg_gui.hpp"
#include "vq-net/msg_input.hpp"
#include "vq-net/msg_lan.hpp"
#include "vq-net/msg_link.hpp"
#include "vq-net/msg_rendezvous.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/record_json.hpp"

namespace {

using Rewrite = std::function<vq::Result<std::string>(std::string_view)>;

template <class T>
std::pair<std::string_view, Rewrite> entry(std::string_view name) {
  return {name, [](std::string_view body) -> vq::Result<std::string> {
            vq::Result<T> r = vq::rec::from_json<T>(body);
            if (!r) return r.error();
            return vq::rec::to_json(*r);
          }};
}

const std::vector<std::pair<std::string_view, Rewrite>>& types() {
  using namespace vq::msg;
  static const std::vector<std::pair<std::string_view, Rewrite>> table{
      entry<Req>("Req"),
      entry<LinkHello>("LinkHello"),
      entry<GuiOp>("GuiOp"),
      entry<Resp>("Resp"),
      entry<Reply>("Reply"),
      entry<Challenge>("Challenge"),
      entry<Proof>("Proof"),
      entry<Up>("Up"),
      entry<Down>("Down"),
      entry<PeerInfo>("PeerInfo"),
      entry<RelayGrant>("RelayGrant"),
      entry<Beacon>("Beacon"),
      entry<Hello>("Hello"),
      entry<InputEvent>("InputEvent"),
      entry<FileMsg>("FileMsg"),
      entry<ListMsg>("ListMsg"),
      entry<ListEntry>("ListEntry"),
      entry<ClipMsg>("ClipMsg"),
      entry<Ver>("Ver"),
      entry<Ctl>("Ctl"),
      entry<Status>("Status"),
      entry<VideoTrackHeader>("VideoTrackHeader"),
      entry<nlohmann::json>("Value"),
      entry<tolva::IpcReq>("IpcReq"),
      entry<tolva::AgentReq>("AgentReq"),
      entry<tolva::Config>("Config"),
      entry<tolva::PwHash>("PwHash"),
      entry<tolva::ConnLogEntry>("ConnLogEntry"),
      entry<tolva::HistoryEntry>("HistoryEntry"),
      entry<tolva::Known>("Known"),
      entry<tolva::DirectPeer>("DirectPeer"),
      entry<tolva::MacEntry>("MacEntry"),
  };
  return table;
}

int fail(const std::string& text) {
  std::cerr << text << '\n';
  return 1;
}

std::string read_all_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

bool write_stdout(const void* data, std::size_t n) { return std::fwrite(data, 1, n, stdout) == n; }

// Standard input as a blocking stream; keeps every byte it hands out so a frame's body can be
// printed exactly as it arrived.
class StdinStream {
 public:
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    ec = {};
    ssize_t n = ::read(STDIN_FILENO, b.data(), b.size());
    if (n < 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (n == 0 && b.size() > 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const auto* p = static_cast<const char*>(b.data());
    seen_.append(p, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }

  std::string take() { return std::exchange(seen_, {}); }

 private:
  std::string seen_;
};

int cmd_read(std::string_view type) {
  for (const auto& [name, rewrite] : types()) {
    if (name != type) continue;
    std::string body = read_all_stdin();
    vq::Result<std::string> out = rewrite(body);
    if (!out) return fail(out.error().text());
    std::cout << *out << '\n';
    return std::cout.good() ? 0 : fail("写不了标准输出");
  }
  std::string known;
  for (const auto& [name, rewrite] : types()) {
    known += known.empty() ? "" : ", ";
    known += name;
  }
  return fail("不认识的类型 " + std::string(type) + "（认识：" + known + "）");
}

int cmd_frame(std::span<char*> bodies) {
  std::vector<std::string> texts;
  if (bodies.empty()) {
    texts.push_back(read_all_stdin());
  } else {
    for (char* b : bodies) texts.emplace_back(b);
  }
  for (const std::string& body : texts) {
    vq::Result<std::vector<std::uint8_t>> frame = vq::msg::message_frame(body);
    if (!frame) return fail(frame.error().text());
    if (!write_stdout(frame->data(), frame->size())) return fail("写不了标准输出");
  }
  return std::fflush(stdout) == 0 ? 0 : fail("写不了标准输出");
}

int cmd_unframe() {
  StdinStream in;
  for (;;) {
    auto r = vq::msg::read_msg_sync<nlohmann::json>(in);
    if (!r) return fail(r.error().text());
    if (!*r) return std::fflush(stdout) == 0 ? 0 : fail("写不了标准输出");
    std::string frame = in.take();
    std::string_view body = std::string_view(frame).substr(4);
    if (!write_stdout(body.data(), body.size()) || !write_stdout("\n", 1)) {
      return fail("写不了标准输出");
    }
  }
}

int cmd_config(const char* dir) {
  if (auto made = tolva::create_default_config(dir); !made) return fail(made.error().text());
  vq::Result<tolva::Config> config = tolva::load_config(dir);
  if (!config) return fail(config.error().text());
  vq::Result<std::string> out = vq::rec::to_json(*config);
  if (!out) return fail(out.error().text());
  std::cout << *out << '\n';
  return std::cout.good() ? 0 : fail("写不了标准输出");
}

int usage() {
  return fail(
      "用法：tolva-wire read <类型> | tolva-wire frame [内容...] | tolva-wire unframe | "
      "tolva-wire config <目录>");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Standard output carries only the result.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("tolva-wire"));
    std::span<char*> args(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    if (args.empty()) return usage();
    std::string_view cmd = args[0];
    if (cmd == "read" && args.size() == 2) return cmd_read(args[1]);
    if (cmd == "frame") return cmd_frame(args.subspan(1));
    if (cmd == "unframe" && args.size() == 1) return cmd_unframe();
    if (cmd == "config" && args.size() == 2) return cmd_config(args[1]);
    return usage();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
