#include "manager/archives/git_http.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "manager/archives/archive_id.hpp"
#include "manager/archives/git.hpp"
#include "manager/archives/store.hpp"
#include "manager/archives/upstream.hpp"
#include "manager/trust/capabilities.hpp"
#include "net/cgi.hpp"
#include "net/http_handler.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace {

// How many "service" parameters the query holds, counted the way git's http-backend reads
// names (any "%XX" but %00 decoded, "+" a blank, a bad escape kept as it is, ";" no
// separator). We authorise on the first value and the backend serves the last, so a query
// with two is refused, whichever way either side would have read it.
std::size_t serviceParameters(std::string_view rawQuery) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos <= rawQuery.size()) {
    auto end = rawQuery.find('&', pos);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view name = rawQuery.substr(pos, end - pos);
    name = name.substr(0, name.find('='));
    pos = end + 1;
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const bool escape = name[i] == '%' && i + 2 < name.size();
      const int hi = escape ? common::hexDigitValue(name[i + 1]) : -1;
      const int lo = escape ? common::hexDigitValue(name[i + 2]) : -1;
      if (hi >= 0 && lo >= 0 && hi + lo > 0) {
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        decoded += name[i] == '+' ? ' ' : name[i];
      }
    }
    if (decoded == "service") ++count;
  }
  return count;
}

enum class GitOp { None, Read, Push };

GitOp classify(std::string_view method, std::string_view op, std::string_view rawQuery) {
  if (method == "GET" && op == "info/refs") {
    if (serviceParameters(rawQuery) > 1) return GitOp::None;
    const std::string service = net::queryValue(rawQuery, "service");
    if (service == "git-upload-pack") return GitOp::Read;
    if (service == "git-receive-pack") return GitOp::Push;
    return GitOp::None;
  }
  if (method == "POST" && op == "git-upload-pack") return GitOp::Read;
  if (method == "POST" && op == "git-receive-pack") return GitOp::Push;
  return GitOp::None;
}

RequestInfo requestInfoOf(const net::Request& r) {
  RequestInfo info;
  info.method = r.method();
  info.path = r.path();
  info.remoteAddr = r.peer().hostPort();
  info.tls = r.tls();
  info.peerFingerprint = r.clientFingerprint();
  return info;
}

void handleGit(const GitHandlerOptions& o, net::Request& r, net::ResponseWriter& w) {
  std::string_view rest = r.path();
  if (rest.starts_with("/git/")) rest.remove_prefix(5);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || !validArchiveID(rest.substr(0, slash))) {
    return net::writeError(w, "not found", 404);
  }
  const std::string id(rest.substr(0, slash));
  const std::string op(rest.substr(slash + 1));
  const GitOp kind = classify(r.method(), op, r.rawQuery());
  if (kind == GitOp::None) {
    return net::writeError(w, "smart HTTP only (upload-pack/receive-pack)", 403);
  }
  auto path = archivePath(id);
  if (!path) return net::writeError(w, "not found", 404);
  if (!common::lexists(*path)) return net::writeError(w, "no such archive", 404);

  const RequestInfo info = requestInfoOf(r);
  const bool loopback = isLoopbackRequest(info);
  const ArchiveMeta meta = readArchiveMeta(*path);
  if (meta.role == kRoleMirror && kind == GitOp::Read && !loopback) {
    return net::writeError(
        w, "this archive is a MIRROR — it serves no reads; clone from the toolbox's origin", 403);
  }
  if (!loopback) {
    const std::string fp = presentedFingerprint(info);
    if (fp.empty() || !o.keys || !o.keys->Has(fp)) {
      return net::writeError(w, "unauthorized: present an enrolled identity key", 401);
    }
    const bool allowed = o.rights && (kind == GitOp::Push ? o.rights->CanPush(id, fp)
                                                          : o.rights->CanRead(id, fp));
    if (!allowed) {
      return net::writeError(w,
                             fmt::format("forbidden: your key holds no {} right on toolbox {}",
                                         kind == GitOp::Push ? "push" : "read", id),
                             403);
    }
  }
  auto git = platform::resolveBinary("git");
  if (!git) return net::writeError(w, "git unavailable on this manager", 500);
  auto root = archivesRoot();
  if (!root) return net::writeError(w, "not found", 404);

  net::CgiOptions cgi;
  cgi.program = *git;
  cgi.args = {"http-backend"};
  cgi.root = "/git";
  cgi.path = "/git/" + id + ".git/" + op;
  cgi.workDir = *root;
  cgi.env = gitEnv(*git);
  cgi.env.push_back("GIT_PROJECT_ROOT=" + *root);
  cgi.env.push_back("GIT_HTTP_EXPORT_ALL=1");
  net::serveCGI(r, w, cgi);

  if (kind == GitOp::Push && r.method() == "POST" && meta.role == kRoleSyntheticOrigin &&
      o.tasks) {
    auto publish = o.publish ? o.publish : publishFlagBranch;
    o.tasks->start([publish, archive = *path, id] {
      if (auto st = publish(archive); !st) {
        common::log::printf("archive {}: flag-branch publish failed: {}", id,
                            st.error().message());
      }
    });
  }
}

}  // namespace

PublishTasks::~PublishTasks() { join(); }

void PublishTasks::start(std::function<void()> task) {
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

void PublishTasks::join() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.join();
}

net::Handler gitArchiveHandler(GitHandlerOptions options) {
  return [o = std::move(options)](net::Request& r, net::ResponseWriter& w) { handleGit(o, r, w); };
}

}  // namespace kessimbar::manager
