/*
 * Talks to the Cloudflare API to set up a tunnel: find the account and zone, find or create the
 * tunnel, write its ingress rules and point a DNS name at it. Every request goes through do_,
 * which adds the token, sends the call and unwraps the reply envelope into a result or an error.
 * Ids from the earlier calls feed the later ones: createOrGetTunnel needs an account id,
 * putIngress also a tunnel id, and upsertDNS a zone id and a tunnel id. A small scanner keeps the
 * raw text of envelope members, so that API errors are reported as the server wrote them.
 */
#include "manager/tunnels/cf_client.hpp"

#include <fmt/format.h>

#include "common/gotext.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/cf_token.hpp"
#include "net/https_client.hpp"
#include "net/url.hpp"
#include "platform/folders.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t pos) {
  while (pos < t.size() && isSpaceByte(t[pos])) ++pos;
  return pos;
}

// The end of the JSON value that starts at `pos` of a text already known to hold valid JSON
// there.
std::size_t skipValue(std::string_view t, std::size_t pos) {
  if (pos >= t.size()) return pos;
  if (t[pos] == '"') {
    for (++pos; pos < t.size(); ++pos) {
      // Skips the escaped byte, so in "a\"b" the middle quote does not end the string.
      if (t[pos] == '\\') {
        ++pos;
      } else if (t[pos] == '"') {
        return pos + 1;
      }
    }
    return pos;
  }
  if (t[pos] == '{' || t[pos] == '[') {
    // One counter serves both bracket kinds, because valid JSON nests them properly.
    int depth = 0;
    while (pos < t.size()) {
      const char c = t[pos];
      if (c == '"') {
        // Strings are skipped whole, so brackets inside them do not count: for [1,"]"] the string
        // ends at index 6 and the value at 7.
        pos = skipValue(t, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return pos;
  }
  // A number, true, false or null runs to the next space, comma or closing bracket.
  while (pos < t.size() && !isSpaceByte(t[pos]) && t[pos] != ',' && t[pos] != ']' &&
         t[pos] != '}') {
    ++pos;
  }
  return pos;
}

// The raw member values of a valid JSON object text, keys decoded, in body order.
std::vector<std::pair<std::string, std::string_view>> rawMembers(std::string_view obj) {
  // The values are views into obj, which must outlive the returned list. In {"a": 1} the key spans
  // 1 to 4, the colon is at 4 and the value spans 6 to 7. A repeated key gives one entry for each
  // occurrence.
  std::vector<std::pair<std::string, std::string_view>> out;
  std::size_t pos = skipSpace(obj, 1);
  while (pos < obj.size() && obj[pos] == '"') {
    const std::size_t keyEnd = skipValue(obj, pos);
    // The slice keeps its quotes, so it parses as a JSON string and escapes in the key are
    // decoded.
    auto key = json::parse(obj.substr(pos, keyEnd - pos));
    pos = skipSpace(obj, skipSpace(obj, keyEnd) + 1);  // past ':'
    const std::size_t valueEnd = skipValue(obj, pos);
    out.emplace_back(key && key->is_string() ? key->get<std::string>() : std::string(),
                     obj.substr(pos, valueEnd - pos));
    pos = skipSpace(obj, valueEnd);
    if (pos < obj.size() && obj[pos] == ',') pos = skipSpace(obj, pos + 1);
  }
  return out;
}

// The raw elements of a valid JSON array text.
std::vector<std::string> rawElements(std::string_view arr) {
  // The elements are copied as text: [{"code":1}, 2] gives {"code":1} and 2.
  std::vector<std::string> out;
  std::size_t pos = skipSpace(arr, 1);
  while (pos < arr.size() && arr[pos] != ']') {
    const std::size_t end = skipValue(arr, pos);
    out.emplace_back(arr.substr(pos, end - pos));
    pos = skipSpace(arr, end);
    if (pos < arr.size() && arr[pos] == ',') pos = skipSpace(arr, pos + 1);
  }
  return out;
}

// success starts as false, so a reply that lacks the member counts as a failure in do_.
struct Envelope {
  bool success = false;
  std::vector<std::string> errors;
  std::optional<json::Value> result;  // absent or null: nullopt
};

// The envelope of the first JSON value of a response body.
common::Result<Envelope> decodeEnvelope(std::string_view body) {
  auto first = json::parseFirst(body);
  if (!first) return common::fail(first.error());
  Envelope env;
  // A null body is a valid but empty envelope; do_ then reports "(no error detail)".
  if (first->is_null()) return env;
  if (!first->is_object()) return common::fail(json::unmarshalTypeError(*first, "main.cfEnvelope"));
  // Finds the span of the value just parsed. skipValue relies on valid text, so parseFirst must
  // succeed first.
  const std::size_t start = skipSpace(body, 0);
  const std::string_view text = body.substr(start, skipValue(body, start) - start);
  // Members apply in body order, so a later duplicate overrides an earlier one.
  for (const auto& [key, raw] : rawMembers(text)) {
    auto value = json::parse(raw);
    if (!value) return common::fail(value.error());
    if (json::keyMatchesField(key, "success")) {
      // As in Go's encoding/json, null leaves a bool unchanged: true followed by a duplicate null
      // stays true. For errors and result, null clears the earlier value.
      if (value->is_null()) continue;
      if (!value->is_boolean()) {
        return common::failf(
            "json: cannot unmarshal {} into Go struct field cfEnvelope.success of type bool",
            json::kindName(*value));
      }
      env.success = value->get<bool>();
    } else if (json::keyMatchesField(key, "errors")) {
      if (value->is_null()) {
        env.errors.clear();
        continue;
      }
      if (!value->is_array()) {
        return common::failf(
            "json: cannot unmarshal {} into Go struct field cfEnvelope.errors of type "
            "[]json.RawMessage",
            json::kindName(*value));
      }
      // Taken from the raw text, not from the parsed value, so spacing and key order survive into
      // the message.
      env.errors = rawElements(raw);
    } else if (json::keyMatchesField(key, "result")) {
      if (value->is_null()) {
        env.result.reset();
      } else {
        env.result = std::move(*value);
      }
    }
  }
  return env;
}

// The "id" of each object of a list result (an absent or null list is empty).
common::Result<std::vector<std::string>> decodeIDList(const json::Value& v) {
  std::vector<std::string> ids;
  if (v.is_null()) return ids;
  if (!v.is_array()) return common::fail(json::unmarshalTypeError(v, "[]main.cfIDItem"));
  for (const auto& item : v) {
    std::string id;
    if (!item.is_null()) {
      if (!item.is_object()) return common::fail(json::unmarshalTypeError(item, "main.cfIDItem"));
      json::ObjectReader r(item, "main.cfIDItem");
      r.get("id", id);
      if (!r.status()) return common::fail(r.status().error());
    }
    // A null item still adds an entry, with an empty id, so the list is as long as the array.
    ids.push_back(std::move(id));
  }
  return ids;
}

json::Value object() { return json::Value::object(); }

}  // namespace

common::Status storeCFAPIToken(std::string_view token) {
  // White space around the token, such as the newline of a pasted line, is not stored.
  return setSecret(kManagerSecretStore, kCFAPITokenName, common::trimSpace(token));
}

std::string errsToString(const std::vector<std::string>& errors) {
  if (errors.empty()) return "(no error detail)";
  std::string out;
  for (const auto& e : errors) {
    // Two errors {"code":1} and 2 become {"code":1}; 2.
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Encodes byte by byte: "a b&c" becomes "a+b%26c" in a query and "a%20b&c" in a path. A slash
// becomes %2F in both, so a value cannot add a path segment.
std::string percentEscape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the table index below in range: byte 0xC3 gives 12 and 3, written %C3.
  for (unsigned char c : s) {
    if (unreserved(c) ||
        (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
                    c == '=' || c == '@'))) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) { return percentEscape(s, true); }
std::string pathEscape(std::string_view s) { return percentEscape(s, false); }

common::Result<cfClient> cfClient::make(std::string token, std::chrono::milliseconds timeout) {
  std::string base = platform::getEnv(kTunnelAPIURLEnv);
  // An empty variable counts as unset.
  if (base.empty()) base = kDefaultTunnelAPIURL;
  auto url = net::parseUrl(base);
  if (!url || !url->https() || (url->path != "/" && !url->path.empty()) || url->hasQuery ||
      base.find('#') != std::string::npos) {
    return common::failf("invalid {} {} (want https://host[:port])", kTunnelAPIURLEnv,
                         common::goQuote(base));
  }
  return cfClient(std::move(token), url->host, url->port, timeout);
}

common::Status cfClient::do_(std::string_view method, const std::string& path,
                             const std::optional<json::Value>& body, json::Value* result) const {
  net::ClientRequest req;
  req.method = net::http::string_to_verb(method);
  req.target = std::string(kTunnelAPIPrefix) + path;
  req.headers.set("Authorization", "Bearer " + token_);
  req.headers.set(net::http::field::content_type, "application/json");
  // Calls without a body, such as the GET lookups, leave the request body at its default.
  if (body) req.body = json::compact(json::sortedKeys(*body, true));
  net::ClientOptions opts;
  opts.check = net::ServerCheck::SystemRoots;
  opts.timeout = timeout_;
  auto resp = net::httpsRequest(host_, port_, req, opts);
  if (!resp) {
    return common::fail(
        common::Error::wrap(fmt::format("cloudflare {} {}", method, path), resp.error()));
  }
  auto env = decodeEnvelope(resp->body);
  if (!env) {
    return common::fail(common::Error::wrap(
        fmt::format("cloudflare {} {}: bad response (HTTP {})", method, path, resp->status),
        env.error()));
  }
  // The success flag of the envelope decides, not the HTTP status, which only appears in the
  // messages.
  if (!env->success) {
    return common::failf("cloudflare {} {} failed (HTTP {}): {}", method, path, resp->status,
                         errsToString(env->errors));
  }
  // An absent or null result leaves the caller's value alone. Callers pass a fresh null value,
  // which decodeIDList reads as an empty list.
  if (result != nullptr && env->result) *result = std::move(*env->result);
  return {};
}

common::Result<std::string> cfClient::firstID(const std::string& path,
                                              std::string_view emptyText) const {
  json::Value result;
  if (auto st = do_("GET", path, std::nullopt, &result); !st) return common::fail(st.error());
  auto ids = decodeIDList(result);
  if (!ids) return common::fail(ids.error());
  // An empty list is a successful reply, so the caller supplies the text that explains what was
  // not found.
  if (ids->empty()) return common::fail(std::string(emptyText));
  return ids->front();
}

common::Result<std::string> cfClient::accountID() const {
  // With several accounts, the first in the reply is used.
  return firstID("/accounts", "the API token has access to no accounts");
}

common::Result<std::string> cfClient::zoneID(std::string_view zoneName) const {
  return firstID("/zones?name=" + queryEscape(zoneName),
                 fmt::format("no Cloudflare zone found for {} (is the domain on this account?)",
                             common::goQuote(zoneName)));
}

common::Result<CFTunnel> cfClient::createOrGetTunnel(std::string_view accountId,
                                                     std::string_view name) const {
  // Escaped once here, because the lookup, the token request and the creation all put it in their
  // path.
  const std::string account = pathEscape(accountId);
  json::Value found;
  if (auto st = do_("GET",
                    fmt::format("/accounts/{}/cfd_tunnel?name={}&is_deleted=false", account,
                                queryEscape(name)),
                    std::nullopt, &found);
      !st) {
    return common::fail(st.error());
  }
  auto ids = decodeIDList(found);
  if (!ids) return common::fail(ids.error());
  CFTunnel tunnel;
  // An existing tunnel is reused under its first id, and its token needs a second request.
  // Creation below returns id and token together.
  if (!ids->empty()) {
    tunnel.id = ids->front();
    json::Value token;
    if (auto st = do_("GET",
                      fmt::format("/accounts/{}/cfd_tunnel/{}/token", account,
                                  pathEscape(tunnel.id)),
                      std::nullopt, &token);
        !st) {
      return common::fail(st.error());
    }
    // The result is a bare JSON string. Null passes this test but leaves the token empty, which
    // the check at the end refuses.
    if (!token.is_null() && !token.is_string()) {
      return common::fail(json::unmarshalTypeError(token, "string"));
    }
    if (token.is_string()) tunnel.token = token.get<std::string>();
  } else {
    json::Value body = object();
    // Makes Cloudflare hold the tunnel's configuration, which is what putIngress writes.
    body["config_src"] = "cloudflare";
    body["name"] = std::string(name);
    json::Value created;
    if (auto st = do_("POST", fmt::format("/accounts/{}/cfd_tunnel", account), body, &created);
        !st) {
      return common::fail(st.error());
    }
    if (!created.is_null()) {
      if (!created.is_object()) {
        return common::fail(json::unmarshalTypeError(created, "main.cfCreatedTunnel"));
      }
      json::ObjectReader r(created, "main.cfCreatedTunnel");
      r.get("id", tunnel.id);
      r.get("token", tunnel.token);
      if (!r.status()) return common::fail(r.status().error());
    }
  }
  // Covers both branches, so a returned tunnel has an id and a token.
  if (tunnel.id.empty() || tunnel.token.empty()) {
    return common::fail("cloudflare returned an empty tunnel id or token");
  }
  return tunnel;
}

common::Status cfClient::putIngress(std::string_view accountId, std::string_view tunnelId,
                                    std::string_view hostname, int port) const {
  json::Value origin = object();
  origin["noTLSVerify"] = true;
  json::Value rule = object();
  rule["hostname"] = std::string(hostname);
  rule["originRequest"] = std::move(origin);
  rule["service"] = fmt::format("https://localhost:{}", port);
  // Without a hostname this rule matches every request, and rules are tried in order, so it must
  // be pushed last; other hosts get a 404.
  json::Value catchAll = object();
  catchAll["service"] = "http_status:404";
  json::Value ingress = json::Value::array();
  ingress.push_back(std::move(rule));
  ingress.push_back(std::move(catchAll));
  json::Value config = object();
  config["ingress"] = std::move(ingress);
  json::Value body = object();
  body["config"] = std::move(config);
  return do_("PUT",
             fmt::format("/accounts/{}/cfd_tunnel/{}/configurations", pathEscape(accountId),
                         pathEscape(tunnelId)),
             body, nullptr);
}

common::Status cfClient::upsertDNS(std::string_view zoneId, std::string_view hostname,
                                   std::string_view tunnelId) const {
  // Looking up the CNAME first makes a repeated call update the record it finds instead of adding
  // a second one.
  const std::string zone = pathEscape(zoneId);
  json::Value found;
  if (auto st = do_("GET",
                    fmt::format("/zones/{}/dns_records?type=CNAME&name={}", zone,
                                queryEscape(hostname)),
                    std::nullopt, &found);
      !st) {
    return st;
  }
  auto ids = decodeIDList(found);
  if (!ids) return common::fail(ids.error());
  json::Value body = object();
  // The tunnel id is used unescaped here because it becomes part of a DNS name in the JSON body,
  // not of the URL.
  body["content"] = fmt::format("{}.{}", tunnelId, kTunnelDomain);
  body["name"] = std::string(hostname);
  // Has Cloudflare's edge answer for the name and carry the traffic, instead of publishing the
  // bare CNAME.
  body["proxied"] = true;
  body["type"] = "CNAME";
  if (!ids->empty()) {
    // PUT with the id of the first match points that record at this tunnel, whatever it pointed at
    // before.
    return do_("PUT", fmt::format("/zones/{}/dns_records/{}", zone, pathEscape(ids->front())),
               body, nullptr);
  }
  return do_("POST", fmt::format("/zones/{}/dns_records", zone), body, nullptr);
}

}  // namespace kessimbar::manager
