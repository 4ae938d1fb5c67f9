// The companion as the desktop application starts it: the built program with standard output a
// pipe and the other streams elsewhere, inside a private network namespace, next to a real
// daemon where a case needs one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "platform/autostart.hpp"

#include "tests/e2e/daemon_harness.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;

// The announce and event lines exactly as the desktop's strict readers accept them (one JSON
// object, the known keys once each, strings and a 16-bit port), in our compact key order.
const std::regex kAnnounce(
    R"re([{]"host":"127\.0\.0\.1","port":([0-9]{1,5}),"token":"([A-Za-z0-9_-]{32})"[}])re");
const std::regex kEvent(R"re([{]"event":"(route|handoff)","fingerprint":"([0-9a-f]{64})",)re"
                        R"re("url":"(https://127\.0\.0\.1:[0-9]{1,5})"[}])re");

// Lines of a pipe, each waited for with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its LF; nullopt at the end of the output or after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
      } else {
        buf_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  // Whether the output ended (within `limit`) with nothing more written.
  bool endsWithin(std::chrono::milliseconds limit) {
    auto line = next(limit);
    return !line && ended_;
  }

 private:
  int fd_;
  std::string buf_;
  bool ended_ = false;
};

// One plain HTTP exchange of exact bytes: everything the companion sends until it closes, or
// "" when it does not close within 60 s.
std::string rawExchange(std::uint16_t port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "connect failed";
  }
  (void)::write(s, request.data(), request.size());
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      got.clear();
      break;
    }
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(s, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(s);
  return got;
}

std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// Process details from /proc.
std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// Fields 4 (parent) and 6 (session) of /proc/<pid>/stat.
std::pair<pid_t, pid_t> parentAndSession(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  return {ppid, session};
}

// The manager daemons running now: the program (the built one by default) with no arguments.
// Other tests' daemons run at the same time in network namespaces of their own, so only
// processes in ours count.
std::vector<pid_t> daemonPids(const std::string& program = KESSIMBAR_MANAGER_BIN) {
  std::vector<pid_t> pids;
  std::error_code ec;
  const auto ourNet = fs::read_symlink("/proc/self/ns/net", ec);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (fs::read_symlink("/proc/" + name + "/ns/net", ec) != ourNet || ec) continue;
    auto exe = platform::processExe(pid);
    if (exe && *exe == fs::canonical(program).string() && cmdline(pid).size() == 1 &&
        platform::processAlive(pid)) {
      pids.push_back(pid);
    }
  }
  return pids;
}

class CompanionE2E : public RealDaemonTest {
 protected:
  void TearDown() override {
    companions.clear();
    // A daemon the companion started is not our child: stop it through its API.
    if (apiRequest("GET", "/api/info").status == 200) apiRequest("POST", "/api/shutdown");
    testing::eventually([] { return daemonPids().empty(); }, 60s, 100ms);
    RealDaemonTest::TearDown();
  }

  struct Companion {
    platform::Child child;
    std::unique_ptr<LineReader> lines;
    std::uint16_t port = 0;
    std::string token;

    std::string request(const std::string& method, const std::string& path,
                        const std::string& body = "") const {
      return rawExchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body);
    }
  };

  // Starts `companion --announce-json` as the desktop does (stdout a pipe, stdin /dev/null,
  // stderr to a file here so the log line can be read) and reads its announce.
  Companion& startCompanion(const std::string& errFile,
                            const std::string& program = KESSIMBAR_MANAGER_BIN) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = {"companion", "--announce-json"};
    o.in = platform::Stdio::null();
    o.out = platform::Stdio::pipe();
    o.err = platform::Stdio::appendTo(tmp / errFile);
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << child.error().message();
    Companion c{std::move(*child), nullptr, 0, ""};
    c.lines = std::make_unique<LineReader>(c.child.stdoutPipe().get());
    // The self-test runs first; the desktop's own limit of 10 s starts with the process, so
    // allow for a loaded test machine here and check the line itself strictly.
    auto first = c.lines->next(60s);
    EXPECT_TRUE(first) << readText(tmp / errFile);
    std::smatch m;
    if (first && std::regex_match(*first, m, kAnnounce)) {
      c.port = static_cast<std::uint16_t>(std::stoi(m[1]));
      c.token = m[2];
      EXPECT_LE(std::stoi(m[1]), 65535);
    } else {
      ADD_FAILURE() << "announce: " << first.value_or("<none>");
    }
    companions.push_back(std::move(c));
    return companions.back();
  }

  // The next line must be a strict HelperEvent of that kind with the daemon's fingerprint.
  void expectEvent(Companion& c, const char* kind, const std::string& fingerprint) {
    auto line = c.lines->next(30s);
    ASSERT_TRUE(line) << "no " << kind << " line";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, kEvent)) << *line;
    EXPECT_EQ(m[1], kind);
    EXPECT_EQ(m[2], fingerprint);
    EXPECT_EQ(m[3], "https://127.0.0.1:41250");
  }

  std::string daemonFingerprint() {
    auto info = apiRequest("GET", "/api/info");
    std::smatch m;
    static const std::regex fp(R"re("fingerprint":"([0-9a-f]{64})")re");
    EXPECT_TRUE(std::regex_search(info.body, m, fp)) << info.body;
    return m.size() > 1 ? m[1].str() : "";
  }

  std::vector<Companion> companions;
};

