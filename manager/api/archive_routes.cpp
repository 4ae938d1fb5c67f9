/*
 * Answers the archive part of the management API: listing, creating and deleting hosted git
 * repositories, setting who may read or push, linking one to an upstream, and downloading its
 * contents. A single handler in the route table picks the operation by method and path ending, and
 * the functions behind it check the input, call the archive helpers and turn their errors into
 * status codes. Input that names a folder or a secret of this machine is accepted from loopback
 * callers only. Installing the routes also creates the git handler, which works with the same key
 * and rights stores, so a right set here governs git access too.
 */
#include "manager/api/archive_routes.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/words/nickname.hpp"
#include "manager/archives/git.hpp"
#include "manager/archives/git_download.hpp"
#include "manager/archives/git_http.hpp"
#include "manager/archives/store.hpp"
#include "manager/archives/upstream.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

// The final slash keeps the collection itself, "/api/archives", from being taken for an archive
// with an empty id.
constexpr std::string_view kPrefix = "/api/archives/";

// The id between the prefix and `suffix` (Go's TrimSuffix(TrimPrefix(...))).
std::string idOf(std::string_view path, std::string_view suffix) {
  // The path must begin with the prefix, which handleArchives checks before it calls a route that
  // uses this. "/api/archives/demo/rights" becomes "demo/rights" here and "demo" below.
  path.remove_prefix(kPrefix.size());
  // The test is needed although the path was matched by this ending: in "/api/archives/rights" the
  // slash belongs to the prefix, so "rights" remains and is kept as the id.
  if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return std::string(path);
}

// The archive of a validated id; nullopt once an error was answered.
std::optional<std::string> validatedArchive(ApiCall& c, const std::string& id) {
  // The id comes from the URL, so it is judged here before any path made from it touches the disk:
  // 400 for a bad id, 404 for a good one without an archive.
  auto path = archivePath(id);
  if (!path) {
    writeJSONError(c.w, 400, path.error().message());
    return std::nullopt;
  }
  if (!common::lexists(*path)) {
    writeJSONError(c.w, 404, "no such archive");
    return std::nullopt;
  }
  return *path;
}

// Asks whether the caller is on this machine, which decides about input that refers to local
// folders, secrets or mirrors.
bool loopbackCaller(const ApiCall& c) { return isLoopbackRequest(c.info); }

void listRoute(ApiCall& c) {
  auto ids = listArchives();
  if (!ids) return writeJSONError(c.w, 500, ids.error().message());
  json::Value list = json::Value::array();
  for (const std::string& id : *ids) {
    const std::string path = *archivePath(id);
    json::Value rec = json::Value::object();
    rec["toolboxId"] = id;
    struct stat st {};
    // If stat() fails, the entry is listed without a time instead of failing the whole list.
    if (::stat(path.c_str(), &st) == 0) {
      // Milliseconds since the epoch, from the folder's last modification: 5 s and 250000000 ns
      // give 5250. The cast comes before the multiplication, so the product is computed in 64
      // bits.
      rec["createdAt"] = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                         st.st_mtim.tv_nsec / 1000000;
    }
    const ArchiveMeta meta = readArchiveMeta(path);
    rec["role"] = meta.role;
    if (meta.upstream) {
      rec["flagBranch"] = meta.upstream->flagBranch;
      // The URL is read from the repository's git configuration. If git cannot give it, the field
      // is left out and the rest of the entry stands.
      if (auto url = runGitOutput(path, {"remote", "get-url", "upstream"})) {
        // An upstream URL may carry a user name and password, which must not show up in a listing.
        rec["upstreamUrl"] = redactURLCredentials(common::trimSpace(*url));
      }
    }
    list.push_back(std::move(rec));
  }
  json::Value v = json::Value::object();
  v["archives"] = std::move(list);
  writeJSON(c.w, 200, v);
}

