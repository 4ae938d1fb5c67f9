#include "manager/api/api.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/x509.hpp"
#include "manager/api/archive_routes.hpp"
#include "manager/api/checkout_routes.hpp"
#include "manager/api/listing_routes.hpp"
#include "manager/api/seed_routes.hpp"
#include "manager/api/vault_routes.hpp"
#include "net/loopback.hpp"
#include "net/page_headers.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;

namespace {

bool isAnyOf(std::string_view method, std::initializer_list<std::string_view> set) {
  for (auto m : set) {
    if (method == m) return true;
  }
  return false;
}

struct Row {
  std::string key;  // handler key; also the name in the 501 answer
  std::function<bool(std::string_view method, std::string_view path)> matches;
};

Row exact(std::string method, std::string path) {
  std::string key = method + " " + path;
  return Row{key, [method, path](std::string_view m, std::string_view p) {
               return m == method && p == path;
             }};
}

Row prefix(std::string method, std::string pfx, std::string key) {
  return Row{std::move(key), [method, pfx](std::string_view m, std::string_view p) {
               return (method.empty() || m == method) && p.starts_with(pfx);
             }};
}

const std::vector<Row>& routeTable() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> t;
    t.push_back(exact("GET", "/api/info"));
    t.push_back(exact("POST", "/api/pair/new"));
    t.push_back(exact("POST", "/api/pair"));
    t.push_back(exact("GET", "/api/clients"));
    t.push_back(prefix("DELETE", "/api/clients/", "DELETE /api/clients/"));
    t.push_back(exact("POST", "/api/servers/role"));
    t.push_back(exact("POST", "/api/bindings"));
    t.push_back(prefix("", "/api/peers", "/api/peers"));
    t.push_back(prefix("", "/api/archives", "/api/archives"));
    t.push_back(exact("GET", "/api/points"));
    t.push_back(prefix("", "/api/checkouts", "/api/checkouts"));
    t.push_back(exact("GET", "/api/my-servers"));
    t.push_back(exact("GET", "/api/toolboxes"));
    t.push_back(exact("POST", "/api/toolboxes/import"));
    t.push_back(prefix("DELETE", "/api/toolboxes/library/", "DELETE /api/toolboxes/library/"));
    t.push_back(exact("POST", "/api/toolboxes"));
    t.push_back(exact("POST", "/api/servers/launch"));
    t.push_back(exact("POST", "/api/servers/request-port"));
    t.push_back(exact("POST", "/api/servers/confirm"));
    t.push_back(exact("GET", "/api/servers"));
    t.push_back(exact("GET", "/api/profile"));
    t.push_back(exact("GET", "/api/service"));
    t.push_back(exact("POST", "/api/service"));
    t.push_back(exact("GET", "/api/servers/lifecycle"));
    t.push_back(exact("POST", "/api/servers/lifecycle"));
    t.push_back(exact("POST", "/api/shutdown"));
    t.push_back(exact("GET", "/api/instances"));
    t.push_back(
        Row{"/api/manager/secrets", [](std::string_view m, std::string_view p) {
              return isAnyOf(m, {"GET", "POST", "DELETE"}) && p.starts_with("/api/manager/secrets");
            }});
    t.push_back(
        Row{"/api/servers/<id>/secrets", [](std::string_view m, std::string_view p) {
              return isAnyOf(m, {"GET", "POST", "DELETE"}) && parseSecretsPath(p).has_value();
            }});
    t.push_back(Row{"GET /api/servers/<id>/export", [](std::string_view m, std::string_view p) {
                      return m == "GET" && p.starts_with("/api/servers/") && p.ends_with("/export");
                    }});
    t.push_back(prefix("DELETE", "/api/servers/", "DELETE /api/servers/"));
    t.push_back(exact("GET", "/api/private/salt"));
    t.push_back(exact("POST", "/api/private/unlock"));
    t.push_back(exact("POST", "/api/private/launch"));
    t.push_back(exact("POST", "/api/private/lock"));
    t.push_back(exact("POST", "/api/private/servers"));
    t.push_back(exact("POST", "/api/servers/restart"));
    t.push_back(exact("POST", "/api/servers/stop"));
    t.push_back(exact("POST", "/api/servers/update-from-seed"));
    t.push_back(exact("POST", "/api/servers/relink"));
    t.push_back(exact("POST", "/api/servers/uninstall"));
    return t;
  }();
  return rows;
}

}  // namespace

