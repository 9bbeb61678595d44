// vqs: the command-line client of the local tolva daemon. One command per run on one
// single-threaded runtime; a peer still waiting for its user's click is asked again every 2 s.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "vqs/commands.hpp"

namespace {

namespace asio = boost::asio;

// The shared code's notes may name a peer's files: their message is escaped as every other line
// of outside text; the rest of the line is spdlog's own.
class EscapingFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string text =
        vqs::escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg escaped = msg;
    escaped.payload = spdlog::string_view_t(text.data(), text.size());
    inner_.format(escaped, dest);
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EscapingFormatter>();
  }

 private:
  spdlog::pattern_formatter inner_;
};

asio::awaitable<int> main_task() {
  int retries = 0;
  while (true) {
    vqs::CmdResult result = co_await vqs::dispatch_command();
    if (result) co_return *result;
    // The reason may be a peer's own words.
    std::string message = vqs::escape_controls(vqs::error_chain(result.error()));
    if (vqs::approval_wait_applies(message, vqs::peer_password_from_env(), retries)) {
      if (retries == 0) std::cerr << vqs::approval_wait_note(message) << "\n";
      ++retries;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    std::cout.flush();
    std::cerr << "vqs：" << message << "\n";
    for (const std::string& hint : vqs::error_hints(message)) std::cerr << hint << "\n";
    co_return 255;
  }
}

std::string program_path() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

}  // namespace

int main(int argc, char** argv) {
  vqs::set_program_args(std::vector<std::string>(argv + 1, argv + argc), program_path());
  // Notes of the shared library code (such as a resumed download) are progress, not results.
  std::shared_ptr<spdlog::logger> log = spdlog::stderr_logger_mt("vqs");
  log->set_formatter(std::make_unique<EscapingFormatter>());
  spdlog::set_default_logger(std::move(log));
  int status = 255;
  try {
    asio::io_context io(1);
    // Work a command left behind (an abandoned exchange) ends with the process.
    asio::co_spawn(io, main_task(), [&status, &io](std::exception_ptr e, int code) {
      io.stop();
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::cerr << "vqs：" << vqs::escape_controls(ex.what()) << "\n";
        }
        status = 255;
        return;
      }
      status = code;
    });
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << "\n";
    return 255;
  }
  std::cout.flush();
  std::cerr.flush();
  // Reader threads may still block on the terminal: leave without joining them.
  std::_Exit(status);
}
