/*
 * Gives an instance's toolbox, a git repository, new content in one of two ways: replacing its
 * tracked files from a seed and committing the result, or attaching it to an origin and resetting
 * it to that origin's main. Both entry points resolve the directory through instanceToolboxDir()
 * and must pass requireOwnToolboxRepo() before they change anything. The seed path verifies the
 * seed before it deletes files. The re-link path first settles a RelinkOrigin, on a peer or on
 * this manager, then writes git configuration and takes that back if a later step fails.
 */
#include "manager/core/update.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/x509.hpp"
#include "manager/archives/archive_id.hpp"
#include "manager/archives/git.hpp"
#include "manager/archives/origin_pin.hpp"
#include "manager/archives/store.hpp"
#include "manager/archives/upstream.hpp"
#include "manager/checkouts/registry.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/sources.hpp"
#include "manager/peers/peer_client.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/seeds/kpak.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Status;

namespace {

// <root>/<serverId>/toolbox after the id check.
common::Result<std::string> instanceToolboxDir(const std::string& serverId) {
  // The check comes before the id is used as a path component, so a rejected id never reaches the
  // file system.
  if (auto st = common::checkPathID(serverId, "server"); !st) return common::fail(st.error());
  return instancesRootPath({serverId, "toolbox"});
}

// The DER of the first certificate in manager-cert.pem.
common::Result<std::string> localCertificateDer() {
  auto files = managerIdentityPEMs();
  if (!files) return common::fail(files.error());
  auto pem = common::readFile(files->cert);
  if (!pem) return common::fail(pem.error());
  auto block = common::x509::pemDecodeFirst(*pem);
  if (!block) return common::failf("{} holds no PEM block", files->cert);
  return block->bytes;
}

// Where a re-link fetches from and which certificate stands behind it.
struct RelinkOrigin {
  std::string url;
  // pinOriginCertificate() ties this to url. For a peer it comes from the probe just made, for
  // this manager from its own certificate file.
  std::string certDer;
  bool clientIdentity = false;  // present the manager identity (a peer's origin)
};

common::Result<RelinkOrigin> peerOrigin(const RelinkContext& ctx, const Peer& peer,
                                        const std::string& toolboxId) {
  // The id becomes part of a URL that git is sent to.
  if (!validArchiveID(toolboxId)) {
    return common::failf("invalid toolbox id {}", common::goQuote(toolboxId));
  }
  auto probe = probePeerAt(peer.host, peer.port, ctx.identity);
  if (!probe) return common::failWrap("peer unreachable", probe.error());
  // Fingerprint and certificate come from the same probe result, so the certificate handed on for
  // pinning is the one reported with the fingerprint that matched.
  if (probe->fingerprint != peer.fingerprint) {
    return common::failf(
        "the manager at {}:{} no longer matches the pinned fingerprint — refusing", peer.host,
        peer.port);
  }
  return RelinkOrigin{fmt::format("https://{}/git/{}", peerAuthority(peer.host, peer.port),
                                  toolboxId),
                      std::move(probe->certificate), true};
}

common::Result<RelinkOrigin> localOrigin(const RelinkContext& ctx, const std::string& toolboxId) {
  auto archive = archivePath(toolboxId);
  if (!archive) return common::fail(archive.error());
  // A missing archive is reported here, while the toolbox is still untouched, instead of surfacing
  // later as a failed fetch.
  if (!common::lexists(*archive)) {
    return common::failf("no hosted archive for {} on this manager", toolboxId);
  }
  auto der = localCertificateDer();
  if (!der) return common::fail(der.error());
  // The origin is this manager's own port on the loopback address. No client identity is needed,
  // so linkToOrigin() leaves http.sslCert and http.sslKey unset.
  return RelinkOrigin{fmt::format("https://127.0.0.1:{}/git/{}", ctx.apiPort, toolboxId),
                      std::move(*der), false};
}

// Takes back everything a re-link wrote into the toolbox's git configuration. Outcomes are
// ignored: a step that finds nothing to remove is fine.
void undoRelink(const std::string& toolboxDir, const RelinkOrigin& origin) {
  (void)runGit(toolboxDir, {"remote", "remove", "origin"});
  (void)runGit(toolboxDir, {"config", "--remove-section", "http." + origin.url});
  // A local re-link does not write these two keys, so values that were there before it must
  // survive the undo.
  if (origin.clientIdentity) {
    (void)runGit(toolboxDir, {"config", "--unset", "http.sslCert"});
    (void)runGit(toolboxDir, {"config", "--unset", "http.sslKey"});
  }
}

// The steps after the origin was added; the caller undoes them all on failure.
Status linkToOrigin(const std::string& toolboxDir, const RelinkOrigin& origin) {
  // The pin and the client identity have to be configured before the fetch, the first step here
  // that connects to the origin.
  if (auto st = pinOriginCertificate(toolboxDir, origin.url, origin.certDer); !st) return st;
  if (origin.clientIdentity) {
    auto files = managerIdentityPEMs();
    if (!files) return common::fail(files.error());
    // Git keeps the paths of the two files, not their contents, so later fetches read them from
    // the same place.
    if (auto st = runGit(toolboxDir, {"config", "http.sslCert", files->cert}); !st) return st;
    if (auto st = runGit(toolboxDir, {"config", "http.sslKey", files->key}); !st) return st;
  }
  // Until this succeeds only configuration has been written; the branch and the working files
  // change from the reset on.
  if (auto st = runGitEnv(toolboxDir, remoteGitEnv(), {"fetch", "origin", "main"}); !st) {
    return common::failWrap("fetching the origin", st.error());
  }
  // Nothing is merged: the current branch moves to origin/main, and uncommitted changes to tracked
  // files are dropped.
  if (auto st = runGit(toolboxDir, {"reset", "--hard", "origin/main"}); !st) return st;
  // A toolbox made by `git init` sits on git's default branch, which need not be "main".
  if (auto st = runGit(toolboxDir, {"branch", "-M", "main"}); !st) return st;
  // This comes last because it needs a local main, which the rename has just ensured. With the
  // upstream set, a plain pull on main knows its source.
  return runGit(toolboxDir, {"branch", "--set-upstream-to=origin/main", "main"});
}

// The new seed's manifest as an object: JSON null counts as an empty one. Errors: "new seed's
// toolbox.json: %w".
common::Result<json::Value> seedManifestObject(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return common::failWrap("new seed's toolbox.json", parsed.error());
  json::Value obj = std::move(*parsed);
  if (obj.is_null()) return json::Value::object();
  // The caller sets keys on the result, so arrays, strings and numbers are refused.
  if (!obj.is_object()) {
    return common::failWrap("new seed's toolbox.json",
                            json::unmarshalTypeError(obj, "map[string]interface {}"));
  }
  return obj;
}

}  // namespace

