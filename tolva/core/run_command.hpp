// A program run to its end without a shell, with what it printed.
#pragma once

#include <string>
#include <vector>

#include "vq-net/error.hpp"

namespace tolva {

struct CommandOutput {
  int status = -1;  // the exit code; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// args[0] is looked up in PATH; standard input is /dev/null. Fails only when it cannot start.
vq::Result<CommandOutput> run_command(const std::vector<std::string>& args);

}  // namespace tolva
