#include "manager/api/listing_routes.hpp"

#include "manager/cli/profile.hpp"
#include "manager/cli/run_mode.hpp"
#include "manager/roots/roots.hpp"
#include "manager/seeds/toolbox_library.hpp"
#include "manager/seeds/toolbox_list.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

constexpr std::string_view kLibraryPrefix = "/api/toolboxes/library/";

void getMyServers(ApiCall& c) {
  std::vector<std::string> ids;
  if (c.caller.keyId.empty()) {
    if (c.ctx.registry) {
      for (const auto& e : c.ctx.registry->GetServers()) ids.push_back(e.ServerID);
    }
  } else if (c.ctx.bindings) {
    ids = c.ctx.bindings->ServersFor(c.caller.keyId);
  }
  json::Value v = json::Value::object();
  v["serverIds"] = ids.empty() ? json::Value() : json::list(ids);
  writeJSON(c.w, 200, v);
}

void getToolboxes(ApiCall& c) {
  const std::string root =
      c.ctx.toolboxesRoot.empty() ? resolveToolboxesRoot() : c.ctx.toolboxesRoot;
  json::Value list = json::Value::array();
  for (const auto& row : listToolboxesIn(root)) list.push_back(toJSON(row));
  json::Value v = json::Value::object();
  v["toolboxes"] = std::move(list);
  writeJSON(c.w, 200, v);
}

void deleteLibraryToolbox(ApiCall& c) {
  const std::string id(std::string_view(c.r.path()).substr(kLibraryPrefix.size()));
  if (auto st = removeLibraryToolbox(id); !st) {
    return writeJSONError(c.w, 404, st.error().message());
  }
  json::Value v = json::Value::object();
  v["ok"] = true;
  writeJSON(c.w, 200, v);
}

void postToolboxes(ApiCall& c) {
  writeJSONError(c.w, 410,
                 "toolbox creation has moved to Kessimbar Ostrel (create_toolbox); to IMPORT a "
                 ".kpak seed use POST /api/toolboxes/import (or `kessimbar-manager toolbox "
                 "import <file>`)");
}

void getProfile(ApiCall& c) { writeJSON(c.w, 200, toJSON(BuildNodeProfile())); }

void getService(ApiCall& c) {
  json::Value v = json::Value::object();
  v["mode"] = serviceRunMode();
  v["modes"] = runModeOptions();
  v["os"] = "linux";
  v["ostrelInstalled"] = ostrelInstalledOnMachine();
  writeJSON(c.w, 200, v);
}

void postService(ApiCall& c) {
  std::string mode;
  if (auto st = decodeStrings(c.r, {{"mode", mode}}); !st) {
    return writeDecodeError(c.w, st.error());
  }
  if (auto st = setRunMode(mode); !st) return writeJSONError(c.w, 409, st.error().message());
  json::Value v = json::Value::object();
  v["mode"] = serviceRunMode();
  v["ok"] = true;
  writeJSON(c.w, 200, v);
}

}  // namespace

void installListingRoutes(ApiContext& ctx) {
  ctx.routes["GET /api/my-servers"] = getMyServers;
  ctx.routes["GET /api/toolboxes"] = getToolboxes;
  ctx.routes["DELETE /api/toolboxes/library/"] = deleteLibraryToolbox;
  ctx.routes["POST /api/toolboxes"] = postToolboxes;
  ctx.routes["GET /api/profile"] = getProfile;
  ctx.routes["GET /api/service"] = getService;
  ctx.routes["POST /api/service"] = postService;
}

}  // namespace kessimbar::manager
