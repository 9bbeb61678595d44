// Programs run to their end without a shell: the one place that spawns a program and waits for it.
#pragma once

#include <string>
#include <vector>

#include "vq-net/error.hpp"

namespace vq {

// Where one output stream of the child goes.
enum class ChildOutput { capture, discard };

struct CommandOptions {
  ChildOutput out = ChildOutput::capture;
  ChildOutput err = ChildOutput::capture;
};

struct CommandOutput {
  int status = -1;  // the exit code; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it; 0 when it exited
  std::string out;  // empty when discarded
  std::string err;
};

// args[0] is looked up in PATH; standard input is /dev/null. Blocks the calling thread until
// the child exits; only that child is reaped, by its pid. Fails only when it cannot start, with
// the system's text for the cause.
Result<CommandOutput> run_command(const std::vector<std::string>& args,
                                  CommandOptions options = {});

// A program started as run_command starts it, left running: its pid and the read ends of its
// two captured outputs (close-on-exec). The caller owns the descriptors and reaps the child.
struct StartedCommand {
  int pid = -1;
  int out = -1;
  int err = -1;
};
Result<StartedCommand> start_command(const std::vector<std::string>& args);
// The same with the child's whole environment given, "NAME=value" each.
Result<StartedCommand> start_command_env(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env);

}  // namespace vq
