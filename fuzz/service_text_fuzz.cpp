// Fuzzes the texts the service role reads: the test file of login sessions (and the changes
// between two of them), logind session ids, and the unit's ExecStart, which an administrator may
// edit by hand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "tolva/core/service.hpp"
#include "tolva/core/session_id.hpp"
#include "tolva/run/console_session.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<tolva::ConsoleView> view = tolva::parse_console_file(text)) {
    const tolva::ConsoleView none;
    // Everything that appears is taken back when it goes again.
    const auto came = tolva::session_diffs(none, *view);
    const auto went = tolva::session_diffs(*view, none);
    check(came.size() == went.size());
    check(tolva::session_diffs(*view, *view).empty());
    (void)tolva::console_session_number(*view);
  }
  if (std::optional<std::uint32_t> n = tolva::session_number(text)) check(*n != 0xFFFFFFFFu);

  (void)tolva::program_of_exec_start(text);
  // What the install writes reads back as the same program.
  if (std::optional<std::string> line = tolva::exec_start_line(text)) {
    check(tolva::program_of_exec_start(*line) == text);
  }
  return 0;
}