TEST_F(CompanionE2E, TheDesktopContract) {
  Companion& c = startCompanion("companion.err");
  ASSERT_NE(c.port, 0);

  auto status = c.request("GET", "/api/status");
  EXPECT_EQ(statusLine(status), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(status), "{\"daemon\":false,\"version\":\"0.7.7\"}\n");
  auto refused =
      rawExchange(c.port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) +
                              "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 401 Unauthorized");

  // The exit notice, byte for byte: answered, and the connection closes.
  auto closing = rawExchange(
      c.port, "POST /companion/app-closing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) +
                  "\r\nAuthorization: Bearer " + c.token +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(closing), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(closing), "{\"ok\":true}\n");
  EXPECT_EQ(readText(tmp / "companion.err").find("app closing"), std::string::npos);

  // The log line follows the announce; on a busy machine it may not be written yet.
  const std::string banner =
      "kessimbar-manager companion on http://127.0.0.1:" + std::to_string(c.port) +
      "/ (bearer auth)\n";
  EXPECT_TRUE(testing::eventually(
      [&] { return readText(tmp / "companion.err").find(banner) != std::string::npos; }, 30s, 50ms))
      << readText(tmp / "companion.err");
}

const std::string kStarted = "{\"ok\":true}\n";
const std::string kAlready = "{\"already\":true,\"ok\":true}\n";

bool daemonAnswers() { return apiRequest("GET", "/api/info").status == 200; }

// Two clicks on Start half a second apart, while the first daemon is still starting: one
// daemon, and the second click is told that one is already on its way.
TEST_F(CompanionE2E, TwoStartsHalfASecondApartStartOneDaemon) {
  Companion& c = startCompanion("companion.err");
  ASSERT_NE(c.port, 0);
  auto first =
      std::async(std::launch::async, [&] { return c.request("POST", "/companion/start"); });
  std::this_thread::sleep_for(500ms);  // the second click of the scenario, not a wait
  const std::string second = c.request("POST", "/companion/start");
  EXPECT_EQ(bodyOf(first.get()), kStarted);
  EXPECT_EQ(bodyOf(second), kAlready);
  EXPECT_NE(bodyOf(c.request("GET", "/companion/status")).find("\"starting\":true"),
            std::string::npos);

  ASSERT_TRUE(testing::eventually(daemonAnswers, std::chrono::minutes(2), 200ms));
  EXPECT_TRUE(testing::eventually([] { return daemonPids().size() == 1; }, 60s, 200ms))
      << daemonPids().size() << " daemons";
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/start")), kAlready);
  EXPECT_EQ(daemonPids().size(), 1u);
}

// Stop, then Start at once: the stop answers once the daemon is gone, and the start, which no
// cached lookup misleads, starts a new one.
TEST_F(CompanionE2E, StartRightAfterStopStartsADaemon) {
  Companion& c = startCompanion("companion.err");
  ASSERT_NE(c.port, 0);
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/start")), kStarted);
  ASSERT_TRUE(testing::eventually(daemonAnswers, std::chrono::minutes(2), 200ms));
  const auto before = daemonPids();
  ASSERT_EQ(before.size(), 1u);

  EXPECT_NE(bodyOf(c.request("GET", "/companion/status")).find("\"daemon\":true"),
            std::string::npos);
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/stop")), kStarted);
  // The page refreshes its status after every action.
  EXPECT_NE(bodyOf(c.request("GET", "/companion/status")).find("\"daemon\":false"),
            std::string::npos);
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/start")), kStarted);
  ASSERT_TRUE(testing::eventually(daemonAnswers, std::chrono::minutes(2), 200ms));
  const auto after = daemonPids();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
}

// The program replaced by a new one while it runs (an upgrade in place): the login entry and
// the daemon it starts name the installed program, never the kernel's "(deleted)" name.
TEST_F(CompanionE2E, AProgramReplacedInPlaceRegistersAndStartsTheInstalledOne) {
  const std::string installed = tmp / "bin/kessimbar-manager";
  fs::create_directories(tmp / "bin");
  fs::copy_file(KESSIMBAR_MANAGER_BIN, installed);
  Companion& c = startCompanion("companion.err", installed);
  ASSERT_NE(c.port, 0);
  fs::copy_file(KESSIMBAR_MANAGER_BIN, installed + ".new");
  fs::rename(installed + ".new", installed);
  ASSERT_EQ(platform::processExe(c.child.pid()), installed + " (deleted)");

  EXPECT_EQ(bodyOf(c.request("POST", "/companion/mode", "{\"mode\":\"login\"}")),
            "{\"mode\":\"login\",\"ok\":true}\n");
  auto entry = platform::readAutostartEntry("KessimbarManager");
  ASSERT_TRUE(entry) << readText(tmp / "config/autostart/KessimbarManager.desktop");
  EXPECT_EQ(entry->command, std::vector<std::string>{installed});

  EXPECT_EQ(bodyOf(c.request("POST", "/companion/start")), kStarted);
  ASSERT_TRUE(testing::eventually(daemonAnswers, std::chrono::minutes(2), 200ms))
      << readText(tmp / ("run/kessimbar-" + std::to_string(::getuid()) + "/kessimbar-manager.log"));
  EXPECT_EQ(daemonPids(installed).size(), 1u);
}