// Cleans up after a failed creation. The error is dropped because the caller is already answering
// with the failure that led here.
void removeArchiveDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// All checks on the input run before anything is created; once the folder exists, each failure
// removes it again before answering.
void createRoute(ApiCall& c) {
  std::string toolboxId, fromCheckout, role;
  auto st = decodeStrings(
      c.r, {{"toolboxId", toolboxId}, {"fromCheckout", fromCheckout}, {"role", role}});
  // A body that cannot be decoded gets the same answer as a missing id, so {"toolboxId":5} is
  // answered with "toolboxId is required".
  if (!st || toolboxId.empty()) return writeJSONError(c.w, 400, "toolboxId is required");
  if (role.empty()) role = kRoleOrigin;
  if (role != kRoleOrigin && role != kRoleMirror) {
    return writeJSONError(
        c.w, 400, "role must be origin or mirror (synthetic-origin comes from the upstream verb)");
  }
  if (role == kRoleMirror && !fromCheckout.empty()) {
    return writeJSONError(c.w, 400,
                          "a mirror is not seeded from a checkout — the origin pushes into it");
  }
  // Otherwise a remote caller could have any git folder of this machine copied into an archive and
  // then read it from there.
  if (!fromCheckout.empty() && !loopbackCaller(c)) {
    return writeJSONError(c.w, 403,
                          "fromCheckout names a folder of this machine: only a caller on this "
                          "machine (loopback) may give it");
  }
  // A checkout that cannot be hosted is refused before the archive exists.
  if (!fromCheckout.empty()) {
    if (auto hostable = checkHostableCheckout(toolboxId, fromCheckout); !hostable) {
      return writeJSONError(c.w, 409, hostable.error().message());
    }
  }
  auto path = createArchive(toolboxId);
  if (!path) return writeJSONError(c.w, 400, path.error().message());
  ArchiveMeta meta;
  meta.role = role;
  meta.createdAt = archiveTimestampNow();
  // The record holds the role, so an archive without it is not left behind.
  if (auto written = writeArchiveMeta(*path, meta); !written) {
    removeArchiveDir(*path);
    return writeJSONError(c.w, 500, written.error().message());
  }
  if (!fromCheckout.empty()) {
    const auto& chain = c.ctx.identity.cert.chain;
    // Seeding gets the manager's current HTTP port and the first certificate of its chain; an
    // empty chain is passed as an empty text, since front() needs an element.
    auto seeded = hostFromCheckout(c.ctx.httpPort.load(), chain.empty() ? "" : chain.front(),
                                   toolboxId, fromCheckout);
    if (!seeded) {
      removeArchiveDir(*path);
      return writeJSONError(c.w, 409, seeded.error().message());
    }
  }
  json::Value v = okAnswer();
  v["toolboxId"] = toolboxId;
  v["path"] = *path;
  v["url"] = "/git/" + toolboxId;
  // A failed seeding has already returned, so a checkout that was given is a checkout that was
  // hosted.
  v["seeded"] = !fromCheckout.empty();
  writeJSON(c.w, 200, v);
}

void getRightsRoute(ApiCall& c) {
  const std::string id = idOf(c.r.path(), "/rights");
  if (!c.ctx.archiveRights) return writeJSONError(c.w, 503, "rights store unavailable");
  ArchiveRightsLists lists = c.ctx.archiveRights->For(id);
  json::Value rights = json::Value::object();
  rights["read"] = json::listOrNull(lists.read);
  rights["push"] = json::listOrNull(lists.push);
  json::Value v = json::Value::object();
  v["toolboxId"] = id;
  v["rights"] = std::move(rights);
  writeJSON(c.w, 200, v);
}

void setRightsRoute(ApiCall& c) {
  const std::string id = idOf(c.r.path(), "/rights");
  std::string fingerprint, mode;
  // Optional, so that a missing "allow" can be told from false: without it the right is granted,
  // and only an explicit false takes it away.
  std::optional<bool> allow;
  auto st = decodeJSON(c.r, [&](json::ObjectReader& r) {
    r.get("fingerprint", fingerprint);
    r.get("mode", mode);
    r.get("allow", allow);
  });
  if (!st || fingerprint.empty() || mode.empty()) {
    return writeJSONError(c.w, 400, "fingerprint and mode (read|push) are required");
  }
  // The key store is needed as well, because the fingerprint is resolved against it.
  if (!c.ctx.archiveRights || !c.ctx.keys) {
    return writeJSONError(c.w, 503, "rights store unavailable");
  }
  // Turns a prefix into the full fingerprint, so the right is stored under the complete key and
  // stays clear when another key with a similar start is enrolled later.
  auto full = c.ctx.keys->Resolve(fingerprint);
  if (!full) {
    return writeJSONError(c.w, 404,
                          "no unique ENROLLED key matches that fingerprint (min 12 chars) — "
                          "rights attach to enrolled identities");
  }
  const bool granted = allow.value_or(true);
  if (auto set = c.ctx.archiveRights->Set(id, mode, *full, granted); !set) {
    // A refused mode is the caller's mistake; a file that cannot be written is ours.
    const bool badMode = mode != "read" && mode != "push";
    return writeJSONError(c.w, badMode ? 400 : 500, set.error().message());
  }
  json::Value v = okAnswer();
  v["toolboxId"] = id;
  v["fingerprint"] = *full;
  v["mode"] = mode;
  v["allow"] = granted;
  writeJSON(c.w, 200, v);
}