// Keeps the instance's id across the change of seed: the id is read from the old manifest before
// that file is removed and written into the new one before the commit.
Status seedUpdateInstance(const std::string& serverId, const std::string& seedPath,
                          const std::string& seedId) {
  auto dir = instanceToolboxDir(serverId);
  if (!dir) return common::fail(dir.error());
  const std::string toolboxDir = *dir;
  const std::string manifest = common::pathJoin({toolboxDir, "toolbox.json"});

  if (!common::lexists(manifest)) return common::failf("no toolbox for {}", serverId);
  auto text = common::readFile(manifest);
  if (!text) return common::fail(text.error());
  std::string instanceId;
  auto decoded = json::decodeInto(*text, [&](json::ObjectReader& r) { r.get("id", instanceId); });
  // An empty id stops the update here, since there would be nothing to carry over into the new
  // manifest.
  if (!decoded || instanceId.empty()) return common::fail("instance toolbox.json unreadable");

  if (auto st = requireOwnToolboxRepo(toolboxDir); !st) return st;
  // The whole new seed is checked before a tracked file goes: a seed that cannot be unrolled,
  // or whose manifest is no object, leaves the toolbox as it was.
  auto verified = verifyKpak(seedPath);
  if (!verified) return common::failWrap("unrolling the new seed", verified.error());
  if (auto obj = seedManifestObject(*verified); !obj) return common::fail(obj.error());
  // With -z git ends each path with a NUL and does not quote unusual names, so a path containing a
  // newline stays whole. The list is taken before unrolling and therefore names the old files;
  // untracked ones are not on it and are not removed.
  auto tracked = runGitOutput(toolboxDir, {"ls-files", "-z"});
  if (!tracked) return common::failWrap(kToolboxNotARepo, tracked.error());

  // Every tracked path is removed as one file; what cannot be removed, and folders, stay.
  std::string_view rest = *tracked;
  while (!rest.empty()) {
    // For "a", NUL, "b/c", NUL the first round yields a and drops 2 characters, the second yields
    // b/c and drops 4, which empties rest. Without a closing NUL, find() returns npos and the
    // minimum cuts it to the remaining length.
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view rel = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!rel.empty()) (void)std::remove(common::pathJoin({toolboxDir, std::string(rel)}).c_str());
  }

  if (auto st = extractKpak(seedPath, toolboxDir); !st) {
    return common::failWrap("unrolling the new seed", st.error());
  }

  auto seedText = common::readFile(manifest);
  if (!seedText) return common::fail(seedText.error());
  auto parsed = seedManifestObject(*seedText);
  if (!parsed) return common::fail(parsed.error());
  json::Value obj = std::move(*parsed);

  std::string name;
  // A missing name, or one that is not a string, is recorded as an empty string in seededFrom.
  if (auto it = obj.find("name"); it != obj.end() && it->is_string()) {
    name = it->get<std::string>();
  }
  // The seed's own id gives way to the instance's, and a seededFrom that the seed brought along is
  // replaced as a whole below.
  obj["id"] = instanceId;
  json::Value seededFrom = json::Value::object();
  seededFrom["at"] = common::formatRFC3339(std::chrono::system_clock::now(), true);
  seededFrom["id"] = seedId;
  seededFrom["name"] = name;
  obj["seededFrom"] = std::move(seededFrom);
  numbersToDoubles(obj);
  // Sorting waits until the last key is set, so that id and seededFrom are put in order too.
  json::sortKeys(obj, true);
  if (auto st = common::writeFileAtomic(common::PathBelow{toolboxDir, "toolbox.json"},
                                       json::indented(obj, true), 0644);
      !st) {
    return st;
  }

  // Staging with -A also records the deletion of tracked files that the new seed no longer has. It
  // must follow the manifest write, or the commit would hold the seed's id.
  if (auto st = runGit(toolboxDir, {"add", "-A"}); !st) return st;
  // The -c settings apply to this one command, so the commit depends on no configured identity or
  // signing key and leaves the repository's configuration as it is.
  return runGit(toolboxDir,
                {"-c", "user.name=" + std::string(kToolboxCommitterName), "-c",
                 "user.email=" + std::string(kToolboxCommitterEmail), "-c", "commit.gpgsign=false",
                 "commit", "--quiet", "-m", "Update from seed " + seedId});
}

