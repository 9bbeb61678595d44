// tolva: the console daemon, and the entry of the service and the session agents.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testsupport/test_app.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/entry.hpp"
#include "tolva/core/service.hpp"
#include "tolva/daemon/daemon.hpp"
#include "tolva/daemon/service_cmd.hpp"
#include "tolva/run/app_link.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-net/node.hpp"

namespace {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

void print_error(const Error& e) {
  std::cerr << "Error: " << e.message() << "\n";
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) {
    std::cerr << "  " << c->message() << "\n";
  }
}

Result<void> program_main(const std::vector<std::string>& args) {
  const std::string first = args.size() > 1 ? args[1] : "";
  if (first == "agent") {
    return tolva::agent_entry(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (first == "service" && args.size() == 2) return tolva::service_command({});
  if (!tolva::install_console_logging()) {
    std::cerr << "Unable to install global subscriber\n";
    std::abort();
  }
  if (first == "service") {
    return tolva::service_command(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (first == "helper") return Error::msg(std::string(tolva::kHelperRefusal));

  auto parsed = tolva::parse_console_args(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!parsed) return parsed.error();
  const std::optional<std::string> tolva_dir = tolva::env_value("TOLVA_DIR");
  // Only a reachable service manager that knows the unit counts: without one a bare tolva runs.
  if (!*parsed && !tolva_dir && tolva::service_installed()) {
    return Error::msg(std::string(tolva::kServiceInstalledRefusal));
  }
  std::filesystem::path dir = tolva::resolve_data_dir(*parsed, tolva_dir);
  if (auto made = tolva::create_default_config(dir); !made) return made.error();
  Result<tolva::Config> config = tolva::load_config(dir);
  if (!config) return config.error();
  // Tests without a desktop: the fake app answers this machine's GUI operations.
  tolva::AppLink app_link;
  if (tolva::env_value("TOLVA_TEST_GUI")) {
    app_link = tolva::test_app_link;
    tolva::target_logger("tolva")->info("测试：屏幕操作交给假的 app（TOLVA_TEST_GUI）");
  }

  // The node's endpoint runs on one I/O thread; every daemon task shares it.
  asio::io_context io;
  asio::co_spawn(io, vq::net::exit_on_ctrl_c(), vq::aio::LogFailure("Ctrl+C 的等待"));
  // A fatal start-up error ends the program, although the Ctrl-C task still waits.
  std::optional<Result<void>> outcome;
  asio::co_spawn(io, tolva::run_daemon(std::move(*config), std::move(dir), std::move(app_link)),
                 [&](std::exception_ptr failed, Result<void> result) {
                   if (failed) std::rethrow_exception(failed);
                   outcome = std::move(result);
                   io.stop();
                 });
  io.run();
  if (!outcome) return Error::msg("后台停了");
  return std::move(*outcome);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a socket or pipe whose reader is gone must fail with EPIPE, not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  Result<void> result = program_main(args);
  if (!result) {
    print_error(result.error());
    return 1;
  }
  return 0;
}
