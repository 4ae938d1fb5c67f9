#include "manager/archives/upstream.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "manager/archives/git.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/folders.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Result;
using common::Status;

namespace {

constexpr std::string_view kAllowProtocol = "GIT_ALLOW_PROTOCOL=https:http:ssh:git:file";

// One lock per archive path, created on first use and kept.
std::mutex& publishLockFor(const std::string& archiveDir) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mapMu);
  auto& slot = locks[archiveDir];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The environment for git that reaches the upstream; removes its askpass script when dropped.
struct CredentialEnv {
  std::vector<std::string> entries;
  std::string script;
  CredentialEnv() = default;
  CredentialEnv(const CredentialEnv&) = delete;
  CredentialEnv& operator=(const CredentialEnv&) = delete;
  ~CredentialEnv() {
    if (!script.empty()) ::unlink(script.c_str());
  }
};

// Adds the askpass entries when a secret is named. The secret error comes unwrapped.
Status addCredential(CredentialEnv& env, const std::string& secretName, bool wrapSecretError) {
  if (secretName.empty()) return {};
  auto secret = getSecret(kManagerSecretStore, secretName);
  if (!secret) {
    if (!wrapSecretError) return common::fail(secret.error());
    return common::fail(common::Error::wrapWithMessage(
        fmt::format("upstream credential secret {}: {}", common::goQuote(secretName),
                    secret.error().message()),
        secret.error()));
  }
  auto script = writeAskpassScript();
  if (!script) return common::fail(script.error());
  env.script = *script;
  env.entries.push_back("GIT_ASKPASS=" + *script);
  env.entries.push_back("KESSIMBAR_GIT_PW=" + *secret);
  return {};
}

std::string revParse(const std::string& archiveDir, const std::string& ref) {
  auto out = runGitOutput(archiveDir, {"rev-parse", "-q", "--verify", ref});
  return out ? common::trimSpace(*out) : std::string();
}

long long revCount(const std::string& archiveDir, const std::string& range) {
  auto out = runGitOutput(archiveDir, {"rev-list", "--count", range});
  if (!out) return -1;
  auto n = common::atoi(common::trimSpace(*out));
  return n ? *n : -1;
}

common::Error redacted(const common::Error& e) {
  return common::Error::wrapWithMessage(redactURLCredentials(e.message()), e);
}

bool isNetworkURL(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://", "ssh://", "git://"}) {
    if (url.size() > scheme.size() && url.starts_with(scheme)) return true;
  }
  // scp-like "user@host:path" or "host:path": a plain host (and user) before the first colon,
  // which comes before any slash; not a drive letter, not git's "<transport>::<address>".
  if (url.find("://") != std::string_view::npos) return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon < 2 || colon + 1 >= url.size()) return false;
  for (char c : url.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == '@';
    if (!ok) return false;
  }
  return url[colon + 1] != ':';
}

}  // namespace

std::vector<std::string> remoteGitEnv() {
  return {"GIT_TERMINAL_PROMPT=0", std::string(kAllowProtocol)};
}

Result<std::string> writeAskpassScript() {
  std::string pattern = platform::systemTempDir() + "/kess-askpass-XXXXXX.sh";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  common::OwnedFd fd(::mkostemps(buf.data(), 3, O_CLOEXEC));
  if (!fd) return common::fail(common::Error::fromErrno("open " + pattern, errno));
  const std::string path = buf.data();
  if (auto st = common::writeAll(fd.get(), kAskpassScript, path); !st) {
    fd.reset();
    ::unlink(path.c_str());
    return common::fail(st.error());
  }
  fd.reset();
  if (::chmod(path.c_str(), 0700) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return common::fail(common::Error::fromErrno("chmod " + path, err));
  }
  return path;
}

Result<ArchiveMeta> setArchiveUpstream(const std::string& archiveDir, const std::string& url,
                                       const std::string& flagBranch,
                                       const std::string& upstreamBranch,
                                       const std::string& credentialSecret) {
  if (flagBranch.empty()) {
    return common::fail("flagBranch is required (callers default it to kessimbar/<nickname>)");
  }
  (void)runGit(archiveDir, {"remote", "remove", "upstream"});
  if (auto st = runGit(archiveDir, {"remote", "add", "upstream", url}); !st) {
    return common::fail(redacted(st.error()));
  }
  ArchiveMeta meta = readArchiveMeta(archiveDir);
  ArchiveMeta updated;
  updated.role = kRoleSyntheticOrigin;
  updated.upstream = ArchiveUpstream{flagBranch, upstreamBranch, credentialSecret};
  updated.createdAt = meta.createdAt.empty() ? archiveTimestampNow() : meta.createdAt;
  if (auto st = writeArchiveMeta(archiveDir, updated); !st) return common::fail(st.error());
  return updated;
}