TEST_F(CompanionE2E, StartsADetachedDaemonAndHandsOffToIt) {
  Companion& c = startCompanion("companion.err");
  ASSERT_NE(c.port, 0);
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/start")), "{\"ok\":true}\n");

  // The daemon: its own session, not the companion's child, no arguments, logging in the
  // per-user folder.
  ASSERT_TRUE(testing::eventually([] { return apiRequest("GET", "/api/info").status == 200; },
                                  std::chrono::minutes(2), 200ms));
  auto pids = daemonPids();
  ASSERT_EQ(pids.size(), 1u);
  auto [ppid, session] = parentAndSession(pids[0]);
  EXPECT_NE(ppid, c.child.pid());
  EXPECT_NE(session, ::getsid(c.child.pid()));
  EXPECT_NE(session, ::getsid(0));
  EXPECT_EQ(cmdline(pids[0]).size(), 1u);
  // Left to init, but started by no service manager: nothing restarts it, and the profile
  // says so.
  const Reply profile = apiRequest("GET", "/api/profile");
  EXPECT_NE(profile.body.find("\"supervised\":false"), std::string::npos) << profile.body;
  EXPECT_NE(profile.body.find("\"fitForServers\":false"), std::string::npos) << profile.body;
  const std::string log =
      tmp / ("run/kessimbar-" + std::to_string(::getuid()) + "/kessimbar-manager.log");
  EXPECT_TRUE(fs::exists(log));

  const std::string fingerprint = daemonFingerprint();
  EXPECT_NE(bodyOf(c.request("GET", "/companion/status")).find("\"daemon\":true"),
            std::string::npos);
  expectEvent(c, "route", fingerprint);
  expectEvent(c, "handoff", fingerprint);
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/open")),
            "{\"ok\":true,\"url\":\"https://127.0.0.1:41250\"}\n");
  expectEvent(c, "handoff", fingerprint);
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/start")), "{\"already\":true,\"ok\":true}\n");

  // The companion killed: its output ends, the daemon lives on.
  ASSERT_TRUE(c.child.kill());
  EXPECT_TRUE(c.lines->endsWithin(30s));
  EXPECT_EQ(apiRequest("GET", "/api/info").status, 200);

  // Another companion stops it.
  Companion& other = startCompanion("other.err");
  EXPECT_EQ(bodyOf(other.request("POST", "/companion/stop")), "{\"ok\":true}\n");
  EXPECT_TRUE(testing::eventually([] { return daemonPids().empty(); }, 60s, 100ms));
  EXPECT_EQ(bodyOf(other.request("POST", "/companion/stop")), "{\"already\":true,\"ok\":true}\n");
}

TEST_F(CompanionE2E, WithManagerStartsTheDaemonAndAppClosingStopsIt) {
  fs::create_directories(tmp / "instances");
  testing::writeText(tmp / "instances/manager-config.json", "{\"runMode\":\"with-manager\"}\n");
  Companion& c = startCompanion("companion.err");
  ASSERT_NE(c.port, 0);
  // A click on Start while the daemon the companion started is still starting starts none.
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/start")), kAlready);
  ASSERT_TRUE(testing::eventually([] { return apiRequest("GET", "/api/info").status == 200; },
                                  std::chrono::minutes(2), 200ms))
      << readText(tmp / "companion.err") << "\nlog: "
      << readText(tmp / ("run/kessimbar-" + std::to_string(::getuid()) + "/kessimbar-manager.log"));
  const std::string closing = c.request("POST", "/companion/app-closing");
  EXPECT_EQ(bodyOf(closing), "{\"ok\":true}\n");
  EXPECT_TRUE(testing::eventually([] { return daemonPids().empty(); }, 60s, 100ms));
  EXPECT_NE(readText(tmp / "companion.err")
                .find("companion: app closing \u2014 stopping the daemon we started "
                      "(with-manager mode)"),
            std::string::npos);

  // The mode route: "with-manager" starts a daemon again; "login" writes the autostart entry.
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/mode", "{\"mode\":\"manual\"}")),
            "{\"mode\":\"manual\",\"ok\":true}\n");
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/mode", "{\"mode\":\"with-manager\"}")),
            "{\"mode\":\"with-manager\",\"ok\":true}\n");
  EXPECT_TRUE(testing::eventually([] { return apiRequest("GET", "/api/info").status == 200; },
                                  std::chrono::minutes(2), 200ms));
  EXPECT_EQ(bodyOf(c.request("POST", "/companion/mode", "{\"mode\":\"login\"}")),
            "{\"mode\":\"login\",\"ok\":true}\n");
  EXPECT_TRUE(fs::exists(tmp / "config/autostart/KessimbarManager.desktop"));
}

}  // namespace
}  // namespace kessimbar::e2e
