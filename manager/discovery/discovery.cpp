#include "manager/discovery/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/words/nickname.hpp"
#include "common/version.hpp"
#include "manager/cli/manager_config.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;
using common::Error;
using common::Result;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string addrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

std::string endpointText(const sockaddr_in& a) {
  return fmt::format("{}:{}", addrText(a), ntohs(a.sin_port));
}

sockaddr_in endpoint(in_addr addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

int boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// A UDP IPv4 socket bound to 0.0.0.0:port.
Result<Fd> bindUDP(std::uint16_t port) {
  const std::string where = fmt::format("listen udp4 0.0.0.0:{}", port);
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return common::failWrap(where, Error::fromErrno("socket", errno));
  sockaddr_in sa = endpoint(in_addr{htonl(INADDR_ANY)}, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return common::failWrap(where, Error::fromErrno("bind", errno));
  }
  return fd;
}

std::string managerNameOf(const DiscoverySources& s) {
  return s.managerName ? s.managerName() : resolveManagerName();
}

std::optional<std::vector<std::string>> addressesOf(const DiscoverySources& s) {
  std::vector<std::string> addrs = s.localAddresses ? s.localAddresses() : getLocalIPv4Addresses();
  if (addrs.empty()) return std::nullopt;
  return addrs;
}

}  // namespace

json::Value toJSON(const DiscoveryInfo& info) {
  json::Value v = json::Value::object();
  v["type"] = info.type;
  v["name"] = info.name;
  v["version"] = info.version;
  v["scheme"] = info.scheme;
  v["httpPort"] = info.httpPort;
  v["fingerprint"] = info.fingerprint;
  v["nickname"] = info.nickname;
  v["os"] = info.os;
  v["hostname"] = info.hostname;
  v["addresses"] = json::listOrNull(info.addresses);
  v["discoveryPort"] = info.discoveryPort;
  v["machineHost"] = info.machineHost;
  return v;
}

Result<DiscoveryInfo> parseDiscoveryInfo(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return common::fail(doc.error());
  DiscoveryInfo info;
  info.type.clear();
  info.name.clear();
  info.scheme.clear();
  info.os.clear();
  if (doc->is_null()) return info;
  if (!doc->is_object()) {
    return common::fail(json::unmarshalTypeError(*doc, "DiscoveryInfo"));
  }
  json::ObjectReader r(*doc, "DiscoveryInfo");
  r.get("type", info.type);
  r.get("name", info.name);
  r.get("version", info.version);
  r.get("scheme", info.scheme);
  r.get("httpPort", info.httpPort);
  r.get("fingerprint", info.fingerprint);
  r.get("nickname", info.nickname);
  r.get("os", info.os);
  r.get("hostname", info.hostname);
  r.get("addresses", info.addresses);
  r.get("discoveryPort", info.discoveryPort);
  r.get("machineHost", info.machineHost);
  if (!r.status()) return common::fail(r.status().error());
  return info;
}

DiscoveryInfo BuildDiscoveryInfo(int apiPort, int discoveryPort, std::string_view fingerprint,
                                 const DiscoverySources& sources) {
  DiscoveryInfo info;
  info.version = common::kVersion;
  info.httpPort = apiPort;
  info.fingerprint = fingerprint;
  info.nickname = common::words::Nickname(fingerprint);
  info.hostname = managerNameOf(sources);
  info.addresses = addressesOf(sources);
  info.discoveryPort = discoveryPort;
  info.machineHost = platform::hostnameOrUnknown();
  return info;
}

// ---- responder ------------------------------------------------------------------------------

struct DiscoveryResponder::Impl {
  Fd sock;
  Fd wake;  // eventfd: readable once stop is asked
  int port = 0;
  int joined = 0;
  DiscoveryInfo record;
  DiscoverySources sources;
  DiscoveryRateLimiter limiter;
  std::thread task;

  Impl(DiscoveryLimits limits, DiscoveryRateLimiter::Clock clock)
      : limiter(limits, std::move(clock)) {}

  // Writes a line about `source` when its log allowance permits.
  void logAbout(const std::string& source, const std::string& line) {
    std::uint64_t suppressed = 0;
    if (!limiter.allowLog(source, suppressed)) return;
    if (suppressed > 0) {
      log::printf("discovery: {} log line(s) about {} suppressed", suppressed, source);
    }
    log::print(line);
  }

  // Waits until the socket is readable (true) or stop was asked (false); `sleepMs` >= 0 waits
  // only that long for the stop signal and returns true.
  bool wait(int sleepMs) {
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {sock.get(), POLLIN, 0}};
    const nfds_t n = sleepMs >= 0 ? 1 : 2;
    for (;;) {
      const int rc = ::poll(fds, n, sleepMs);
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0 && (fds[0].revents & POLLIN) != 0) return false;
      return true;
    }
  }

  void run() {
    std::string buf(kDiscoveryBufferSize, '\0');
    while (wait(-1)) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        log::printf("discovery recv error: {}", Error::errnoText(errno));
        if (!wait(100)) return;
        continue;
      }
      if (common::trimSpace(std::string_view(buf.data(), static_cast<std::size_t>(n))) !=
          kDiscoveryRequest) {
        continue;
      }
      answer(from);
    }
  }

  void answer(const sockaddr_in& from) {
    const std::string source = addrText(from);
    const std::string sender = endpointText(from);
    if (!limiter.allowReply(source)) {
      logAbout(source, fmt::format("discovery: too many requests from {}, reply withheld", source));
      return;
    }
    record.addresses = addressesOf(sources);
    record.hostname = managerNameOf(sources);
    std::string payload;
    try {
      payload = json::compact(toJSON(record));
    } catch (const std::exception& e) {
      logAbout(source, fmt::format("discovery reply marshal failed: {}", e.what()));
      return;
    }
    if (::sendto(sock.get(), payload.data(), payload.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&from), sizeof from) < 0) {
      logAbout(source, fmt::format("discovery reply send to {} failed: {}", sender,
                                   Error::errnoText(errno)));
      return;
    }
    logAbout(source, fmt::format("Discovery reply sent to {}", sender));
  }
};

