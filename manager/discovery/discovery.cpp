/*
 * Lets managers on one LAN find each other by a small UDP request and reply exchange. Starting the
 * responder binds a socket, joins the group, builds a record and only then launches a thread; from
 * then on that thread alone uses the record and the limiter, so neither has a lock. It runs until
 * the destructor interrupts the socket and joins it. The probe works on the caller's thread with
 * its own socket, and reads replies with the counterpart of the encoder that the responder uses.
 */
#include "manager/discovery/discovery.hpp"

#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "common/words/nickname.hpp"
#include "manager/cli/manager_config.hpp"
#include "net/udp_socket.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;
using common::Result;

namespace {

std::string managerNameOf(const DiscoverySources& s) {
  // An empty std::function counts as "not given"; calling it unchecked would throw
  // std::bad_function_call.
  return s.managerName ? s.managerName() : resolveManagerName();
}

std::optional<std::vector<std::string>> addressesOf(const DiscoverySources& s) {
  std::vector<std::string> addrs = s.localAddresses ? s.localAddresses() : getLocalIPv4Addresses();
  // No addresses becomes nullopt, so the reply carries null rather than [].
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
  // The struct's defaults describe this manager, not a peer. Without the clearing, a reply that
  // omits "type" would pass the probe's "manager" check.
  info.type.clear();
  info.name.clear();
  info.scheme.clear();
  info.os.clear();
  // JSON null decodes to an empty record instead of an error; the probe then drops it for its
  // empty type.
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
  // Checked once after all the reads: a missing key leaves its field alone, while a wrong type,
  // such as "httpPort":"7", fails the whole record.
  if (!r.status()) return common::fail(r.status().error());
  return info;
}

DiscoveryInfo BuildDiscoveryInfo(int apiPort, int discoveryPort, std::string_view fingerprint,
                                 const DiscoverySources& sources) {
  DiscoveryInfo info;
  // type, name, scheme and os keep their defaults from DiscoveryInfo, so changing a default there
  // changes what peers receive.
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
  net::UdpSocket sock;
  int port = 0;
  int joined = 0;
  // Filled by start(); afterwards answer() renews only the addresses and hostname, and the other
  // fields stay as they were.
  DiscoveryInfo record;
  DiscoverySources sources;
  DiscoveryRateLimiter limiter;
  std::thread task;

  Impl(net::UdpSocket s, DiscoveryLimits limits, DiscoveryRateLimiter::Clock clock)
      : sock(std::move(s)), limiter(limits, std::move(clock)) {}

  // Writes a line about `source` when its log allowance permits.
  void logAbout(const std::string& source, const std::string& line) {
    // Receives how many lines about this source were withheld since the last one let through, so
    // the count is printed ahead of the next line.
    std::uint64_t suppressed = 0;
    if (!limiter.allowLog(source, suppressed)) return;
    if (suppressed > 0) {
      log::printf("discovery: {} log line(s) about {} suppressed", suppressed, source);
    }
    log::print(line);
  }

  // Serves until the socket is interrupted.
  void run() {
    for (;;) {
      auto got = sock.receive(kDiscoveryBufferSize);
      if (!got) {
        log::printf("discovery recv error: {}", got.error().message());
        // The pause keeps a lasting error from spinning the loop and holds its log to about ten
        // lines a second.
        if (sock.pause(std::chrono::milliseconds(100))) return;
        continue;
      }
      // An empty optional ends the thread; an empty datagram does not, it merely fails the
      // comparison below.
      if (!*got) return;
      // Other datagrams are dropped before the limiter is asked, so they use up no reply or log
      // allowance.
      if (common::trimSpace((*got)->payload) != kDiscoveryRequest) continue;
      answer((*got)->from);
    }
  }

  void answer(const net::UdpPeer& from) {
    // The limits are keyed by address without the port, so a requester gains no new allowance by
    // switching ports.
    const std::string& source = from.address;
    const std::string sender = from.text();
    if (!limiter.allowReply(source)) {
      logAbout(source, fmt::format("discovery: too many requests from {}, reply withheld", source));
      return;
    }
    record.addresses = addressesOf(sources);
    record.hostname = managerNameOf(sources);
    std::string payload;
    // A failed encoding costs this one reply. Uncaught, it would leave the thread's function and
    // terminate the process.
    try {
      payload = json::compact(toJSON(record));
    } catch (const std::exception& e) {
      logAbout(source, fmt::format("discovery reply marshal failed: {}", e.what()));
      return;
    }
    if (auto sent = sock.sendTo(from, payload); !sent) {
      logAbout(source, fmt::format("discovery reply send to {} failed: {}", sender,
                                   sent.error().message()));
      return;
    }
    logAbout(source, fmt::format("Discovery reply sent to {}", sender));
  }
};

DiscoveryResponder::DiscoveryResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DiscoveryResponder::~DiscoveryResponder() {
  if (!impl_) return;
  if (impl_->task.joinable()) {
    // The interrupt must come before the join: run() waits in receive() without a time limit, so
    // join() alone could block forever. The join in turn must finish before impl_ is freed, as the
    // thread still uses it.
    impl_->sock.interrupt();
    impl_->task.join();
  }
}

int DiscoveryResponder::port() const { return impl_->port; }
int DiscoveryResponder::joinedInterfaces() const { return impl_->joined; }

Result<std::unique_ptr<DiscoveryResponder>> DiscoveryResponder::start(int apiPort,
                                                                      std::string fingerprint,
                                                                      DiscoveryOptions options) {
  if (!net::isIPv4Address(options.group)) {
    return common::failf("invalid multicast group {}", common::goQuote(options.group));
  }

  std::optional<net::UdpSocket> sock;
  // The first port that binds wins: with 41234 taken, the default list gives 43782.
  for (std::uint16_t port : options.ports) {
    auto bound = net::UdpSocket::bindIPv4(port);
    if (bound) {
      sock = std::move(*bound);
      break;
    }
    log::printf("Port {} unavailable ({}), trying next...", port, bound.error().message());
  }
  if (!sock) {
    return common::failf("could not bind any discovery port: {}",
                         common::formatList(options.ports));
  }
  auto impl =
      std::make_unique<Impl>(std::move(*sock), options.limits, std::move(options.limiterClock));
  // Read back from the socket, because a requested port of 0 leaves the choice to the system.
  impl->port = impl->sock.localPort();

  auto ifaces = options.interfaces ? options.interfaces() : listInterfaces();
  if (!ifaces) return common::fail(ifaces.error());
  for (const NetInterface& iface : *ifaces) {
    if (!iface.up || iface.loopback || !iface.multicast || !hasIPv4(iface)) continue;
    if (auto joined = impl->sock.joinGroup(options.group, iface.index); !joined) {
      log::printf("JoinGroup on {} failed: {}", iface.name, joined.error().message());
      continue;
    }
    log::printf("joined {} on {}", options.group, iface.name);
    ++impl->joined;
  }
  // Not an error: requests sent straight to the port are still answered.
  if (impl->joined == 0) {
    log::print("warning: did not join multicast on any interface; discovery will not work");
  }

  // Sources and record must be complete before the thread starts, since answer() uses them without
  // a lock.
  impl->sources = std::move(options.sources);
  impl->record = BuildDiscoveryInfo(apiPort, impl->port, fingerprint, impl->sources);
  // Moving the unique_ptr into the responder below does not move the Impl itself, so this pointer
  // stays valid until the destructor, which joins the thread first.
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
  // On a repeated call the new responder is already running here; the assignment then stops the
  // previous one and joins its thread.
  daemonResponder = std::move(*responder);
  return port;
}

// ---- probe ----------------------------------------------------------------------------------

Result<std::vector<DiscoveryInfo>> probeLANManagers(std::chrono::milliseconds timeout,
                                                    std::string_view ownFingerprint,
                                                    const ProbeOptions& options) {
  if (!net::isIPv4Address(options.destination)) {
    return common::failf("invalid discovery address {}", common::goQuote(options.destination));
  }
  auto sock = net::UdpSocket::bindIPv4(0);
  if (!sock) return common::fail(sock.error());

  // A responder may have settled on any of these ports, so each gets a request. A failed send is
  // ignored and shows only as fewer replies.
  for (std::uint16_t port : options.ports) {
    (void)sock->sendTo({options.destination, port}, kDiscoveryRequest);
  }

  std::vector<DiscoveryInfo> found;
  std::unordered_set<std::string> seen;
  // One deadline covers the whole collection; a fresh time-out for each receive would let steady
  // traffic prolong the probe without end.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left still waits 1 ms; truncating would give 0 and stop before the
    // deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto got = sock->receive(kDiscoveryBufferSize, left);
    // A receive error ends the collection just like a time-out, and the records found so far are
    // returned.
    if (!got || !*got) break;
    net::Datagram& datagram = **got;
    auto info = parseDiscoveryInfo(datagram.payload);
    if (!info || info->type != "manager") continue;
    if (info->fingerprint.empty() || info->fingerprint == ownFingerprint ||
        seen.contains(info->fingerprint)) {
      continue;
    }
    // The address the datagram came from goes first. It is not removed from the peer's own list,
    // so it can appear twice.
    std::vector<std::string> addrs{datagram.from.address};
    if (info->addresses)
      addrs.insert(addrs.end(), info->addresses->begin(), info->addresses->end());
    info->addresses = std::move(addrs);
    // Must precede the move below, which would leave the fingerprint unspecified.
    seen.insert(info->fingerprint);
    found.push_back(std::move(*info));
  }
  return found;
}

}  // namespace kessimbar::manager
