// Fuzzes the service's /proc scan for its session agent: a session (uid, id, logind's display)
// and processes as /proc shows them (status, cmdline, environ, cgroup). Checks that logind's
// display is kept, that a display or authority found was named by some process, and that the
// uid and scope readers return only what the text holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tolva/daemon/session_display.hpp"

using vq::fuzz::check;
using vq::fuzz::FuzzInput;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  tolva::LoginSession session;
  session.uid = in.u32();
  session.id = std::string(FuzzInput::text(in.piece()));
  session.display = std::string(FuzzInput::text(in.piece()));
  std::vector<tolva::ProcEntry> processes;
  std::string named;  // everything the processes say, to check findings against
  while (!in.empty() && processes.size() < 64) {
    tolva::ProcEntry p;
    p.status = std::string(FuzzInput::text(in.piece()));
    p.cmdline = std::string(FuzzInput::text(in.piece()));
    p.environ = std::string(FuzzInput::text(in.piece()));
    p.cgroup = std::string(FuzzInput::text(in.piece()));
    named += p.cmdline;
    named += p.environ;
    if (std::optional<tolva::ProcUids> uids = tolva::proc_uids(p.status)) {
      check(p.status.find("Uid:") != std::string::npos);
    }
    if (std::optional<std::string> scope = tolva::cgroup_session(p.cgroup)) {
      check(!scope->empty() && p.cgroup.find("session-" + *scope + ".scope") != std::string::npos);
    }
    processes.push_back(std::move(p));
  }
  std::optional<tolva::SessionDisplay> found = tolva::pick_session_display(session, processes);
  if (!session.display.empty()) check(found && found->display == session.display);
  if (found) {
    check(!found->display.empty());
    if (found->display != session.display) check(named.find(found->display) != std::string::npos);
    if (found->xauthority) check(named.find(*found->xauthority) != std::string::npos);
  }
  return 0;
}
