#include "desktop/service_stop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace kessimbar::desktop {

namespace {

// The lexical parent of an absolute folder; none for "/".
std::optional<std::string> parentOf(const std::string& dir) {
  if (dir.empty() || dir == "/") return std::nullopt;
  return common::pathDir(dir);
}

bool ownedByUsOrRoot(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::getuid(); }

}  // namespace

std::vector<std::string> service_stop_candidates(const std::optional<std::string>& executable) {
  std::vector<std::string> out;
  if (executable && !executable->empty()) {
    if (auto dir = parentOf(*executable)) {
      out.push_back(common::pathJoin({*dir, kManagerProgram}));
      std::optional<std::string> up = dir;
      for (int i = 0; i < 3 && up; ++i) up = parentOf(*up);
      if (up) out.push_back(common::pathJoin({*up, kManagerProgram}));
    }
  }
  out.emplace_back(kManagerProgram);
  return out;
}

bool trusted_candidate(std::string_view path) {
  const std::string p(path);
  struct stat link {};
  if (::lstat(p.c_str(), &link) != 0) return false;
  if (S_ISLNK(link.st_mode) && !ownedByUsOrRoot(link)) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || !ownedByUsOrRoot(st)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<StopAttempt> run_service_stop(const std::vector<std::string>& candidates) {
  std::vector<StopAttempt> tried;
  for (const std::string& program : candidates) {
    StopAttempt attempt{program, std::nullopt};
    const bool isFile = program.find('/') != std::string::npos;
    if (!isFile || trusted_candidate(program)) {
      platform::SpawnOptions o;
      o.program = program;
      o.args = {"service", "stop"};
      o.in = platform::Stdio::inherit();
      o.out = platform::Stdio::inherit();
      o.err = platform::Stdio::inherit();
      if (auto child = platform::spawn(o)) {
        if (auto code = child->wait()) attempt.exitCode = *code;
      }
    }
    tried.push_back(attempt);
    if (attempt.exitCode == 0) break;
  }
  return tried;
}

void stop_background_service() {
  auto exe = platform::executablePath();
  (void)run_service_stop(
      service_stop_candidates(exe ? std::optional<std::string>(*exe) : std::nullopt));
}

}  // namespace kessimbar::desktop