Status publishFlagBranch(const std::string& archiveDir) {
  std::lock_guard lock(publishLockFor(archiveDir));
  ArchiveMeta meta = readArchiveMeta(archiveDir);
  if (meta.role != kRoleSyntheticOrigin || !meta.upstream) return {};
  const ArchiveUpstream& up = *meta.upstream;

  CredentialEnv env;
  if (auto st = addCredential(env, up.credentialSecret, true); !st) return st;
  for (auto& e : remoteGitEnv()) env.entries.push_back(std::move(e));

  (void)runGitEnv(archiveDir, env.entries,
                  {"fetch", "upstream", "+" + branchRef(up.flagBranch) + ":refs/kess/flag-lease"});
  const std::string lease = revParse(archiveDir, "refs/kess/flag-lease");
  auto pushed = runGitEnv(archiveDir, env.entries,
                          {"push", "--force-with-lease=" + branchRef(up.flagBranch) + ":" + lease,
                           "upstream", "refs/heads/main:" + branchRef(up.flagBranch)});
  if (!pushed) return common::fail(redacted(pushed.error()));
  return {};
}

Result<json::Value> upstreamStatus(const std::string& archiveDir) {
  ArchiveMeta meta = readArchiveMeta(archiveDir);
  if (meta.role != kRoleSyntheticOrigin || !meta.upstream) {
    json::Value v = json::Value::object();
    v["role"] = meta.role;
    return v;
  }
  const ArchiveUpstream& up = *meta.upstream;
  CredentialEnv env;
  env.entries = remoteGitEnv();
  if (auto st = addCredential(env, up.credentialSecret, false); !st) {
    return common::fail(st.error());
  }

  auto mainFetch =
      runGitEnv(archiveDir, env.entries,
                {"fetch", "upstream",
                 "+" + branchRef(up.upstreamBranchOrMain()) + ":refs/kess/upstream-main"});
  auto flagFetch =
      runGitEnv(archiveDir, env.entries,
                {"fetch", "upstream", "+" + branchRef(up.flagBranch) + ":refs/kess/flag-tip"});
  if (!mainFetch && !flagFetch) {
    return common::fail(common::Error::wrapWithMessage(
        redactURLCredentials("upstream unreachable: " + mainFetch.error().message()),
        mainFetch.error()));
  }

  const std::string main = revParse(archiveDir, "refs/heads/main");
  const std::string upstreamMain = revParse(archiveDir, "refs/kess/upstream-main");
  const std::string flagTip = revParse(archiveDir, "refs/kess/flag-tip");
  std::map<std::string, json::Value> table;
  table["role"] = std::string(kRoleSyntheticOrigin);
  table["flagBranch"] = up.flagBranch;
  table["main"] = main;
  table["upstreamMain"] = upstreamMain;
  table["flagTip"] = flagTip;
  table["flagCurrent"] = !flagTip.empty() && flagTip == main;
  if (!main.empty() && !upstreamMain.empty()) {
    table["behindUpstream"] = revCount(archiveDir, "refs/heads/main..refs/kess/upstream-main");
    table["aheadOfUpstream"] = revCount(archiveDir, "refs/kess/upstream-main..refs/heads/main");
  }
  json::Value v = json::Value::object();
  for (auto& [k, value] : table) v[k] = std::move(value);
  return v;
}

std::optional<std::string> checkUpstreamURL(std::string_view url, bool loopbackCaller) {
  if (url.starts_with('-')) return std::string("url must not begin with \"-\"");
  if (common::hasControlChar(url)) return std::string("url must not hold control characters");
  if (!loopbackCaller && !isNetworkURL(url)) {
    return std::string(
        "only a network URL (https, http, ssh, git or user@host:path) may be given from another "
        "machine");
  }
  return std::nullopt;
}

std::string redactURLCredentials(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t authority = scheme + 3;
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '@' &&
           !common::isSpace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'' && text[end] != ']') {
      ++end;
    }
    out.append(text.substr(pos, authority - pos));
    if (end < text.size() && text[end] == '@') {
      std::string_view userinfo = text.substr(authority, end - authority);
      auto colon = userinfo.find(':');
      out += colon == std::string_view::npos
                 ? std::string("xxxxx")
                 : std::string(userinfo.substr(0, colon)) + ":xxxxx";
    } else {
      out.append(text.substr(authority, end - authority));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kessimbar::manager
