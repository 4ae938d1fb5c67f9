#include "manager/cli/archive_cli.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/words/nickname.hpp"

namespace kessimbar::manager::cli {

namespace json = common::json;
using common::Status;

namespace {

std::string shortKey(std::string_view fp) { return std::string(fp.substr(0, 12)); }

int usage(CliIO& io, const std::string& text) {
  io.err << text << "\n";
  return 2;
}

int list(CliIO& io, const std::string& base) {
  std::vector<std::string> ids;
  int code = peerAPI(io, base, net::http::verb::get, "/api/archives", std::nullopt,
                     [&](std::string_view body) -> Status {
                       auto doc = json::parseFirst(body);
                       if (!doc) return common::fail(doc.error());
                       if (!doc->is_object() || !doc->contains("archives")) return {};
                       for (const auto& a : (*doc)["archives"]) {
                         if (a.is_object() && a.contains("toolboxId") &&
                             a["toolboxId"].is_string()) {
                           ids.push_back(a["toolboxId"].get<std::string>());
                         }
                       }
                       return {};
                     });
  if (code != 0) return code;
  if (ids.empty()) {
    io.out << "No hosted archives. `archive create <toolboxId>` then `git push` a checkout at "
              "/git/<toolboxId>.\n";
  }
  for (const auto& id : ids) io.out << fmt::format("{}  /git/{}\n", id, id);
  return 0;
}

int create(CliIO& io, const std::string& base, int port, const std::string& id) {
  json::Value body = json::Value::object();
  body["toolboxId"] = id;
  std::string url;
  int code = peerAPI(io, base, net::http::verb::post, "/api/archives", json::compact(body),
                     [&](std::string_view text) {
                       return json::decodeInto(text, [&](json::ObjectReader& r) {
                         r.get("url", url);
                       });
                     });
  if (code != 0) return code;
  io.out << "Created. Seed it from a checkout:\n"
         << fmt::format("  git remote add origin https://127.0.0.1:{}{}\n", port, url)
         << "  git push origin main\n";
  return 0;
}

int rights(CliIO& io, const std::string& base, const std::string& id) {
  std::vector<std::string> read, push;
  int code = peerAPI(io, base, net::http::verb::get,
                     "/api/archives/" + escapePathSegment(id) + "/rights", std::nullopt,
                     [&](std::string_view text) {
                       return json::decodeInto(text, [&](json::ObjectReader& r) {
                         r.record("rights", [&](json::ObjectReader& lists) {
                           lists.get("read", read);
                           lists.get("push", push);
                         });
                       });
                     });
  if (code != 0) return code;
  if (read.empty() && push.empty()) {
    io.out << "No rights granted — only this machine (loopback) can read/push.\n";
    return 0;
  }
  io.out << fmt::format("{:<5} {:<13} {}\n", "RIGHT", "KEY", "NICKNAME");
  for (const auto& fp : read) {
    io.out << fmt::format("read  {}  {}\n", shortKey(fp), common::words::Nickname(fp));
  }
  for (const auto& fp : push) {
    io.out << fmt::format("push  {}  {}\n", shortKey(fp), common::words::Nickname(fp));
  }
  return 0;
}

int setRight(CliIO& io, const std::string& base, const std::string& verb, const Args& rest) {
  const std::string& id = rest[0];
  const std::string& mode = rest[1];
  json::Value body = json::Value::object();
  body["fingerprint"] = rest[2];
  body["mode"] = mode;
  body["allow"] = verb == "allow";
  std::string fingerprint;
  int code = peerAPI(io, base, net::http::verb::post,
                     "/api/archives/" + escapePathSegment(id) + "/rights", json::compact(body),
                     [&](std::string_view text) {
                       return json::decodeInto(text, [&](json::ObjectReader& r) {
                         r.get("fingerprint", fingerprint);
                       });
                     });
  if (code != 0) return code;
  io.out << fmt::format("{}: {} {} on {} ({})\n", verb, mode, shortKey(fingerprint), id,
                        common::words::Nickname(fingerprint));
  return 0;
}

}  // namespace

int runArchiveCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options) {
  auto port = findManagerAPI(options);
  if (!port) {
    io.err << "archive: " << port.error().message() << "\n";
    return 1;
  }
  const std::string base = fmt::format("https://127.0.0.1:{}", *port);
  const std::string verb = args.empty() ? "list" : args[0];
  const Args rest(args.empty() ? args.end() : args.begin() + 1, args.end());

  if (verb == "list") return list(io, base);
  if (verb == "create" || verb == "delete") {
    if (rest.size() != 1) {
      return usage(io, fmt::format("usage: kessimbar-manager archive {} <toolboxId>", verb));
    }
    if (verb == "create") return create(io, base, *port, rest[0]);
    int code = peerAPI(io, base, net::http::verb::delete_,
                       "/api/archives/" + escapePathSegment(rest[0]));
    if (code == 0) io.out << "Deleted (repo + its rights).\n";
    return code;
  }
  if (verb == "rights") {
    if (rest.size() != 1) return usage(io, "usage: kessimbar-manager archive rights <toolboxId>");
    return rights(io, base, rest[0]);
  }
  if (verb == "allow" || verb == "deny") {
    if (rest.size() != 3 || (rest[1] != "read" && rest[1] != "push")) {
      return usage(io, fmt::format("usage: kessimbar-manager archive {} <toolboxId> read|push "
                                   "<key-fingerprint-prefix>",
                                   verb));
    }
    return setRight(io, base, verb, rest);
  }
  return usage(io, "usage: kessimbar-manager archive create|list|delete|rights|allow|deny");
}

int runArchiveCLI(const Args& args, CliIO& io) { return runArchiveCLIWith(args, io, {}); }

}  // namespace kessimbar::manager::cli
