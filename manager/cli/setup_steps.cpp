#include "manager/cli/setup_steps.hpp"

#include <fmt/format.h>

#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager::cli {

namespace {

constexpr std::string_view kDotenvHeader =
    "# Written by `kessimbar-manager setup` \u2014 do not commit.\n";

// Loads the server's SQLite module (argv[1]), opens the user database (argv[2]) and queues each
// further argument once.
constexpr const char* kSeedAdminsScript =
    "const Database = require(process.argv[1]);"
    "const db = new Database(process.argv[2]);"
    "const add = db.prepare('INSERT INTO pending_admins (email) VALUES (?) ON CONFLICT DO "
    "NOTHING');"
    "for (const email of process.argv.slice(3)) add.run(email);"
    "db.close();";

}  // namespace

std::string promptLine(std::istream& in, std::ostream& out, std::string_view label,
                       std::string_view def) {
  if (def.empty()) {
    out << label << ": ";
  } else {
    out << label << " [" << def << "]: ";
  }
  out.flush();
  std::string line;
  std::getline(in, line);
  std::string answer = common::trimSpace(line);
  return answer.empty() ? std::string(def) : answer;
}

std::string pickToolbox(std::istream& in, std::ostream& out,
                        const std::vector<ToolboxInfo>& toolboxes) {
  if (toolboxes.empty()) return "";
  if (toolboxes.size() == 1) {
    out << fmt::format("Toolbox: {} ({})\n", toolboxes[0].id, toolboxes[0].name);
    return toolboxes[0].id;
  }
  out << "Available toolboxes:\n";
  for (std::size_t i = 0; i < toolboxes.size(); ++i) {
    out << fmt::format("  {}) {}  ({})\n", i + 1, toolboxes[i].id, toolboxes[i].name);
  }
  const std::string answer = promptLine(in, out, "Pick a toolbox (number or id)", "1");
  for (std::size_t i = 0; i < toolboxes.size(); ++i) {
    if (answer == toolboxes[i].id || answer == std::to_string(i + 1)) return toolboxes[i].id;
  }
  return "";
}

std::string renderDotenv(std::string_view webClientId, std::string_view webClientSecret,
                         std::string_view desktopClientId, std::string_view publicBaseURL) {
  std::string out(kDotenvHeader);
  auto line = [&out](std::string_view key, std::string_view value) {
    if (!value.empty()) out += fmt::format("{}={}\n", key, value);
  };
  line("GOOGLE_WEB_CLIENT_ID", webClientId);
  line("GOOGLE_WEB_CLIENT_SECRET", webClientSecret);
  line("GOOGLE_DESKTOP_CLIENT_ID", desktopClientId);
  line("PUBLIC_BASE_URL", publicBaseURL);
  return out;
}

common::Status seedAdmins(const std::string& instanceDir, const std::vector<std::string>& emails) {
  if (emails.empty()) return {};
  auto node = platform::resolveBinary("node");
  if (!node) return common::fail(node.error());
  platform::SpawnOptions o;
  o.program = *node;
  o.args = {"-e", kSeedAdminsScript,
            common::pathJoin({instanceDir, "server", "node_modules", "better-sqlite3"}),
            common::pathJoin({instanceDir, "data", "user-management.sqlite"})};
  o.args.insert(o.args.end(), emails.begin(), emails.end());
  o.env = platform::childEnvironment();
  auto run = platform::runCombined(std::move(o));
  if (!run)
    return common::fail(
        common::Error::wrapWithMessage(fmt::format("{} ()", run.error().message()), run.error()));
  if (auto st = run->status.asError(); !st) {
    return common::fail(common::Error::wrapWithMessage(
        fmt::format("{} ({})", st.error().message(), common::trimSpace(run->out)), st.error()));
  }
  return {};
}

}  // namespace kessimbar::manager::cli