std::vector<std::string> apiRouteKeys() {
  std::vector<std::string> keys;
  for (const auto& row : routeTable()) keys.push_back(row.key);
  return keys;
}

RequestInfo apiRequestInfo(const net::Request& r) {
  RequestInfo info;
  info.method = r.method();
  info.path = r.path();
  info.remoteAddr = r.peer().hostPort();
  info.tls = r.tls();
  info.peerFingerprint = r.clientFingerprint();
  return info;
}

void installAPIRoutes(ApiContext& ctx) {
  installTrustRoutes(ctx);
  installServerRoutes(ctx);
  installListingRoutes(ctx);
  installSeedRoutes(ctx);
  installArchiveRoutes(ctx);
  installVaultRoutes(ctx);
  installPeerRoutes(ctx);
  installCheckoutRoutes(ctx);
}

void writeJSON(net::ResponseWriter& w, unsigned status, const json::Value& value,
               net::http::fields headers) {
  net::sendJSON(w, status, json::compactLine(value), std::move(headers));
}

json::Value okAnswer() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

void writeJSONError(net::ResponseWriter& w, unsigned status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  writeJSON(w, status, v);
}

common::Status decodeStrings(net::Request& r, std::initializer_list<StringField> fields) {
  return decodeJSON(r, [&](common::json::ObjectReader& rd) {
    for (const StringField& f : fields) rd.get(f.key, f.value);
  });
}

void writeDecodeError(net::ResponseWriter& w, const common::Error& e) {
  writeJSONError(w, net::isBodyTooLarge(e) ? 413 : 400, e.message());
}

bool loopbackRequestAllowed(const net::Request& r) {
  if (isAnyOf(r.method(), {"GET", "HEAD", "OPTIONS"})) return true;
  if (common::asciiLower(common::trimSpace(r.header("Sec-Fetch-Site"))) == "cross-site")
    return false;
  auto it = r.headers().find("Origin");
  if (it == r.headers().end()) return true;
  return net::isLoopbackOrigin(
      common::trimSpace(std::string_view(it->value().data(), it->value().size())));
}

void handleAPI(net::Request& r, net::ResponseWriter& w, ApiContext& ctx) {
  ApiCall call{r, w, ctx, apiRequestInfo(r), {}};

  if (isLoopbackRequest(call.info) && !loopbackRequestAllowed(r)) {
    writeJSONError(w, 403, "forbidden: cross-site request refused");
    return;
  }

  if (auto cap = requiredCapability(call.info)) {
    call.caller = apiAuthorized(call.info, ctx.keys.get());
    if (!call.caller.allowed) {
      writeJSONError(w, 401,
                     "unauthorized: this manager API requires local access or an approved "
                     "identity key (pair first)");
      return;
    }
    if (!call.caller.keyId.empty() &&
        (!ctx.keys || !ctx.keys->HasCapability(call.caller.keyId, *cap))) {
      writeJSONError(w, 403,
                     fmt::format("forbidden: your key does not hold the {} capability",
                                 common::goQuote(*cap)));
      return;
    }
  }

  for (const auto& row : routeTable()) {
    if (!row.matches(r.method(), r.path())) continue;
    auto it = ctx.routes.find(row.key);
    if (it == ctx.routes.end() || !it->second) {
      writeJSONError(w, 501, fmt::format("{} is not available in this build", row.key));
      return;
    }
    it->second(call);
    return;
  }
  writeJSONError(w, 404, "Not found");
}

