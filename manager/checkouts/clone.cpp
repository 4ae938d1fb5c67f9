#include "manager/checkouts/clone.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "manager/archives/archive_id.hpp"
#include "manager/archives/git.hpp"
#include "manager/archives/origin_pin.hpp"
#include "manager/archives/store.hpp"
#include "manager/archives/upstream.hpp"
#include "net/https_client.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Result;
using common::Status;

namespace {

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

common::Error redacted(const common::Error& e) {
  return common::Error::wrapWithMessage(redactURLCredentials(e.message()), e);
}

// The git error text of a clone, which holds git's output.
Status clonePeerArchive(const IdentityPEMPaths& pems, const std::string& url,
                        const std::string& pin, const std::string& dir) {
  const std::string scoped = "http." + url + ".";
  return runGitEnv("", remoteGitEnv(),
                   {"clone", "-c", "http.sslCert=" + pems.cert, "-c", "http.sslKey=" + pems.key,
                    "-c", scoped + "pinnedPubkey=" + pin, "-c", scoped + "sslVerify=false", "--",
                    url, dir});
}

}  // namespace

bool gitRefusedAccess(std::string_view errorText, std::string_view url) {
  const std::string lead = fmt::format("fatal: unable to access '{}", url);
  std::size_t start = 0;
  while (start <= errorText.size()) {
    std::size_t end = errorText.find('\n', start);
    if (end == std::string_view::npos) end = errorText.size();
    std::string_view line = errorText.substr(start, end - start);
    // The runner closes git's output with ")"; git's own line may end in white space.
    while (!line.empty() && (line.back() == ')' || line.back() == ' ' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    // git's first line follows the runner's "(output: " on the runner's own line.
    if (auto out = line.find("(output: "); out != std::string_view::npos) {
      line.remove_prefix(out + std::string_view("(output: ").size());
    }
    if (line.starts_with(lead) && (line.ends_with("': The requested URL returned error: 401") ||
                                   line.ends_with("': The requested URL returned error: 403"))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

Status grantSelfArchiveRight(const CheckoutContext& ctx, const Peer& peer,
                             std::string_view toolboxId, std::string_view mode,
                             std::string_view fingerprint) {
  json::Value body = json::Value::object();
  body["fingerprint"] = std::string(fingerprint);
  body["mode"] = std::string(mode);
  body["allow"] = true;
  net::ClientRequest req;
  req.method = net::http::verb::post;
  req.target = fmt::format("/api/archives/{}/rights", toolboxId);
  req.headers.set(net::http::field::content_type, "application/json");
  req.body = json::compact(body);
  auto resp = net::httpsRequest(
      peer.host, static_cast<std::uint16_t>(peer.port), req,
      net::readBodyLimited(peerClient(peer.fingerprint, ctx.grantTimeout, ctx.identity)));
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200) {
    return common::failf("HTTP {}: {}", resp->status, common::trimSpace(resp->body));
  }
  return {};
}

Result<Checkout> checkoutFromPeer(CheckoutContext& ctx, const Peer& peer,
                                  std::string_view toolboxId, const std::string& dir) {
  if (!validArchiveID(toolboxId)) {
    return common::failf("invalid toolbox id {}", common::goQuote(toolboxId));
  }
  auto probe = probePeerAt(peer.host, peer.port, ctx.identity, ctx.probeTimeout);
  if (!probe) {
    return common::fail(common::Error::wrap("peer unreachable", probe.error()));
  }
  if (probe->fingerprint != peer.fingerprint) {
    return common::failf(
        "the manager at {}:{} no longer matches the pinned fingerprint \u2014 refusing", peer.host,
        peer.port);
  }
  const std::string url =
      fmt::format("https://{}/git/{}", peerAuthority(peer.host, peer.port), toolboxId);
  auto pems = managerIdentityPEMs();
  if (!pems) return common::fail(pems.error());
  auto pin = pinnedPubkeyFor(probe->certificate);
  if (!pin) return common::fail(pin.error());

  Status cloned = clonePeerArchive(*pems, url, *pin, dir);
  if (!cloned && gitRefusedAccess(cloned.error().message(), url)) {
    const std::string& own = ctx.identity.fingerprint;
    if (Status granted = grantSelfArchiveRight(ctx, peer, toolboxId, "read", own); !granted) {
      return common::failf("peer refused ({}) and self-granting read failed: {}",
                           cloned.error().message(), granted.error().message());
    }
    common::log::printf("checkout: self-granted read on {} at {} (key {})", toolboxId, peer.label,
                        own.substr(0, 12));
    removeTree(dir);
    cloned = clonePeerArchive(*pems, url, *pin, dir);
  }
  if (!cloned) return common::fail(cloned.error());
  return ctx.registry.Add(Checkout{std::string(toolboxId), dir, url, 0});
}

Result<Checkout> checkoutFromLocal(CheckoutContext& ctx, std::string_view toolboxId,
                                   const std::string& dir) {
  auto archive = archivePath(toolboxId);
  if (!archive) return common::fail(archive.error());
  if (!common::lexists(*archive)) {
    return common::failf("no hosted archive for {} on this manager", toolboxId);
  }
  if (Status st = runGit("", {"clone", "--", *archive, dir}); !st) return common::fail(st.error());
  const std::string url = fmt::format("https://127.0.0.1:{}/git/{}", ctx.apiPort, toolboxId);
  if (Status st = runGit(dir, {"remote", "set-url", "origin", url}); !st) {
    removeTree(dir);
    return common::fail(st.error());
  }
  const auto& chain = ctx.identity.cert.chain;
  if (Status st = pinOriginCertificate(dir, url, chain.empty() ? "" : chain.front()); !st) {
    removeTree(dir);
    return common::fail(st.error());
  }
  return ctx.registry.Add(Checkout{std::string(toolboxId), dir, url, 0});
}

Status cloneFromURL(const std::string& url, const std::string& dir) {
  if (Status st = runGitEnv("", remoteGitEnv(), {"clone", "--", url, dir}); !st) {
    return common::fail(redacted(st.error()));
  }
  return {};
}

Status runCheckoutGit(const std::string& dir, const std::string& verb) {
  if (Status st = runGitEnv(dir, remoteGitEnv(), {verb}); !st) {
    return common::fail(redacted(st.error()));
  }
  return {};
}

}  // namespace kessimbar::manager