Status relinkInstance(const RelinkContext& ctx, const std::string& serverId,
                      const std::optional<Peer>& peer, const std::string& toolboxId) {
  auto dir = instanceToolboxDir(serverId);
  if (!dir) return common::fail(dir.error());
  const std::string toolboxDir = *dir;

  if (auto st = requireOwnToolboxRepo(toolboxDir); !st) return st;
  auto hasOrigin = gitHasOrigin(toolboxDir);
  if (!hasOrigin) return common::failWrap(kToolboxNotARepo, hasOrigin.error());
  // Refusing an existing origin also protects it from undoRelink(), which removes whatever remote
  // is called origin; past this point that can only be the one added below.
  if (*hasOrigin) {
    return common::fail(
        "this instance already has an origin — it is a topology member, not an unlinked deploy "
        "(updates flow by pull)");
  }

  // An unreachable peer, a changed fingerprint or a missing archive ends the call here, before any
  // configuration is written.
  auto origin = peer ? peerOrigin(ctx, *peer, toolboxId) : localOrigin(ctx, toolboxId);
  if (!origin) return common::fail(origin.error());

  if (auto st = runGit(toolboxDir, {"remote", "add", "origin", origin->url}); !st) return st;
  if (auto st = linkToOrigin(toolboxDir, *origin); !st) {
    // The undo's own results are dropped, so the caller gets the error of the step that failed.
    undoRelink(toolboxDir, *origin);
    return st;
  }
  return {};
}

}  // namespace kessimbar::manager