namespace {

std::string contentTypeFor(std::string_view name) {
  if (name.ends_with(".html") || name.ends_with(".htm")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js") || name.ends_with(".mjs")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".json")) return "application/json";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

net::Handler spaHandler(std::shared_ptr<const WebFiles> files) {
  return [files](net::Request& r, net::ResponseWriter& w) {
    if (!files) {
      net::writeError(w, "web UI not built into this binary", 500);
      return;
    }
    std::string_view path = r.path();
    std::string_view name = path.starts_with("/") ? path.substr(1) : path;
    if (name.empty()) name = "index.html";
    if (files->find(name) == files->end()) path = "/";
    // The file server: a request for ".../index.html" goes to its directory.
    // (the location is relative and sent as is).
    if (path.ends_with("/index.html")) {
      net::http::fields headers;
      headers.set(net::http::field::location, "./");
      (void)w.send(301, std::move(headers), "");
      return;
    }
    std::string file = path == "/" ? "index.html" : std::string(path.substr(1));
    auto it = files->find(file);
    if (it == files->end()) {
      net::writeError(w, "404 page not found", 404);
      return;
    }
    net::http::fields headers;
    headers.set("Accept-Ranges", "bytes");
    headers.set(net::http::field::content_type, contentTypeFor(file));
    net::setPageSecurityHeaders(headers);
    if (r.method() == "HEAD") {
      headers.set(net::http::field::content_length, std::to_string(it->second.size()));
      (void)w.writeHead(200, headers);
      return;
    }
    (void)w.send(200, std::move(headers), it->second);
  };
}

std::shared_ptr<net::Router> buildAPIRouter(ApiContext& ctx) {
  auto router = std::make_shared<net::Router>();
  ApiContext* c = &ctx;
  router->handle("/api/", [c](net::Request& r, net::ResponseWriter& w) { handleAPI(r, w, *c); });
  router->handle("/git/", [c](net::Request& r, net::ResponseWriter& w) {
    if (c->gitHandler) return c->gitHandler(r, w);
    net::writeError(w, "git endpoint not available in this build", 501);
  });
  router->handle("/peer/", [c](net::Request& r, net::ResponseWriter& w) {
    if (c->peerProxyHandler) return c->peerProxyHandler(r, w);
    net::writeError(w, "peer proxy not available in this build", 501);
  });
  router->handle("/", spaHandler(ctx.webFiles));
  return router;
}

common::Result<int> startAPI(ApiContext& ctx, const ManagerIdentity& identity,
                             const ApiListenOptions& options) {
  std::string certPem;
  for (const auto& der : identity.cert.chain)
    certPem += common::x509::pemEncode("CERTIFICATE", der);
  const std::string keyPem = common::x509::pemEncode("PRIVATE KEY", identity.cert.keyDer);

  auto router = buildAPIRouter(ctx);
  for (std::uint16_t port : options.ports) {
    net::ServerOptions so;
    so.address = options.address;
    so.port = port;
    so.certPem = certPem;
    so.keyPem = keyPem;
    so.maxConnections = options.maxConnections;
    so.headerTimeout = options.headerTimeout;
    so.idleTimeout = options.idleTimeout;
    so.errorLog = [](std::string_view line) { log::print(line); };
    so.serveFailed = [](const common::Error& e) {
      log::printf("API server error: {}", e.message());
    };
    // The listener answers as soon as it is bound, so /api/info must find the port already
    // (an ephemeral port, 0, is known only after the bind).
    ctx.httpPort = port;
    auto server = net::HttpsServer::start(std::move(so), router->handler());
    if (!server) {
      ctx.httpPort = 0;
      log::printf("API port {} unavailable ({}), trying next...", port, server.error().message());
      continue;
    }
    int bound = (*server)->port();
    ctx.httpPort = bound;
    ctx.router = router;
    ctx.server = std::move(*server);
    log::printf("HTTPS management API listening on port {}", bound);
    return bound;
  }
  return common::fail(
      fmt::format("could not bind any API port: {}", common::formatList(options.ports)));
}

}  // namespace kessimbar::manager
