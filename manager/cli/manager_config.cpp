#include "manager/cli/manager_config.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "manager/roots/bundle.hpp"
#include "platform/folders.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;

common::Result<std::string> managerConfigPath() {
  return instancesRootPath({"manager-config.json"});
}

ManagerConfig loadManagerConfig() {
  ManagerConfig cfg;
  auto path = managerConfigPath();
  if (!path) return cfg;
  common::removeStaleStagedFiles(*path);
  auto text = common::readFile(*path);
  if (!text) return cfg;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return cfg;
  // Each member binds on its own: a wrong type skips that member only.
  json::ObjectReader reader(*doc, "main.ManagerConfig");
  (void)reader.get("name", cfg.Name);
  (void)reader.get("runMode", cfg.RunMode);
  (void)reader.get("alwaysOn", cfg.AlwaysOn);
  return cfg;
}

std::string encodeManagerConfig(const ManagerConfig& cfg) {
  json::Value v = json::Value::object();
  if (!cfg.Name.empty()) v["name"] = cfg.Name;
  if (!cfg.RunMode.empty()) v["runMode"] = cfg.RunMode;
  if (cfg.AlwaysOn) v["alwaysOn"] = *cfg.AlwaysOn;
  return json::indented(v, false);
}

common::Status saveManagerConfig(const ManagerConfig& cfg) {
  auto path = managerConfigPath();
  if (!path) return common::fail(path.error());
  if (auto st = common::mkdirAll(common::pathDir(*path), 0700); !st) return st;
  return common::writeFileAtomic(*path, encodeManagerConfig(cfg), 0600);
}

std::string resolveManagerName() {
  if (std::string env = common::trimSpace(platform::getEnv("KESSIMBAR_MANAGER_NAME"));
      !env.empty()) {
    return env;
  }
  if (std::string stored = common::trimSpace(loadManagerConfig().Name); !stored.empty()) {
    return stored;
  }
  return platform::hostnameOrUnknown();
}

common::Status setManagerName(std::string_view name) {
  ManagerConfig cfg = loadManagerConfig();
  cfg.Name = common::trimSpace(name);
  return saveManagerConfig(cfg);
}

int runNameCLI(const cli::Args& args, cli::CliIO& io) {
  if (args.empty()) {
    io.out << resolveManagerName() << '\n';
    return 0;
  }
  if (args[0] != "set") {
    io.err << fmt::format("name: unknown subcommand {} (use: name | name set <value>)\n",
                          common::goQuote(args[0]));
    return 2;
  }
  if (args.size() == 1) {
    io.err << "usage: kessimbar-manager name set <name>\n";
    return 2;
  }
  std::string joined;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i > 1) joined += ' ';
    joined += args[i];
  }
  const std::string name = common::trimSpace(joined);
  if (name.empty()) {
    io.err << "name set: empty name\n";
    return 2;
  }
  if (auto st = setManagerName(name); !st) {
    io.err << "name set: " << st.error().message() << '\n';
    return 1;
  }
  io.out << fmt::format(
      "manager name set to {} (effective on the next discovery reply / API info)\n",
      common::goQuote(name));
  return 0;
}

}  // namespace kessimbar::manager
