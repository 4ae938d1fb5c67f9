// Running a CGI/1.1 program for one HTTP request.
//
// serveCGI starts the program with the request's meta-variables, streams the request body to
// its standard input and relays its answer to the client:
//   - environment: GATEWAY_INTERFACE, SERVER_SOFTWARE, SERVER_PROTOCOL, REQUEST_METHOD,
//     REQUEST_URI, QUERY_STRING, SCRIPT_NAME (the root), SCRIPT_FILENAME (the program),
//     PATH_INFO (the path less the root), SERVER_NAME and SERVER_PORT (from Host; 443 for TLS,
//     else 80), REMOTE_ADDR, REMOTE_HOST, REMOTE_PORT, "HTTPS=on" for TLS, CONTENT_TYPE when
//     sent, CONTENT_LENGTH only for a declared length above zero (a chunked body gives none:
//     the program reads to the end of its input), and one HTTP_<NAME> per request header
//     (values joined with ", ", cookies with "; "). The Proxy header is never passed on (it
//     would become HTTP_PROXY, which many programs take for their outgoing proxy). The
//     caller's entries follow; where a name repeats, the last entry wins. Nothing else of our
//     environment is inherited.
//   - streaming: one loop moves body bytes to the program and the program's output to the
//     client as either side is ready, so neither the body nor the answer is held in memory and
//     a program that answers while it still reads does not deadlock.
//   - the answer: the program's head ("Status: 404 Not Found", other header lines) ends at the
//     first empty line; without Status a Location header gives 302, otherwise 200. A head with
//     neither Status, Content-Type nor Location, a malformed one or none at all answers 500
//     (nothing was relayed yet) and is logged.
//   - standard error goes to the log, one line per line.
//   - a client that goes away (a failed body read or answer write) gets the program killed;
//     the program is always reaped before serveCGI returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_handler.hpp"

namespace kessimbar::net {

struct CgiOptions {
  std::string program;
  std::vector<std::string> args;
  std::string workDir;
  // SCRIPT_NAME; PATH_INFO is `path` less this prefix.
  std::string root;
  // The request path the program sees ("" : the request's own).
  std::string path;
  // "NAME=value" entries applied after the meta-variables.
  std::vector<std::string> env;
  // Receives each line of the program's standard error (without its line feed); empty: the log.
  std::function<void(std::string_view)> stderrLine;
};

// The program's environment for a request (see the file comment).
std::vector<std::string> cgiEnvironment(const Request& r, const CgiOptions& options);

// Runs the program for the request and relays its answer.
void serveCGI(Request& r, ResponseWriter& w, const CgiOptions& options);

}  // namespace kessimbar::net
