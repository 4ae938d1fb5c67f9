// Helpers of the end-to-end tests that start the real daemon: a private network namespace,
// starting the daemon, HTTPS requests to its API through node, and reading the files it leaves.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace kessimbar::e2e {

inline constexpr const char* kApi = "https://127.0.0.1:41250";

// Moves this test process into a network namespace of its own with only "lo" up, so the
// daemon's fixed ports and its discovery responder touch nothing outside the test. false when
// there is no such namespace (the caller skips); a loopback that cannot be brought up is also
// recorded as a test failure.
inline bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  platform::SpawnOptions ip;
  ip.program = "ip";
  ip.args = {"link", "set", "lo", "up"};
  auto up = platform::runCombined(ip);
  if (!up || !up->status.success()) {
    ADD_FAILURE() << "ip link set lo up: " << (up ? up->out : up.error().message());
    return false;
  }
  return true;
}

// One HTTPS request through node (the daemon's certificate is self-signed; loopback only).
struct Reply {
  int status = 0;
  std::string body;
};

inline Reply request(const std::string& method, const std::string& path,
                     const std::string& body = {}) {
  static const char* script = R"JS(
const [method, url, body] = process.argv.slice(1);
const https = require('https');
const headers = body ? {'Content-Type': 'application/json'} : {};
const req = https.request(url, {method, headers, rejectUnauthorized: false}, (res) => {
  let data = '';
  res.setEncoding('utf8');
  res.on('data', (c) => { data += c; });
  res.on('end', () => { process.stdout.write(res.statusCode + '\n' + data); });
});
req.setTimeout(120000, () => req.destroy(new Error('timeout')));
req.on('error', (e) => { process.stdout.write('0\n' + e.message); });
if (body) req.write(body);
req.end();
)JS";
  platform::SpawnOptions o;
  o.program = "node";
  o.args = {"-e", script, method, std::string(kApi) + path, body};
  auto run = platform::runCapture(o);
  if (!run) return {0, run.error().message()};
  Reply r;
  auto nl = run->out.find('\n');
  if (nl == std::string::npos) return {0, run->out + run->err};
  r.status = std::atoi(run->out.substr(0, nl).c_str());
  r.body = run->out.substr(nl + 1);
  return r;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the daemon as `o` says, with its output in <dir>/daemon.out and <dir>/daemon.err, and
// waits until its API answers (its self-test and start-up take a while). nullopt, with the
// failure recorded, when it does not start or does not answer within two minutes.
inline std::optional<platform::Child> startDaemon(platform::SpawnOptions o,
                                                  const std::string& dir) {
  o.out = platform::Stdio::appendTo(dir + "/daemon.out");
  o.err = platform::Stdio::appendTo(dir + "/daemon.err");
  auto daemon = platform::spawn(o);
  if (!daemon) {
    ADD_FAILURE() << "start the daemon: " << daemon.error().message();
    return std::nullopt;
  }
  for (int i = 0; i < 600; ++i) {
    if (request("GET", "/api/info").status == 200) return std::move(*daemon);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "the daemon does not answer:\n" << readText(dir + "/daemon.err");
  return std::nullopt;
}

}  // namespace kessimbar::e2e
