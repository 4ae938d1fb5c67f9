#include "manager/cli/export_cli.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/paths.hpp"
#include "common/port.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/seeds/seed_export.hpp"

namespace kessimbar::manager {

int runExportCLI(const cli::Args& args, cli::CliIO& io) {
  if (args.empty()) {
    io.err << "usage: kessimbar-manager export <serverId|port> [--out <file.kpak>]\n";
    return 2;
  }
  const std::string& target = args[0];
  std::string out;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i] != "--out" || i + 1 >= args.size()) {
      io.err << fmt::format("export: unknown arg {}\n", common::goQuote(args[i]));
      return 2;
    }
    out = args[i + 1];
  }

  auto root = resolveInstancesRoot();
  if (!root) {
    io.err << "export: " << root.error().message() << '\n';
    return 1;
  }
  std::string serverId = target;
  if (auto port = common::atoi(target); port && *port > 0) {
    auto found =
        common::validPort(*port) ? findInstanceByPort(static_cast<int>(*port)) : std::nullopt;
    if (!found) {
      io.err << fmt::format("export: no instance on port {}\n", *port);
      return 1;
    }
    serverId = *found;
  } else if (!common::validPathID(target)) {
    // The id names a folder of the root: refuse anything that could lead elsewhere.
    io.err << fmt::format("export: invalid server id {}\n", common::goQuote(target));
    return 1;
  }

  const std::string dir = common::pathJoin({*root, serverId, "toolbox"});
  if (!common::exists(common::pathJoin({dir, "toolbox.json"}))) {
    io.err << fmt::format("export: no toolbox for {} ({})\n", serverId, dir);
    return 1;
  }
  auto result = exportToolbox(serverId, dir, out);
  if (!result) {
    io.err << "export: " << result.error().message() << '\n';
    return 1;
  }
  io.out << fmt::format("exported toolbox {} from {} → {}\n", result->toolboxId, serverId,
                        result->out);
  for (const auto& w : result->warnings) io.err << "warning: " << w << '\n';
  return 0;
}

}  // namespace kessimbar::manager