void upstreamRoute(ApiCall& c) {
  // The archive is checked before the body is read, so an unknown id gives 404 whatever the body
  // holds.
  auto path = validatedArchive(c, idOf(c.r.path(), "/upstream"));
  if (!path) return;
  std::string url, flagBranch, upstreamBranch, credentialSecret;
  auto st = decodeStrings(c.r, {{"url", url},
                                {"flagBranch", flagBranch},
                                {"upstreamBranch", upstreamBranch},
                                {"credentialSecret", credentialSecret}});
  if (!st || url.empty()) return writeJSONError(c.w, 400, "url is required");
  // The check is told whether the caller is local, as the URLs it accepts may depend on that.
  if (auto refusal = checkUpstreamURL(url, loopbackCaller(c))) {
    return writeJSONError(c.w, 400, *refusal);
  }
  // Empty means not given and is no error: the flag branch gets its default below, and an empty
  // upstream branch is passed on as it is.
  if (!flagBranch.empty()) {
    if (auto refusal = checkBranchName("flagBranch", flagBranch)) {
      return writeJSONError(c.w, 400, *refusal);
    }
  }
  if (!upstreamBranch.empty()) {
    if (auto refusal = checkBranchName("upstreamBranch", upstreamBranch)) {
      return writeJSONError(c.w, 400, *refusal);
    }
  }
  if (!credentialSecret.empty() && !loopbackCaller(c)) {
    return writeJSONError(c.w, 403,
                          "credentialSecret names a secret of this machine: only a caller on "
                          "this machine (loopback) may give it");
  }
  // The default is derived from the manager's certificate, so one manager keeps the same branch
  // name and managers sharing an upstream get names of their own.
  if (flagBranch.empty()) flagBranch = "kessimbar/" + common::words::Nickname(c.ctx.certFingerprint);
  auto meta = setArchiveUpstream(*path, url, flagBranch, upstreamBranch, credentialSecret);
  if (!meta) return writeJSONError(c.w, 409, meta.error().message());
  // The link is already stored, so a failed publication does not turn the answer into an error: it
  // stays 200, with "published" false and the reason beside it.
  auto published = publishFlagBranch(*path);
  json::Value v = okAnswer();
  v["role"] = meta->role;
  v["flagBranch"] = flagBranch;
  v["published"] = static_cast<bool>(published);
  if (!published) v["publishError"] = published.error().message();
  writeJSON(c.w, 200, v);
}

void publishRoute(ApiCall& c) {
  auto path = validatedArchive(c, idOf(c.r.path(), "/publish"));
  if (!path) return;
  // Publishing is the whole request here, so its failure is the answer, unlike in upstreamRoute.
  if (auto st = publishFlagBranch(*path); !st) {
    return writeJSONError(c.w, 409, st.error().message());
  }
  writeJSON(c.w, 200, okAnswer());
}

void statusRoute(ApiCall& c) {
  auto path = validatedArchive(c, idOf(c.r.path(), "/upstream-status"));
  if (!path) return;
  auto status = upstreamStatus(*path);
  // 502 marks the failure as one met while dealing with another server, not as a mistake in the
  // request.
  if (!status) return writeJSONError(c.w, 502, status.error().message());
  writeJSON(c.w, 200, *status);
}

void seedRoute(ApiCall& c) {
  const std::string id = idOf(c.r.path(), "/seed");
  auto path = validatedArchive(c, id);
  if (!path) return;
  // A remote caller is sent to the origin instead; a caller on this machine may still export from
  // a mirror.
  if (readArchiveMeta(*path).role == kRoleMirror && !loopbackCaller(c)) {
    return writeJSONError(
        c.w, 403, "this archive is a MIRROR — it serves no reads; export from the toolbox's origin");
  }
  serveGitArchive(c.w, *path, archiveTree(*path), id, {});
}

