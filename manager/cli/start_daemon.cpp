#include "manager/cli/start_daemon.hpp"

#include "manager/cli/run_mode.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager {

common::Result<int> startDaemonDetached() {
  auto exe = selfExe();
  if (!exe) return common::fail(exe.error());
  auto log = managerLogPath();
  if (!log) return common::fail(log.error());
  platform::SpawnOptions o;
  o.program = *exe;
  o.out = platform::Stdio::appendTo(*log);
  o.err = platform::Stdio::toStdout();
  auto pid = platform::spawnDetached(o);
  if (!pid) return common::fail(pid.error());
  return *pid;
}

}  // namespace kessimbar::manager
