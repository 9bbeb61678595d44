// Switches the terminal to raw mode, then fails as the argument says, so that a test can see the
// terminal's modes put back: "throw" (an uncaught exception), "abort", "segv", or "exit" (an
// orderly end that restores the modes itself).
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vqs/shell.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || !vqs::console_raw_mode()) return 2;
  const char* how = argv[1];
  if (std::strcmp(how, "throw") == 0) throw std::runtime_error("console crash test");
  if (std::strcmp(how, "abort") == 0) std::abort();
  if (std::strcmp(how, "segv") == 0) std::raise(SIGSEGV);
  vqs::restore_console();
  return 0;
}