DiscoveryResponder::DiscoveryResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DiscoveryResponder::~DiscoveryResponder() {
  if (!impl_) return;
  if (impl_->task.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(impl_->wake.get(), &one, sizeof one);
    impl_->task.join();
  }
}

int DiscoveryResponder::port() const { return impl_->port; }
int DiscoveryResponder::joinedInterfaces() const { return impl_->joined; }

Result<std::unique_ptr<DiscoveryResponder>> DiscoveryResponder::start(int apiPort,
                                                                      std::string fingerprint,
                                                                      DiscoveryOptions options) {
  in_addr group{};
  if (::inet_pton(AF_INET, options.group.c_str(), &group) != 1) {
    return common::failf("invalid multicast group {}", common::goQuote(options.group));
  }

  auto impl = std::make_unique<Impl>(options.limits, std::move(options.limiterClock));
  for (std::uint16_t port : options.ports) {
    auto fd = bindUDP(port);
    if (fd) {
      impl->sock = std::move(*fd);
      break;
    }
    log::printf("Port {} unavailable ({}), trying next...", port, fd.error().message());
  }
  if (!impl->sock.valid()) {
    return common::failf("could not bind any discovery port: {}", common::formatList(options.ports));
  }
  impl->port = boundPort(impl->sock.get());

  auto ifaces = options.interfaces ? options.interfaces() : listInterfaces();
  if (!ifaces) return common::fail(ifaces.error());
  for (const NetInterface& iface : *ifaces) {
    if (!iface.up || iface.loopback || !iface.multicast || !hasIPv4(iface)) continue;
    ip_mreqn req{};
    req.imr_multiaddr = group;
    req.imr_address.s_addr = htonl(INADDR_ANY);
    req.imr_ifindex = static_cast<int>(iface.index);
    if (::setsockopt(impl->sock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
      log::printf("JoinGroup on {} failed: {}", iface.name,
                  Error::fromErrno("setsockopt", errno).message());
      continue;
    }
    log::printf("joined {} on {}", options.group, iface.name);
    ++impl->joined;
  }
  if (impl->joined == 0) {
    log::print("warning: did not join multicast on any interface; discovery will not work");
  }

  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake.valid()) return common::fail(Error::fromErrno("eventfd", errno));
  impl->sources = std::move(options.sources);
  impl->record = BuildDiscoveryInfo(apiPort, impl->port, fingerprint, impl->sources);
  Impl* raw = impl.get();
  impl->task = std::thread([raw] { raw->run(); });
  log::printf("Discovery listener on UDP {}, group {} on {} iface(s)", impl->port, options.group,
              impl->joined);
  return std::unique_ptr<DiscoveryResponder>(new DiscoveryResponder(std::move(impl)));
}

Result<int> startDiscoveryListener(int apiPort, std::string_view fingerprint,
                                   DiscoveryOptions options) {
  static std::mutex mu;
  static std::unique_ptr<DiscoveryResponder> daemonResponder;
  auto responder = DiscoveryResponder::start(apiPort, std::string(fingerprint), std::move(options));
  if (!responder) return common::fail(responder.error());
  const int port = (*responder)->port();
  std::lock_guard lock(mu);
  daemonResponder = std::move(*responder);
  return port;
}

// ---- probe ----------------------------------------------------------------------------------

Result<std::vector<DiscoveryInfo>> probeLANManagers(std::chrono::milliseconds timeout,
                                                    std::string_view ownFingerprint,
                                                    const ProbeOptions& options) {
  in_addr dest{};
  if (::inet_pton(AF_INET, options.destination.c_str(), &dest) != 1) {
    return common::failf("invalid discovery address {}", common::goQuote(options.destination));
  }
  auto sock = bindUDP(0);
  if (!sock) return common::fail(sock.error());
  const int fd = sock->get();

  for (std::uint16_t port : options.ports) {
    const sockaddr_in to = endpoint(dest, port);
    (void)::sendto(fd, kDiscoveryRequest.data(), kDiscoveryRequest.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  std::vector<DiscoveryInfo> found;
  std::unordered_set<std::string> seen;
  std::string buf(kDiscoveryBufferSize, '\0');
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    auto info = parseDiscoveryInfo(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!info || info->type != "manager") continue;
    if (info->fingerprint.empty() || info->fingerprint == ownFingerprint ||
        seen.contains(info->fingerprint)) {
      continue;
    }
    std::vector<std::string> addrs{addrText(from)};
    if (info->addresses) addrs.insert(addrs.end(), info->addresses->begin(), info->addresses->end());
    info->addresses = std::move(addrs);
    seen.insert(info->fingerprint);
    found.push_back(std::move(*info));
  }
  return found;
}

}  // namespace kessimbar::manager
