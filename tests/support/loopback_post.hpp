// loopbackPost: one HTTPS POST with a JSON body to a daemon on this machine's loopback, sent by
// node (so the request comes from a client outside the test process), without checking the
// daemon's certificate. Returns the status and body; status 0 with the error text when the
// request did not complete.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/process.hpp"

namespace kessimbar::testing {

struct LoopbackReply {
  int status = 0;
  std::string body;
};

inline LoopbackReply loopbackPost(int port, const std::string& path, const std::string& body) {
  static const char* script = R"JS(
const [url, body] = process.argv.slice(1);
const req = require('https').request(url, {method: 'POST', rejectUnauthorized: false,
    headers: {'Content-Type': 'application/json'}}, (res) => {
  let data = '';
  res.setEncoding('utf8');
  res.on('data', (c) => { data += c; });
  res.on('end', () => { process.stdout.write(res.statusCode + '\n' + data); });
});
req.on('error', (e) => { process.stdout.write('0\n' + e.message); });
req.end(body);
)JS";
  platform::SpawnOptions o;
  o.program = "node";
  o.args = {"-e", script, "https://127.0.0.1:" + std::to_string(port) + path, body};
  auto run = platform::runCapture(o);
  if (!run) return {0, run.error().message()};
  auto nl = run->out.find('\n');
  if (nl == std::string::npos) return {0, run->out + run->err};
  return {std::atoi(run->out.substr(0, nl).c_str()), run->out.substr(nl + 1)};
}

}  // namespace kessimbar::testing
