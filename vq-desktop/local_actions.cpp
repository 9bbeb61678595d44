// The portable part of the local desktop actions: the guard of an action's thread and the
// runner of the system programs the actions use.
#include "vq-desktop/local_actions.hpp"

#include <unistd.h>

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "vq-net/run_command.hpp"
#include "vq-net/text.hpp"

namespace vq::desktop {
namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  // For a string of only whitespace the search gives npos and everything is erased; the next line
  // then computes npos + 1 = 0 and erases from the start of an empty string, which is valid.
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

std::string exit_text(const vq::CommandOutput& r) {
  // A negative status means there is no exit code, and the signal number is reported instead.
  if (r.status >= 0) return fmt::format("退出码 {}", r.status);
  return fmt::format("信号 {}", r.signal);
}

}  // namespace

MessageThreadGuard::MessageThreadGuard(std::thread thread, int stop_fd)
    : thread_(std::move(thread)), stop_fd_(stop_fd) {}

// The moved-from guard is left with -1 and no thread, so its destructor neither signals nor closes
// the descriptor.
MessageThreadGuard::MessageThreadGuard(MessageThreadGuard&& other) noexcept
    : thread_(std::move(other.thread_)), stop_fd_(std::exchange(other.stop_fd_, -1)) {}

MessageThreadGuard& MessageThreadGuard::operator=(MessageThreadGuard&& other) noexcept {
  if (this != &other) {
    // The current action must end first, because assigning to a std::thread that is still joinable
    // terminates the process.
    stop();
    thread_ = std::move(other.thread_);
    stop_fd_ = std::exchange(other.stop_fd_, -1);
  }
  return *this;
}

MessageThreadGuard::~MessageThreadGuard() { stop(); }

// Signal, join, close, in this order: the thread polls the descriptor until it ends, so closing it
// earlier could leave it polling a number that has been reused.
void MessageThreadGuard::stop() {
  if (stop_fd_ >= 0) {
    // An eventfd takes writes of an 8-byte integer.
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
}

Error cannot_start_error(std::string_view what, Error cause) {
  // One message, no chain: the cause is spent once its text is in.
  const std::string text = cause.text();
  cause = Error();
  return Error::msg(fmt::format("起不来 {}：{}", what, text));
}

Result<void> run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Standard output is dropped; standard error is kept for the failure message.
  auto r = vq::run_command(argv, {vq::ChildOutput::discard, vq::ChildOutput::capture});
  if (!r) return cannot_start_error(program, r.error());
  if (r->status == 0) return {};
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return Error::msg(fmt::format("{} {} 失败（{}）：{}", program, joined, exit_text(*r),
                                trim(vq::lossy_utf8(r->err))));
}

}  // namespace vq::desktop
