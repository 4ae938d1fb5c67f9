// Serving hosted archives over git's smart HTTP protocol, and zip downloads of their trees.
//
// gitArchiveHandler answers "/git/<toolbox id>/<operation>" itself only to refuse; accepted
// requests go to git's own backend ("git http-backend") through the CGI runner. The checks, in
// this order, each a plain-text answer with a final newline:
//   404 "not found"       no "<id>/<operation>" form, or an id that fails validArchiveID
//   403 "smart HTTP only (upload-pack/receive-pack)"
//                         anything but GET info/refs?service=git-upload-pack|git-receive-pack,
//                         POST git-upload-pack, POST git-receive-pack
//   404 "no such archive"
//   403 mirror text       a read of a mirror from outside the loopback interface
//   401 "unauthorized: present an enrolled identity key"
//                         a caller outside loopback without an enrolled client certificate
//   403 "forbidden: your key holds no <read|push> right on toolbox <id>"
//   500 "git unavailable on this manager"
// Loopback callers skip the key and rights checks. After a POST receive-pack into a synthetic
// origin, one publish task runs in the background (PublishTasks); its failure is only logged.
// serveGitArchive (zip downloads of a tree) is in git_download.hpp.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "manager/archives/archive_rights.hpp"
#include "manager/trust/authorized_keys.hpp"
#include "net/http_handler.hpp"

namespace kessimbar::manager {

// Background tasks that outlive their request; join() (and the destructor) waits for all.
class PublishTasks {
 public:
  PublishTasks() = default;
  ~PublishTasks();
  PublishTasks(const PublishTasks&) = delete;
  PublishTasks& operator=(const PublishTasks&) = delete;

  void start(std::function<void()> task);
  void join();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

struct GitHandlerOptions {
  std::shared_ptr<AuthorizedKeys> keys;
  std::shared_ptr<ArchiveRights> rights;
  std::shared_ptr<PublishTasks> tasks;
  // The publish after a push into a synthetic origin; publishFlagBranch when empty.
  std::function<common::Status(const std::string& archiveDir)> publish;
};

net::Handler gitArchiveHandler(GitHandlerOptions options);

}  // namespace kessimbar::manager