void deleteRoute(ApiCall& c) {
  // There is no ending to strip: everything after the prefix is the id, "demo" for
  // "/api/archives/demo".
  auto path = validatedArchive(c, std::string(c.r.path().substr(kPrefix.size())));
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove_all(*path, ec);
  if (ec) {
    return writeJSONError(c.w, 500,
                          common::Error::fromErrno("unlinkat " + *path, ec.value()).message());
  }
  // Rights are stored apart from the repository. Left in place, they would apply to a new archive
  // created under the same id.
  if (c.ctx.archiveRights) {
    const std::string id = std::string(c.r.path().substr(kPrefix.size()));
    if (auto st = c.ctx.archiveRights->RemoveToolbox(id); !st) {
      return writeJSONError(c.w, 500, st.error().message());
    }
  }
  writeJSON(c.w, 200, okAnswer());
}

void handleArchives(ApiCall& c) {
  const std::string& m = c.r.method();
  const std::string_view p = c.r.path();
  const bool sub = p.starts_with(kPrefix);
  auto is = [&](std::string_view method, std::string_view suffix) {
    // Matching whole endings keeps "/upstream" and "/upstream-status" apart, whichever is tested
    // first.
    return m == method && sub && p.ends_with(suffix);
  };
  if (m == "GET" && p == "/api/archives") return listRoute(c);
  if (m == "POST" && p == "/api/archives") return createRoute(c);
  if (is("GET", "/rights")) return getRightsRoute(c);
  if (is("POST", "/rights")) return setRightsRoute(c);
  if (is("POST", "/upstream")) return upstreamRoute(c);
  if (is("POST", "/publish")) return publishRoute(c);
  if (is("GET", "/upstream-status")) return statusRoute(c);
  if (is("GET", "/seed")) return seedRoute(c);
  // Takes any path below the prefix, since a deletion has no ending of its own.
  if (m == "DELETE" && sub) return deleteRoute(c);
  writeJSONError(c.w, 404, "Not found");
}

}  // namespace

// Finds something that git can export. HEAD is preferred; if it leads nowhere, a branch is chosen,
// "main" before others. When nothing fits, the result is still "HEAD", so the caller gets a usable
// argument and git itself reports the problem.
std::string archiveTree(const std::string& repoDir) {
  auto git = platform::resolveBinary("git");
  if (!git) return "HEAD";
  auto run = [&](std::vector<std::string> args) {
    platform::SpawnOptions so;
    so.program = *git;
    so.args = std::move(args);
    so.env = gitEnv(*git);
    return platform::runCapture(so);
  };
  // Succeeds only if HEAD leads to an actual tree. It does not when HEAD names a branch that was
  // never pushed, for instance "master" in a repository that received only "main".
  auto head = run({"-C", repoDir, "rev-parse", "--verify", "-q", "HEAD^{tree}"});
  if (head && head->status.success()) return "HEAD";
  auto refs = run({"-C", repoDir, "for-each-ref", "--format=%(refname)", "refs/heads"});
  if (!refs || !refs->status.success()) return "HEAD";
  // Branch names come from whoever pushed: one that git's ref rules or ours refuse (such as
  // "--output=<file>") is passed over, and the one chosen goes to git as its full ref.
  std::vector<std::string> names;
  std::string word;
  // The added space ends the last word, so it is handled inside the loop like the others.
  // "refs/heads/dev" and "refs/heads/main" on two lines give the names "dev" and "main".
  for (char ch : refs->out + " ") {
    if (!common::isSpace(static_cast<unsigned char>(ch))) {
      word += ch;
      continue;
    }
    std::string_view name = word;
    if (name.starts_with("refs/heads/")) name.remove_prefix(std::string_view("refs/heads/").size());
    // checkBranchName returns a refusal or nothing, so the negation keeps the names it accepts.
    // Empty words come from consecutive white space.
    if (!word.empty() && !checkBranchName("branch", name)) names.emplace_back(name);
    word.clear();
  }
  if (names.empty()) return "HEAD";
  for (const auto& n : names) {
    if (n == "main") return branchRef(n);
  }
  // Without a "main" the first accepted name is used; git lists refs sorted by name, so the choice
  // does not change from call to call.
  return branchRef(names.front());
}

void installArchiveRoutes(ApiContext& ctx) {
  ctx.routes["/api/archives"] = handleArchives;
  // Tasks already placed in the context are kept, so its owner can share them. They must exist
  // before the next line, which hands them to the git handler.
  if (!ctx.gitPublishTasks) ctx.gitPublishTasks = std::make_shared<PublishTasks>();
  // The stores are passed as they are at this moment, so the context has to be given its keys and
  // rights before the routes are installed.
  ctx.gitHandler = gitArchiveHandler({ctx.keys, ctx.archiveRights, ctx.gitPublishTasks, {}});
}

}  // namespace kessimbar::manager
