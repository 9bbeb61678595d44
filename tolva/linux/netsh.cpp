// Runs netsh; blocks the calling thread until the child exits.
#include "tolva/linux/netsh.hpp"

#include "vq-net/run_command.hpp"

namespace tolva {

bool run_netsh(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"netsh"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = vq::run_command(argv, {vq::ChildOutput::discard, vq::ChildOutput::discard});
  return r && r->status == 0;
}

}  // namespace tolva
