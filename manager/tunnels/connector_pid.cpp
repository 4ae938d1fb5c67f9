#include "manager/tunnels/connector_pid.hpp"

#include <unistd.h>

#include <climits>
#include <functional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/public_access.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager {

namespace {

// The NUL-separated words of a /proc/<pid> file (cmdline, environ); empty when unreadable.
std::vector<std::string> procWords(pid_t pid, std::string_view file) {
  std::vector<std::string> words;
  auto text = common::readFile(fmt::format("/proc/{}/{}", pid, file));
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

// The TUNNEL_TOKEN the process was started with; nullopt when it has none or its environment
// cannot be read (another user's process).
std::optional<std::string> runningToken(pid_t pid) {
  constexpr std::string_view kName = "TUNNEL_TOKEN=";
  std::optional<std::string> token;
  for (const std::string& entry : procWords(pid, "environ")) {
    if (entry.starts_with(kName)) token = entry.substr(kName.size());  // the last one wins
  }
  return token;
}

// The run token that the server's connector runs with: none when no token is stored, an error
// when the store cannot be read. Asked only once a live connector is found.
using ExpectedToken = std::function<common::Result<std::optional<std::string>>()>;

// What the pid file names (see the file comment).
struct PidFileState {
  std::optional<pid_t> pid;
  bool connector = false;                // a live connector of this server
  std::optional<common::Error> unknown;  // a live connector that cannot be told apart
};

std::optional<PidFileState> readPidFileState(const std::string& path,
                                             const ExpectedToken& expectedToken) {
  auto text = common::readFile(path);
  if (!text) return std::nullopt;
  PidFileState state;
  state.pid = parseConnectorPid(*text);
  if (!state.pid || !platform::processAlive(*state.pid)) return state;
  if (!isConnectorCmdline(procWords(*state.pid, "cmdline"))) return state;
  const auto running = runningToken(*state.pid);
  if (!running) return state;
  auto expected = expectedToken();
  if (!expected) {
    state.unknown = expected.error();
    return state;
  }
  state.connector = *expected && **expected == *running;
  return state;
}

common::Status killNamedConnector(std::string_view serverId, const ExpectedToken& expectedToken) {
  auto path = cloudflaredPidPath(serverId);
  if (!path) return common::fail(path.error());
  auto state = readPidFileState(*path, expectedToken);
  if (!state) return {};
  if (state->unknown) {
    return common::failf("kill cloudflared (pid {}): cannot read the run token of {}: {}",
                         *state->pid, serverId, state->unknown->message());
  }
  if (state->connector) {
    auto killed = platform::killProcess(*state->pid);
    if (!killed && platform::processAlive(*state->pid)) {
      return common::failf("kill cloudflared (pid {}): {}", *state->pid, killed.error().message());
    }
  }
  ::unlink(path->c_str());
  return {};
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

common::Result<std::optional<std::string>> storedRunToken(std::string_view serverId) {
  auto secrets = loadSecretMap(serverId);
  if (!secrets) return common::fail(secrets.error());
  auto it = secrets->find(std::string(kTunnelTokenSecret));
  if (it == secrets->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

bool cloudflaredAlive(std::string_view serverId) {
  auto path = cloudflaredPidPath(serverId);
  if (!path) return false;
  auto state = readPidFileState(*path, [&] { return storedRunToken(serverId); });
  return state && state->connector;
}

common::Status killCloudflared(std::string_view serverId) {
  return killNamedConnector(serverId, [&] { return storedRunToken(serverId); });
}

common::Status killCloudflared(std::string_view serverId, std::string_view runToken) {
  return killNamedConnector(serverId, [&]() -> common::Result<std::optional<std::string>> {
    return std::optional<std::string>(std::string(runToken));
  });
}

}  // namespace kessimbar::manager
