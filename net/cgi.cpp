#include "net/cgi.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "platform/child_env.hpp"
#include "platform/process.hpp"

namespace kessimbar::net {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A program head longer than this is malformed.
constexpr std::size_t kMaxHead = 1 << 20;

std::string envName(std::string_view header) {
  std::string out;
  for (char c : header) {
    out += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Host and port of a Host header value ("h", "h:1", "[::1]:1").
std::pair<std::string, std::string> splitHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close != std::string_view::npos) {
      std::string name(host.substr(1, close - 1));
      if (close + 1 < host.size() && host[close + 1] == ':') {
        return {name, std::string(host.substr(close + 2))};
      }
      return {name, ""};
    }
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) {
    return {std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
  }
  return {std::string(host), ""};
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The program's answer head, once complete.
struct CgiHead {
  unsigned status = 0;
  http::fields headers;
};

// Parses the head in `text` (everything before the empty line, line ends LF or CRLF).
common::Result<CgiHead> parseHead(std::string_view text) {
  CgiHead head;
  bool any = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return common::failf("cgi: bogus header line: {}", line);
    }
    std::string name(line.substr(0, colon));
    std::string value = common::trimSpace(line.substr(colon + 1));
    any = true;
    if (common::asciiLower(name) == "status") {
      if (value.size() < 3 || !allDigits(value.substr(0, 3))) {
        return common::failf("cgi: bogus status (short): {}", common::goQuote(value));
      }
      head.status = static_cast<unsigned>(std::stoi(value.substr(0, 3)));
      if (head.status < 100 || head.status > 999) {
        return common::failf("cgi: bogus status: {}", common::goQuote(value));
      }
      continue;
    }
    head.headers.insert(name, value);
  }
  if (!any) return common::fail("cgi: no headers");
  if (head.status == 0) {
    if (head.headers.find(http::field::location) != head.headers.end()) {
      head.status = 302;
    } else if (head.headers.find(http::field::content_type) == head.headers.end()) {
      return common::fail("cgi: no headers");
    } else {
      head.status = 200;
    }
  }
  return head;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Splits stderr output into lines for the sink; a partial last line waits for the rest.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  void add(std::string_view data) {
    buf_.append(data);
    std::size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      sink_(std::string_view(buf_).substr(0, nl));
      buf_.erase(0, nl + 1);
    }
  }
  void finish() {
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }

 private:
  std::function<void(std::string_view)> sink_;
  std::string buf_;
};

}  // namespace

std::vector<std::string> cgiEnvironment(const Request& r, const CgiOptions& o) {
  const std::string path = o.path.empty() ? r.path() : o.path;
  std::string pathInfo = path;
  if (pathInfo.starts_with(o.root)) pathInfo.erase(0, o.root.size());
  const std::string host = r.header("Host");
  auto [serverName, port] = splitHost(host);
  if (port.empty()) port = r.tls() ? "443" : "80";
  std::string requestURI = escapePath(path);
  if (!r.rawQuery().empty()) requestURI += "?" + r.rawQuery();

  std::vector<std::string> env = {
      "SERVER_SOFTWARE=kessimbar",
      "SERVER_PROTOCOL=" + std::string(r.head().version == 10 ? "HTTP/1.0" : "HTTP/1.1"),
      "HTTP_HOST=" + host,
      "GATEWAY_INTERFACE=CGI/1.1",
      "REQUEST_METHOD=" + r.method(),
      "QUERY_STRING=" + r.rawQuery(),
      "REQUEST_URI=" + requestURI,
      "PATH_INFO=" + pathInfo,
      "SCRIPT_NAME=" + o.root,
      "SCRIPT_FILENAME=" + o.program,
      "SERVER_PORT=" + port,
      "REMOTE_ADDR=" + r.peer().ip,
      "REMOTE_HOST=" + r.peer().ip,
      "REMOTE_PORT=" + std::to_string(r.peer().port),
  };
  if (r.tls()) env.push_back("HTTPS=on");
  env.push_back("SERVER_NAME=" + serverName);

  // One variable per header name, values in the order sent.
  std::map<std::string, std::string> headerVars;
  std::vector<std::string> order;
  for (const auto& field : r.headers()) {
    std::string name = envName(field.name_string());
    if (name == "PROXY" || name == "HOST" || name == "TRANSFER_ENCODING") continue;
    auto it = headerVars.find(name);
    if (it == headerVars.end()) {
      headerVars.emplace(name, std::string(field.value()));
      order.push_back(name);
    } else {
      it->second += (name == "COOKIE" ? "; " : ", ") + std::string(field.value());
    }
  }
  for (const auto& name : order) env.push_back("HTTP_" + name + "=" + headerVars[name]);
  if (r.head().contentLength && *r.head().contentLength > 0) {
    env.push_back("CONTENT_LENGTH=" + std::to_string(*r.head().contentLength));
  }
  if (std::string ct = r.header("Content-Type"); !ct.empty()) env.push_back("CONTENT_TYPE=" + ct);
  env.insert(env.end(), o.env.begin(), o.env.end());

  // The last entry of a name wins; the entries keep the place of that last entry.
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < env.size(); ++i) {
    auto eq = env[i].find('=');
    last[env[i].substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < env.size(); ++i) {
    auto eq = env[i].find('=');
    if (last[env[i].substr(0, eq)] == i) out.push_back(env[i]);
  }
  return out;
}

