#include "manager/tunnels/connector_pid.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/tunnels/public_access.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// How much later than the pid file's modification time the connector may have started and
// still be the process the file names.
constexpr std::chrono::seconds kStartSlack{5};

std::optional<SystemTime> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto sinceEpoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(sinceEpoch));
}

std::vector<std::string> processCmdline(pid_t pid) {
  std::vector<std::string> words;
  auto text = common::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return words;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    words.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return words;
}

// The pid of the file and whether it is the live connector (see the file comment).
struct PidFileState {
  std::optional<pid_t> pid;
  bool connector = false;
};

std::optional<PidFileState> readPidFileState(const std::string& path) {
  auto text = common::readFile(path);
  if (!text) return std::nullopt;
  PidFileState state;
  state.pid = parseConnectorPid(*text);
  if (!state.pid || !platform::processAlive(*state.pid)) return state;
  auto written = modificationTime(path);
  auto started = platform::processStartTime(*state.pid);
  if (!written || !started || *started > *written + kStartSlack) return state;
  state.connector = isConnectorCmdline(processCmdline(*state.pid));
  return state;
}

}  // namespace

common::Result<std::string> cloudflaredPidPath(std::string_view serverId) {
  auto dir = tunnelInstanceDir(serverId);
  if (!dir) return dir;
  return common::pathJoin({*dir, kConnectorPidFile});
}

std::optional<pid_t> parseConnectorPid(std::string_view text) {
  const std::string trimmed = common::trimSpace(text);
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  long long value = 0;
  std::size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    value = value * 10 + (s[digits] - '0');
    if (value > INT_MAX) return std::nullopt;  // no process can hold such a pid
  }
  if (digits == 0 || negative || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

common::Status writeCloudflaredPid(std::string_view serverId, pid_t pid) {
  auto path = cloudflaredPidPath(serverId);
  if (!path) return common::fail(path.error());
  return common::writeFileAtomic(*path, std::to_string(pid) + "\n", 0644);
}

bool isConnectorCmdline(const std::vector<std::string>& words) {
  auto matchesFrom = [&](std::size_t first) {
    if (words.size() != first + 1 + kConnectorArgs.size()) return false;
    if (common::pathBase(words[first]) != kConnectorName) return false;
    for (std::size_t i = 0; i < kConnectorArgs.size(); ++i) {
      if (words[first + 1 + i] != kConnectorArgs[i]) return false;
    }
    return true;
  };
  return matchesFrom(0) || matchesFrom(1);
}

bool cloudflaredAlive(std::string_view serverId) {
  auto path = cloudflaredPidPath(serverId);
  if (!path) return false;
  auto state = readPidFileState(*path);
  return state && state->connector;
}

common::Status killCloudflared(std::string_view serverId) {
  auto path = cloudflaredPidPath(serverId);
  if (!path) return common::fail(path.error());
  auto state = readPidFileState(*path);
  if (!state) return {};
  if (state->connector) {
    auto killed = platform::killProcess(*state->pid);
    if (!killed && platform::processAlive(*state->pid)) {
      return common::failf("kill cloudflared (pid {}): {}", *state->pid, killed.error().message());
    }
  }
  ::unlink(path->c_str());
  return {};
}

}  // namespace kessimbar::manager
