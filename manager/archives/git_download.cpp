#include "manager/archives/git_download.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/json.hpp"
#include "manager/archives/git.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

void writeJSONErrorAnswer(net::ResponseWriter& w, unsigned status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  net::sendJSON(w, status, json::compactLine(v));
}

}  // namespace

std::string sanitizeDownloadName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

void serveGitArchive(net::ResponseWriter& w, const std::string& repoDir,
                     const std::string& treeish, const std::string& downloadName,
                     const std::vector<std::string>& extraEnv) {
  std::string pattern = platform::systemTempDir() + "/ks-export-XXXXXX.kpak";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  common::OwnedFd created(::mkostemps(buf.data(), 5, O_CLOEXEC));
  if (!created) {
    return writeJSONErrorAnswer(w, 500,
                                common::Error::fromErrno("open " + pattern, errno).message());
  }
  created.reset();
  const std::string tmpPath = buf.data();
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmpPath};

  auto git = platform::resolveBinary("git");
  if (!git) return writeJSONErrorAnswer(w, 500, git.error().message());
  platform::SpawnOptions so;
  so.program = *git;
  so.args = {"-C", repoDir, "archive", "--format=zip", "--output", tmpPath, treeish};
  so.env = gitEnvWith(*git, extraEnv);
  auto run = platform::runCombined(so);
  if (!run) return writeJSONErrorAnswer(w, 409, "git archive: " + run.error().message());
  if (!run->status.success()) {
    return writeJSONErrorAnswer(w, 409, "git archive: " + common::trimSpace(run->out));
  }

  common::OwnedFd file = common::openFd(tmpPath, O_RDONLY);
  if (!file) {
    return writeJSONErrorAnswer(w, 500, common::Error::fromErrno("open " + tmpPath, errno).message());
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return writeJSONErrorAnswer(w, 500, common::Error::fromErrno("stat " + tmpPath, errno).message());
  }
  net::http::fields headers;
  headers.set(net::http::field::content_type, "application/zip");
  headers.set(net::http::field::content_disposition,
              "attachment; filename=\"" + sanitizeDownloadName(downloadName) + ".kpak\"");
  headers.set(net::http::field::content_length, std::to_string(st.st_size));
  if (!w.writeHead(200, headers)) return;
  std::vector<char> chunk(64 * 1024);
  while (true) {
    ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!w.write(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace kessimbar::manager
