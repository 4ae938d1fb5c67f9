#include "manager/cli/toolbox_cli.hpp"

#include <fmt/format.h>

#include "common/gotext.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using net::http::verb;

namespace {

struct ToolboxRow {
  std::string id, name, source;
};

int listToolboxes(cli::CliIO& io, const std::string& base) {
  std::vector<ToolboxRow> rows;
  int code =
      cli::peerAPI(io, base, verb::get, "/api/toolboxes", std::nullopt, [&](std::string_view body) {
        return cli::decodeRecord(body, "", [&](json::ObjectReader& rd) {
          json::Value list;
          rd.get("toolboxes", list);
          if (!list.is_array()) return;
          for (const auto& item : list) {
            ToolboxRow row;
            json::ObjectReader r(item);
            r.get("id", row.id);
            r.get("name", row.name);
            r.get("source", row.source);
            rows.push_back(std::move(row));
          }
        });
      });
  if (code != 0) return code;
  if (rows.empty()) {
    io.out << "No toolboxes available. `toolbox import <file.kpak>` to add one.\n";
    return 0;
  }
  for (const auto& r : rows) {
    io.out << common::padRight(r.id, 18) << ' ' << common::padRight(r.source, 9) << ' ' << r.name
           << '\n';
  }
  return 0;
}

int importSeed(cli::CliIO& io, const std::string& base, const std::string& file) {
  auto abs = common::pathAbs(file);
  if (!abs) {
    io.err << "toolbox: " << abs.error().message() << '\n';
    return 1;
  }
  json::Value req = json::Value::object();
  req["path"] = *abs;
  std::string toolboxId, name, path, shadows;
  bool replaced = false;
  int code = cli::peerAPI(io, base, verb::post, "/api/toolboxes/import", json::compact(req),
                          [&](std::string_view body) {
                            return cli::decodeRecord(body, "", [&](json::ObjectReader& rd) {
                              rd.record("imported", [&](json::ObjectReader& r) {
                                r.get("toolboxId", toolboxId);
                                r.get("name", name);
                                r.get("path", path);
                                r.get("replaced", replaced);
                                r.get("shadows", shadows);
                              });
                            });
                          });
  if (code != 0) return code;
  io.out << fmt::format("imported {} ({}) → {}\n", common::goQuote(name), toolboxId, path);
  if (replaced) io.out << "(replaced an earlier import of the same toolbox)\n";
  if (!shadows.empty()) {
    io.out << fmt::format("note: this SHADOWS {} — `toolbox remove {}` restores it\n", shadows,
                          toolboxId);
  }
  io.out << "It now appears in the launch picker (webui + setup).\n";
  return 0;
}

int removeSeed(cli::CliIO& io, const std::string& base, const std::string& id) {
  // The id is one path segment, whatever it holds.
  int code =
      cli::peerAPI(io, base, verb::delete_, "/api/toolboxes/library/" + cli::escapePathSegment(id));
  if (code != 0) return code;
  io.out << "Removed from the library. Instances launched from it are untouched.\n";
  return 0;
}

}  // namespace

int runToolboxCLI(const cli::Args& args, cli::CliIO& io) { return runToolboxCLIWith(args, io, {}); }

int runToolboxCLIWith(const cli::Args& args, cli::CliIO& io,
                      const cli::DaemonClientOptions& options) {
  auto port = cli::findManagerAPI(options);
  if (!port) {
    io.err << "toolbox: " << port.error().message() << '\n';
    return 1;
  }
  const std::string base = fmt::format("https://127.0.0.1:{}", *port);
  const std::string verbWord = args.empty() ? "list" : args[0];
  if (verbWord == "list") return listToolboxes(io, base);
  if (verbWord == "import") {
    if (args.size() != 2) {
      io.err << "usage: kessimbar-manager toolbox import <file.kpak>\n";
      return 2;
    }
    return importSeed(io, base, args[1]);
  }
  if (verbWord == "remove") {
    if (args.size() != 2) {
      io.err << "usage: kessimbar-manager toolbox remove <toolboxId>  (library seeds only)\n";
      return 2;
    }
    return removeSeed(io, base, args[1]);
  }
  io.err << "usage: kessimbar-manager toolbox import|list|remove\n";
  return 2;
}

}  // namespace kessimbar::manager
