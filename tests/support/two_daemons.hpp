// Two manager daemons on one machine, the way the peer tests run them.
//
// enterPairNetwork() moves the test process into a fresh network namespace: "lo" up, a veth
// pair kb-a 10.77.0.1/24 <-> kb-b 10.77.0.2/24 (both up) and the multicast route on kb-a, so
// LAN discovery works between the two and nothing leaves the namespace.
//
// TwoDaemons lays out one machine per daemon under a folder: its own instances root (so its
// own identity), HOME, XDG folders (runtime 0700), TMPDIR, ProgramData, TOOLBOXES_ROOT and
// server source, and KESSIMBAR_MASTER_KEY. A starts first on 41250 (discovery 41234); B starts
// with KESSIMBAR_ALLOW_SECOND_MANAGER=1 and so takes 43800 (discovery 43782). A restart while
// the other daemon runs needs the variable too; start() sets it whenever the other one runs.
// Each start waits for "Manager is running." in that daemon's log.
//
// cli() runs one command of the built program with its daemon's environment, so the pin of
// findManagerAPI finds that daemon and skips the other. A daemon reaches the other at its
// veth address (B at 10.77.0.2:43800), never at 127.0.0.1: a loopback caller holds every
// right, so B would not judge A's key.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/private_network.hpp"

extern char** environ;

namespace kessimbar::testing {

inline std::pair<int, std::string> runTwoDaemonsTool(const std::string& program,
                                                     std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  auto run = platform::runCombined(o);
  if (!run) return {-1, run.error().message()};
  return {run->status.code(), run->out};
}

// false (with the reason) when no such network can be made here.
inline bool enterPairNetwork(std::string& why) {
  return enterNetworkNamespace({{"link", "set", "lo", "up"},
                                {"link", "add", "kb-a", "type", "veth", "peer", "name", "kb-b"},
                                {"addr", "add", "10.77.0.1/24", "dev", "kb-a"},
                                {"addr", "add", "10.77.0.2/24", "dev", "kb-b"},
                                {"link", "set", "kb-a", "up"},
                                {"link", "set", "kb-b", "up"},
                                {"route", "add", "224.0.0.0/4", "dev", "kb-a"}},
                               why) == NetworkNamespace::entered;
}

class TwoDaemons {
 public:
  struct Side {
    std::string name;     // "a" or "b"
    std::string dir;      // everything of this daemon lies under it
    std::string address;  // its veth address
    std::map<std::string, std::string> env;
    std::optional<platform::Child> process;

    std::string root() const { return dir + "/instances"; }
    std::string log() const { return common::readFile(dir + "/daemon.log").value_or(""); }
  };

  TwoDaemons(std::string folder, std::string bin) : bin_(std::move(bin)) {
    a = makeSide(folder + "/a", "a", "10.77.0.1");
    b = makeSide(folder + "/b", "b", "10.77.0.2");
  }
  ~TwoDaemons() {
    for (Side* s : {&a, &b}) {
      if (s->process) (void)s->process->kill();
    }
  }
  TwoDaemons(const TwoDaemons&) = delete;
  TwoDaemons& operator=(const TwoDaemons&) = delete;

  // Starts the daemon and waits until it logs that it runs; false (log kept) when it ended or
  // did not get there within two minutes.
  bool start(Side& s) {
    const Side& other = &s == &a ? b : a;
    std::map<std::string, std::string> extra;
    if (other.process) extra["KESSIMBAR_ALLOW_SECOND_MANAGER"] = "1";
    const std::size_t before = s.log().size();
    platform::SpawnOptions o;
    o.program = bin_;
    o.env = environment(s, extra);
    o.out = platform::Stdio::appendTo(s.dir + "/daemon.log");
    o.err = platform::Stdio::appendTo(s.dir + "/daemon.log");
    auto child = platform::spawn(o);
    if (!child) return false;
    s.process = std::move(*child);
    const bool up = eventually(
        [&] {
          return s.log().find("Manager is running.", before) != std::string::npos || !alive(s);
        },
        std::chrono::minutes(2), std::chrono::milliseconds(100));
    return up && alive(s);
  }

  // Starts the daemon and waits for it to end on its own (a start-up that fails): its status.
  int startExpectingExit(Side& s) {
    platform::SpawnOptions o;
    o.program = bin_;
    o.env = environment(s, {{"KESSIMBAR_ALLOW_SECOND_MANAGER", "1"}});
    o.out = platform::Stdio::appendTo(s.dir + "/daemon.log");
    o.err = platform::Stdio::appendTo(s.dir + "/daemon.log");
    auto child = platform::spawn(o);
    if (!child) return -1;
    return child->wait().value_or(-1);
  }

  // SIGTERM, then waits; the exit status.
  int stop(Side& s) {
    if (!s.process) return -1;
    ::kill(s.process->pid(), SIGTERM);
    int status = s.process->wait().value_or(-1);
    s.process.reset();
    return status;
  }

  // One command of the built program in this daemon's environment: exit code, combined output.
  std::pair<int, std::string> cli(const Side& s, std::vector<std::string> args,
                                  std::string_view input = {}) {
    platform::SpawnOptions o;
    o.program = bin_;
    o.args = std::move(args);
    o.env = environment(s, {});
    auto run = platform::runCombined(o, input);
    if (!run) return {-1, run.error().message()};
    return {run->status.code(), run->out};
  }

  // This side's environment as "NAME=value" entries (for other programs run on its behalf).
  std::vector<std::string> environment(const Side& s,
                                       const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    merged.erase("KESSIMBAR_ALLOW_SECOND_MANAGER");
    merged.erase("APPDATA");
    merged.erase("LOCALAPPDATA");
    for (const auto& [k, v] : s.env) merged[k] = v;
    for (const auto& [k, v] : extra) merged[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
  }

  Side a, b;

 private:
  static bool alive(Side& s) {
    return s.process && ::kill(s.process->pid(), 0) == 0 &&
           !common::readFile("/proc/" + std::to_string(s.process->pid()) + "/stat")
                .value_or(") Z")
                .contains(") Z");
  }

  static Side makeSide(const std::string& dir, const std::string& name,
                       const std::string& address) {
    Side s;
    s.name = name;
    s.dir = dir;
    s.address = address;
    for (const char* d : {"home", "data", "config", "run", "programdata", "tmp", "instances",
                          "toolboxes", "server-src"}) {
      std::filesystem::create_directories(dir + "/" + d);
    }
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    s.env = {
        {"HOME", dir + "/home"},
        {"XDG_DATA_HOME", dir + "/data"},
        {"XDG_CONFIG_HOME", dir + "/config"},
        {"XDG_RUNTIME_DIR", dir + "/run"},
        {"ProgramData", dir + "/programdata"},
        {"TMPDIR", dir + "/tmp"},
        {"KESSIMBAR_INSTANCES_ROOT", dir + "/instances"},
        {"TOOLBOXES_ROOT", dir + "/toolboxes"},
        {"KESSIMBAR_SERVER_SOURCE", dir + "/server-src"},
        {"KESSIMBAR_RUNTIME_DIR", dir + "/no-runtime"},
        {"KESSIMBAR_MASTER_KEY",
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
    };
    return s;
  }

  std::string bin_;
};

}  // namespace kessimbar::testing
