#include "manager/cli/service_cli.hpp"

#include <thread>

#include <fmt/format.h>

#include "common/gotext.hpp"
#include "manager/cli/run_mode.hpp"

namespace kessimbar::manager::cli {

namespace {

// setRunMode with the command's two outcomes.
int setModeAndReport(std::string_view mode, CliIO& io) {
  if (auto st = setRunMode(mode); !st) {
    io.err << "service: " << st.error().message() << '\n';
    return 1;
  }
  io.out << "run mode set to " << mode << '\n';
  return 0;
}

}  // namespace

common::Result<DaemonStop> stopManagerDaemon(const ServiceOptions& options) {
  auto port = findManagerAPI(options.daemon);
  if (!port) return DaemonStop::NotRunning;
  if (auto st = shutdownDaemon(*port); !st) return common::fail(st.error());
  for (int attempt = 0; attempt < options.stopAttempts; ++attempt) {
    if (!findManagerAPI(options.daemon)) return DaemonStop::Stopped;
    std::this_thread::sleep_for(options.stopInterval);
  }
  return common::fail("daemon did not exit within 10s");
}

int runServiceCLI(const Args& args, CliIO& io) { return runServiceCLIWith(args, io, {}); }

int runServiceCLIWith(const Args& args, CliIO& io, const ServiceOptions& options) {
  bool system = false;
  Args rest;
  for (const auto& a : args) {
    if (a == "--system") {
      system = true;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    io.err << "usage: kessimbar-manager service "
              "<mode "
              "[manual|with-manager|login|always]|install|uninstall|stop|status> "
              "[--system]\n";
    return 2;
  }
  const std::string& sub = rest[0];
  if (sub == "mode" && rest.size() >= 2) return setModeAndReport(rest[1], io);
  if (sub == "mode" || sub == "status") {
    io.out << "run mode: " << serviceRunMode() << '\n';
    return 0;
  }
  if (sub == "install" || sub == "uninstall") {
    if (system) {
      io.err << (sub == "install" ? "service: --system is macOS-only for now (Windows "
                                    "service / systemd system "
                                    "unit coming soon)\n"
                                  : "service: --system is macOS-only for now\n");
      return 2;
    }
    return setModeAndReport(sub == "install" ? "login" : "manual", io);
  }
  if (sub == "stop") {
    auto stopped = stopManagerDaemon(options);
    if (!stopped) {
      io.err << "service stop: " << stopped.error().message() << '\n';
      return 1;
    }
    io.out << (*stopped == DaemonStop::NotRunning ? "no manager daemon is running\n"
                                                  : "manager daemon stopped\n");
    return 0;
  }
  io.err << fmt::format("service: unknown subcommand {}\n", common::goQuote(sub));
  return 2;
}

}  // namespace kessimbar::manager::cli
