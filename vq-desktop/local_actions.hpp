// Actions on the local side of a shared desktop: blocking this machine's keyboard and mouse
// while remote input still works (linux/xinput2_block.cpp), the privacy curtain
// (linux/dpms_curtain.cpp), and locking the workstation (linux/loginctl_actions.cpp); with the
// helper that runs the system programs they use.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vq-net/error.hpp"

namespace vq::desktop {

// A running action on its own thread; dropping the guard stops the thread and waits for it.
class MessageThreadGuard {
 public:
  // `stop_fd` is an eventfd the thread polls; the guard signals and closes it.
  MessageThreadGuard(std::thread thread, int stop_fd);
  MessageThreadGuard(MessageThreadGuard&& other) noexcept;
  MessageThreadGuard& operator=(MessageThreadGuard&& other) noexcept;
  ~MessageThreadGuard();

 private:
  void stop();

  std::thread thread_;
  int stop_fd_ = -1;
};

// Disables the physical keyboards and pointers of the X server through XInput 2 on the thread
// `vq-block-input`; the XTEST devices that injected input uses stay live, and devices plugged in
// meanwhile are disabled too. Any thread; blocks until the devices are disabled. An error means
// nothing was disabled. Dropping the guard enables again exactly the devices it disabled.
Result<MessageThreadGuard> block_local_input();

// Switches the local monitors off through DPMS on the thread `vq-curtain` while capture goes on
// (X11 cannot keep a window out of capture), and off again whenever local input wakes them. Any
// thread; blocks until they are off. Fails with a message naming what is missing when the server
// has no DPMS or no monitor that takes it. Dropping the guard puts back the DPMS state, level and
// timeouts the server had.
Result<MessageThreadGuard> show_privacy_curtain();

// Locks this session with `loginctl lock-session`; in the session agent (following switch on)
// a failed lock falls back to ending the session with `loginctl terminate-session`. The texts
// are the ones viewers know. Blocking: run it on the blocking pool.
Result<std::string> lock_or_disconnect(bool dry_run);

// "起不来 {}：{}" with what could not be started and the text of the cause; the answer has no
// cause of its own.
Error cannot_start_error(std::string_view what, Error cause);

// Runs a program found through PATH with standard input from the null device and waits for it
// (blocking: run it on the blocking pool).
// A program that cannot be started fails with cannot_start_error; one that exits with failure
// with "{} {} 失败（{}）：{}" (program, arguments, exit status, its trimmed standard error).
Result<void> run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace vq::desktop
