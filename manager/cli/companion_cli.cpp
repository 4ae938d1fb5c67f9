#include "manager/cli/companion_cli.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "manager/cli/manager_config.hpp"
#include "manager/cli/run_mode.hpp"
#include "manager/cli/start_daemon.hpp"
#include "manager/companion/start_page.hpp"
#include "platform/stop_signals.hpp"

namespace kessimbar::manager::cli {

namespace json = common::json;
using namespace std::chrono_literals;

std::optional<json::Value> daemonInfo(int port) {
  auto resp = localDaemonRequest(port, net::http::verb::get, "/api/info", "", false, 1500ms);
  if (!resp) return std::nullopt;
  auto v = json::parseFirst(resp->body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

companion::CompanionServices companionServices(CliIO& io) {
  companion::CompanionServices s;
  s.daemonInfo = daemonInfo;
  s.shutdownDaemon = [](int port) { return shutdownDaemon(port); };
  s.startDaemon = [] { return startDaemonDetached(); };
  s.runMode = serviceRunMode;
  s.setRunMode = setRunMode;
  s.runModeOptions = runModeOptions;
  s.managerName = resolveManagerName;
  s.setManagerName = setManagerName;
  s.ostrelAppPath = ostrelAppPath;
  s.openOstrelApp = openOstrelApp;
  s.log = [](std::string_view line) { common::log::print(line); };
  (void)io;
  return s;
}

RunningCompanion::RunningCompanion(CliIO& io, bool announce, const DaemonClientOptions& probe)
    : services(companionServices(io)),
      emitter(announce, io.out),
      daemon([probe] { return findManagerAPI(probe).value_or(0); }) {}

std::variant<int, std::unique_ptr<RunningCompanion>> startCompanion(
    const Args& args, CliIO& io, const DaemonClientOptions& probe) {
  bool announce = false;
  long long port = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--announce-json") {
      announce = true;
    } else if (a == "--port") {
      if (i + 1 >= args.size()) continue;
      const std::string& value = args[++i];
      auto n = common::atoi(value);
      if (!n) {
        io.err << "companion: bad --port " << common::goQuote(value) << '\n';
        return 2;
      }
      if (*n > 0) port = *n;
    } else {
      io.err << "companion: unknown flag " << common::goQuote(a) << '\n';
      return 2;
    }
  }

  std::string token;
  if (announce) {
    auto t = companion::newCompanionToken();
    if (!t) {
      io.err << "companion: " << t.error().message() << '\n';
      return 1;
    }
    token = std::move(*t);
  }

  if (port > 65535) {
    io.err << "companion: listen tcp: address " << port << ": invalid port\n";
    return 1;
  }
  auto running = std::make_unique<RunningCompanion>(io, announce, probe);
  net::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(port);
  o.plainHTTP = true;
  // The handler needs the bound port (its Host gate), so it is set after listening; a request
  // that arrives before (nobody has been told the port yet) is answered 503.
  struct Late {
    net::Handler handler;
    std::atomic<bool> ready{false};
  };
  auto late = std::make_shared<Late>();
  auto server =
      net::HttpsServer::start(std::move(o), [late](net::Request& r, net::ResponseWriter& w) {
        if (late->ready.load(std::memory_order_acquire)) return late->handler(r, w);
        companion::writeCompanionJSON(w, 503, {{"error", "starting"}});
      });
  if (!server) {
    io.err << "companion: " << server.error().message() << '\n';
    return 1;
  }
  const std::uint16_t bound_port = (*server)->port();

  if (serviceRunMode() == "with-manager") {
    // No event line may come before the announce: this lookup announces nothing.
    auto started = running->daemon.startOnce(running->services.startDaemon,
                                             [&] { return running->daemon.find(); });
    if (!started) {
      io.err << "companion: with-manager auto-start failed: " << started.error().message() << '\n';
    }
  }
  late->handler = companion::companionHandler(
      {token, bound_port, std::string(common::kVersion), companion::companionStartPage()},
      running->daemon, running->emitter, running->services);
  late->ready.store(true, std::memory_order_release);
  running->server = std::move(*server);

  running->emitter.emitJSONLine(companion::announceLine(bound_port, token));
  io.err << fmt::format("kessimbar-manager companion on http://127.0.0.1:{}/{}", bound_port,
                        token.empty() ? "" : " (bearer auth)")
         << std::endl;
  return running;
}

int runCompanionCLI(const Args& args, CliIO& io) {
  // Blocked before any thread or daemon is started, so a stop signal (or the parent-death signal
  // the desktop arms, SIGTERM) always comes to the wait below.
  const int parent = platform::parentPid();
  platform::blockStopSignals();
  // A parent that went before the block sends no death signal any more: act as on it.
  const int deathSignal = platform::parentDeathSignal();
  if (deathSignal != 0 && platform::parentPid() != parent) platform::endBySignal(deathSignal);

  auto started = startCompanion(args, io);
  if (auto* code = std::get_if<int>(&started)) return *code;
  auto& running = *std::get<std::unique_ptr<RunningCompanion>>(started);
  const int sig = platform::waitStopSignal();
  companion::stopTheDaemonWeStarted(running.daemon, running.emitter, running.services,
                                    companion::Closing::Ending);
  io.out.flush();
  io.err.flush();
  platform::endBySignal(sig);
}

}  // namespace kessimbar::manager::cli
