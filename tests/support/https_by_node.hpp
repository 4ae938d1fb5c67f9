// httpsByNode: one HTTPS request sent by node, so that it comes from a client outside the test
// process, without checking the server's certificate (the daemons under test sign their own).
// With `identity` (a folder holding cert.pem and key.pem) the client presents that certificate.
// A non-empty body goes as JSON. Returns the status and body; status 0 with the error text when
// the request did not complete (two minutes at most).
// loopbackPost: the same, a POST to a port on 127.0.0.1.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/process.hpp"

namespace kessimbar::testing {

struct LoopbackReply {
  int status = 0;
  std::string body;
};

inline LoopbackReply httpsByNode(const std::string& method, const std::string& url,
                                 const std::string& body = {}, const std::string& identity = {}) {
  static const char* script = R"JS(
const [method, url, body, identity] = process.argv.slice(1);
const opts = {method, rejectUnauthorized: false,
              headers: body ? {'Content-Type': 'application/json'} : {}};
if (identity) {
  const fs = require('fs');
  opts.cert = fs.readFileSync(identity + '/cert.pem');
  opts.key = fs.readFileSync(identity + '/key.pem');
}
const req = require('https').request(url, opts, (res) => {
  let data = '';
  res.setEncoding('utf8');
  res.on('data', (c) => { data += c; });
  res.on('end', () => { process.stdout.write(res.statusCode + '\n' + data); });
});
req.setTimeout(120000, () => req.destroy(new Error('timeout')));
req.on('error', (e) => { process.stdout.write('0\n' + e.message); });
req.end(body);
)JS";
  platform::SpawnOptions o;
  o.program = "node";
  o.args = {"-e", script, method, url, body, identity};
  auto run = platform::runCapture(o);
  if (!run) return {0, run.error().message()};
  auto nl = run->out.find('\n');
  if (nl == std::string::npos) return {0, run->out + run->err};
  return {std::atoi(run->out.substr(0, nl).c_str()), run->out.substr(nl + 1)};
}

inline std::string loopbackUrl(int port, const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

inline LoopbackReply loopbackPost(int port, const std::string& path, const std::string& body) {
  return httpsByNode("POST", loopbackUrl(port, path), body);
}

}  // namespace kessimbar::testing