void serveCGI(Request& r, ResponseWriter& w, const CgiOptions& o) {
  auto logLine = o.stderrLine ? o.stderrLine
                              : [](std::string_view line) { common::log::print(line); };
  platform::SpawnOptions so;
  so.program = o.program;
  so.args = o.args;
  so.workDir = o.workDir;
  so.env = cgiEnvironment(r, o);
  so.in = platform::Stdio::pipe();
  so.out = platform::Stdio::pipe();
  so.err = platform::Stdio::pipe();
  auto child = platform::spawn(so);
  if (!child) {
    logLine(fmt::format("CGI error: {}", child.error().message()));
    writeError(w, "Internal Server Error", 500);
    return;
  }
  common::OwnedFd& in = child->stdinPipe();
  common::OwnedFd& out = child->stdoutPipe();
  common::OwnedFd& err = child->stderrPipe();
  setNonBlocking(in.get());
  // The program may end without reading the body; writing to its input then fails with EPIPE.
  platform::SigpipeBlocked sigpipe;

  LineSplitter stderrLines(logLine);
  std::string pending;  // body bytes read from the client, not yet taken by the program
  bool bodyDone = r.bodyDone();
  std::string head;     // the program's output until its head is complete
  bool headDone = false;
  bool clientGone = false;
  std::array<char, kChunk> buf{};

  auto failHead = [&](const std::string& why) {
    logLine(why);
    writeError(w, "Internal Server Error", 500);
  };
  // Relays program output; false once the answer cannot go on.
  auto relay = [&](std::string_view data) -> bool {
    if (headDone) return static_cast<bool>(w.write(data)) && static_cast<bool>(w.flush());
    head.append(data);
    std::size_t end = head.find("\n\n");
    std::size_t skip = 2;
    if (auto crlf = head.find("\r\n\r\n"); crlf != std::string::npos && crlf < end) {
      end = crlf;
      skip = 4;
    }
    if (end == std::string::npos) {
      if (head.size() > kMaxHead) {
        failHead("cgi: header too long");
        return false;
      }
      return true;
    }
    auto parsed = parseHead(std::string_view(head).substr(0, end));
    if (!parsed) {
      failHead(parsed.error().message());
      return false;
    }
    headDone = true;
    if (!w.writeHead(parsed->status, parsed->headers)) return false;
    std::string rest = head.substr(end + skip);
    head.clear();
    if (rest.empty()) return static_cast<bool>(w.flush());
    return static_cast<bool>(w.write(rest)) && static_cast<bool>(w.flush());
  };

  bool stop = false;
  while (!stop && (out.valid() || err.valid())) {
    if (in.valid() && pending.empty() && bodyDone) in.reset();
    std::vector<pollfd> fds;
    if (in.valid()) fds.push_back({in.get(), POLLOUT, 0});
    if (out.valid()) fds.push_back({out.get(), POLLIN, 0});
    if (err.valid()) fds.push_back({err.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in.get()) {
        if (p.revents & (POLLERR | POLLHUP)) {
          in.reset();  // the program closed its input: the rest of the body is not wanted
          continue;
        }
        if (pending.empty()) {
          auto n = r.read(buf.data(), buf.size());
          if (!n) {
            clientGone = true;
            stop = true;
            break;
          }
          if (*n == 0) {
            bodyDone = true;
            continue;
          }
          pending.assign(buf.data(), *n);
        }
        ssize_t wrote = ::write(in.get(), pending.data(), pending.size());
        if (wrote > 0) {
          pending.erase(0, static_cast<std::size_t>(wrote));
        } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
          in.reset();
          pending.clear();
        }
      } else {
        common::OwnedFd& fd = p.fd == out.get() ? out : err;
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          fd.reset();
          continue;
        }
        std::string_view data(buf.data(), static_cast<std::size_t>(n));
        if (&fd == &err) {
          stderrLines.add(data);
        } else if (!relay(data)) {
          clientGone = w.headWritten() && headDone;
          stop = true;
          break;
        }
      }
    }
  }
  stderrLines.finish();
  if (stop) {
    (void)child->kill();
  }
  in.reset();
  out.reset();
  (void)child->wait();
  if (!stop && !headDone) {
    failHead(head.empty() ? "cgi: no headers" : "cgi: program ended inside its header");
  }
  if (clientGone) logLine("cgi: client went away; program killed");
}

}  // namespace kessimbar::net
