#include "manager/tunnels/connector_pid.hpp"

#include <unistd.h>

#include <climits>
#include <functional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/public_access.hpp"
#include "platform/process.hpp"
#include "platform/process_record.hpp"

namespace kessimbar::manager {

namespace {

// The record of the connector that the pid file at `pidPath` names.
std::string recordPathBeside(const std::string& pidPath) {
  return common::pathJoin({common::pathDir(pidPath), kConnectorRecordFile});
}

// The run token that the server's connector runs with: none when no token is stored, an error
// when the store cannot be read. Asked only once a live connector is found.
using ExpectedToken = std::function<common::Result<std::optional<std::string>>()>;

// What the pid file names (see the file comment).
struct PidFileState {
  std::optional<pid_t> pid;
  bool connector = false;              // a live connector of this server
  std::optional<std::string> unknown;  // why a live process cannot be told apart
};

std::optional<PidFileState> readPidFileState(std::string_view serverId, const std::string& path,
                                             const ExpectedToken& expectedToken,
                                             const platform::ProcessReader& reader) {
  auto text = common::readFile(path);
  if (!text) return std::nullopt;
  PidFileState state;
  state.pid = parseConnectorPid(*text);
  if (!state.pid) return state;
  // The record of the connector's start settles it when it names this pid: the one we started,
  // or (another boot, another start time) stale before the process is looked at at all.
  if (auto record = platform::readProcessRecord(recordPathBeside(path));
      record && record->pid == *state.pid) {
    const platform::RecordJudgement j = platform::judgeRecorded(*record, reader);
    switch (j.match) {
      case platform::RecordMatch::Same:
        state.connector = true;
        break;
      case platform::RecordMatch::Other:
        break;
      case platform::RecordMatch::Undecided:
        state.unknown =
            fmt::format("cannot tell whether it is the connector of {}: {}", serverId, j.why);
        break;
    }
    return state;
  }
  // No record (a connector started by an older build): what the process runs tells.
  // Each look at the process either finds it gone (the file is stale), finds what it is, or is
  // refused (another user's process, a hidepid mount): then it cannot be told apart.
  auto refused = [&](const common::Error& err) {
    if (!platform::processGone(err)) {
      state.unknown =
          fmt::format("cannot tell whether it is the connector of {}: {}", serverId, err.message());
    }
    return state;
  };
  if (auto ticks = reader.startTicks(*state.pid); !ticks) return refused(ticks.error());
  auto cmdline = reader.words(*state.pid, "cmdline");
  if (!cmdline) return refused(cmdline.error());
  if (!isConnectorCmdline(*cmdline)) return state;
  auto environ = reader.words(*state.pid, "environ");
  if (!environ) return refused(environ.error());
  constexpr std::string_view kName = "TUNNEL_TOKEN=";
  std::optional<std::string> running;
  for (const std::string& entry : *environ) {
    if (entry.starts_with(kName)) running = entry.substr(kName.size());  // the last one wins
  }
  if (!running) return state;
  auto expected = expectedToken();
  if (!expected) {
    state.unknown = fmt::format("cannot read the run token of {}: {}", serverId,
                                expected.error().message());
    return state;
  }
  state.connector = *expected && **expected == *running;
  return state;
}

common::Status killNamedConnector(std::string_view serverId, const ExpectedToken& expectedToken,
                                  const platform::ProcessReader& reader) {
  auto path = cloudflaredPidPath(serverId);
  if (!path) return common::fail(path.error());
  auto state = readPidFileState(serverId, *path, expectedToken, reader);
  if (!state) return {};
  if (state->unknown) {
    return common::failf("kill cloudflared (pid {}): {}", *state->pid, *state->unknown);
  }
  if (state->connector) {
    auto killed = platform::killProcess(*state->pid);
    if (!killed && platform::processAlive(*state->pid)) {
      return common::failf("kill cloudflared (pid {}): {}", *state->pid, killed.error().message());
    }
  }
  ::unlink(path->c_str());
  ::unlink(recordPathBeside(*path).c_str());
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

common::Status writeCloudflaredPid(std::string_view serverId, pid_t pid,
                                   const platform::ProcessReader& reader) {
  auto path = cloudflaredPidPath(serverId);
  if (!path) return common::fail(path.error());
  // The record first, as for a server's pid file: a pid file is never found beside an older
  // record naming the same pid.
  if (auto st = platform::writeProcessRecord(common::leafOf(recordPathBeside(*path)), pid, reader);
      !st) {
    common::log::printf("tunnel: could not record pid {} of the connector of {}: {}", pid,
                        serverId, st.error().message());
  }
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

ConnectorState connectorState(std::string_view serverId, const platform::ProcessReader& reader) {
  ConnectorState result;
  auto path = cloudflaredPidPath(serverId);
  if (!path) return result;
  auto state = readPidFileState(
      serverId, *path, [&] { return storedRunToken(serverId); }, reader);
  if (!state) return result;
  result.pid = state->pid;
  if (state->unknown) {
    result.kind = ConnectorState::Kind::Unknown;
    result.why = *state->unknown;
  } else if (state->connector) {
    result.kind = ConnectorState::Kind::Running;
  }
  return result;
}

bool cloudflaredAlive(std::string_view serverId) {
  return connectorState(serverId).kind == ConnectorState::Kind::Running;
}

common::Status killCloudflared(std::string_view serverId, const platform::ProcessReader& reader) {
  return killNamedConnector(serverId, [&] { return storedRunToken(serverId); }, reader);
}

common::Status killCloudflared(std::string_view serverId, std::string_view runToken) {
  return killNamedConnector(
      serverId,
      [&]() -> common::Result<std::optional<std::string>> {
        return std::optional<std::string>(std::string(runToken));
      },
      {});
}

}  // namespace kessimbar::manager
