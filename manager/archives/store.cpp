#include "manager/archives/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <filesystem>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "manager/archives/archive_id.hpp"
#include "manager/archives/git.hpp"
#include "manager/archives/origin_pin.hpp"
#include "manager/roots/bundle.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Result;
using common::Status;

namespace {

constexpr std::string_view kMetaFile = "kessimbar.json";

// Sets `field` from `v` when `v` is a string; any other type leaves it as it was.
void takeString(const json::Value& v, std::string& field) {
  if (v.is_string()) field = v.get<std::string>();
}

ArchiveUpstream decodeUpstream(const json::Value& obj, ArchiveUpstream up) {
  for (const auto& [key, v] : obj.items()) {
    if (json::keyMatchesField(key, "flagBranch")) takeString(v, up.flagBranch);
    if (json::keyMatchesField(key, "upstreamBranch")) takeString(v, up.upstreamBranch);
    if (json::keyMatchesField(key, "credentialSecret")) takeString(v, up.credentialSecret);
  }
  return up;
}

}  // namespace

std::string ArchiveUpstream::upstreamBranchOrMain() const {
  return upstreamBranch.empty() ? "main" : upstreamBranch;
}

Result<std::string> archivesRoot() { return instancesRootPath({"_archives"}); }

Result<std::string> archivePath(std::string_view toolboxId) {
  if (!validArchiveID(toolboxId)) {
    return common::failf("invalid toolbox id {}", common::goQuote(toolboxId));
  }
  auto root = archivesRoot();
  if (!root) return root;
  return common::pathJoin({*root, std::string(toolboxId) + ".git"});
}

Result<std::string> createArchive(std::string_view toolboxId) {
  auto path = archivePath(toolboxId);
  if (!path) return path;
  if (common::lexists(*path)) return common::failf("archive for {} already exists", toolboxId);
  if (auto st = runGit("", {"init", "--bare", "-b", "main", *path}); !st) {
    return common::fail(st.error());
  }
  if (auto st = runGit(*path, {"config", "http.receivepack", "true"}); !st) {
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
    return common::fail(st.error());
  }
  return path;
}

Result<std::vector<std::string>> listArchives() {
  auto root = archivesRoot();
  if (!root) return common::fail(root.error());
  auto entries = common::readDir(*root);
  if (!entries) {
    if (entries.error().isNotExist()) return std::vector<std::string>{};
    return common::fail(entries.error());
  }
  std::vector<std::string> ids;
  for (const auto& e : *entries) {
    if (!e.isDir() || !e.name.ends_with(".git")) continue;
    std::string id = e.name.substr(0, e.name.size() - 4);
    if (validArchiveID(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

ArchiveMeta readArchiveMeta(const std::string& archiveDir) {
  ArchiveMeta meta;
  auto text = common::readFile(common::pathJoin({archiveDir, kMetaFile}));
  if (text) {
    auto doc = json::parse(*text);
    if (doc && doc->is_object()) {
      for (const auto& [key, v] : doc->items()) {
        if (json::keyMatchesField(key, "role")) takeString(v, meta.role);
        if (json::keyMatchesField(key, "createdAt")) takeString(v, meta.createdAt);
        if (json::keyMatchesField(key, "upstream")) {
          if (v.is_null()) {
            meta.upstream.reset();
          } else if (v.is_object()) {
            meta.upstream = decodeUpstream(v, meta.upstream.value_or(ArchiveUpstream{}));
          }
        }
      }
    }
  }
  if (meta.role.empty()) meta.role = kRoleOrigin;
  return meta;
}

std::string encodeArchiveMeta(const ArchiveMeta& meta) {
  json::Value v = json::Value::object();
  v["role"] = meta.role;
  if (meta.upstream) {
    json::Value up = json::Value::object();
    up["flagBranch"] = meta.upstream->flagBranch;
    if (!meta.upstream->upstreamBranch.empty()) {
      up["upstreamBranch"] = meta.upstream->upstreamBranch;
    }
    if (!meta.upstream->credentialSecret.empty()) {
      up["credentialSecret"] = meta.upstream->credentialSecret;
    }
    v["upstream"] = std::move(up);
  }
  if (!meta.createdAt.empty()) v["createdAt"] = meta.createdAt;
  return json::indented(v, true);
}

Status writeArchiveMeta(const std::string& archiveDir, const ArchiveMeta& meta) {
  return common::writeFileAtomic(common::pathJoin({archiveDir, kMetaFile}),
                                 encodeArchiveMeta(meta), 0644);
}

std::string archiveTimestampNow() {
  return common::formatRFC3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), true);
}

Status checkHostableCheckout(std::string_view toolboxId, const std::string& checkoutDir) {
  auto manifest = common::readFile(common::pathJoin({checkoutDir, "toolbox.json"}));
  if (!manifest) return common::failf("{} is not a toolbox checkout (no toolbox.json)", checkoutDir);
  std::string id;
  auto decoded = json::decodeInto(*manifest, [&](json::ObjectReader& r) { r.get("id", id); });
  if (!decoded || id.empty()) return common::fail("toolbox.json has no readable id");
  if (id != toolboxId) {
    return common::failf(
        "checkout carries id {}, not {} — refusing to host under a different identity", id,
        toolboxId);
  }
  // Git in a folder without a repository of its own would push the HEAD of a repository
  // around it, and give that one the new origin.
  if (auto own = requireOwnRepository(checkoutDir); !own) {
    return common::failWrap(kCheckoutNotARepo, own.error());
  }
  return {};
}

Status hostFromCheckout(int apiPort, std::string_view managerCertDer, std::string_view toolboxId,
                        const std::string& checkoutDir) {
  if (auto st = checkHostableCheckout(toolboxId, checkoutDir); !st) return st;
  auto path = archivePath(toolboxId);
  if (!path) return common::fail(path.error());
  if (auto st = runGit(checkoutDir, {"push", *path, "HEAD:refs/heads/main"}); !st) {
    return common::failWrap("pushing checkout HEAD into the new origin", st.error());
  }
  const std::string url = fmt::format("https://127.0.0.1:{}/git/{}", apiPort, toolboxId);
  if (runGit(checkoutDir, {"remote", "get-url", "origin"})) return {};
  if (auto st = runGit(checkoutDir, {"remote", "add", "origin", url}); !st) return st;
  return pinOriginCertificate(checkoutDir, url, managerCertDer);
}

}  // namespace kessimbar::manager
