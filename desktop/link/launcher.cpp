#include "desktop/link/launcher.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>

#include "desktop/link/announce.hpp"
#include "desktop/link/callbacks.hpp"
#include "desktop/link/handoff.hpp"

namespace kessimbar::desktop::link {

namespace asio = boost::asio;
namespace fw = desktop::framework;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An existing file that is not a folder (links followed).
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> exeDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().string();
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The system's own text of a failure, without the context our wrappers add.
std::string systemText(const common::Error& e) {
  return e.sysErrno() != 0 ? common::Error::errnoText(e.sysErrno()) : e.message();
}

// Whether the recorded companion answers its status route with 2xx in time.
asio::awaitable<bool> probe(const CompanionEndpoint& endpoint, std::chrono::milliseconds timeout) {
  net::HttpClientOptions opts;
  opts.timeout = timeout;
  auto client = net::HttpClient::create(std::move(opts));
  net::HttpClientRequest req;
  req.method = "GET";
  req.url = "http://" + endpoint.address + "/api/status";
  if (!endpoint.token.empty())
    req.headers.emplace_back("Authorization", "Bearer " + endpoint.token);
  auto res = co_await client->send(std::move(req));
  co_return res && (*res)->status() >= 200 && (*res)->status() <= 299;
}

// A started companion that is not recorded yet. Dropped, it is ended as the exit hook ends a
// recorded one.
class UnrecordedCompanion {
 public:
  UnrecordedCompanion(platform::Child child, std::chrono::milliseconds grace)
      : child_(std::move(child)), grace_(grace) {}
  UnrecordedCompanion(const UnrecordedCompanion&) = delete;
  UnrecordedCompanion& operator=(const UnrecordedCompanion&) = delete;
  ~UnrecordedCompanion() {
    if (child_) (void)child_->terminate(grace_);
  }

  platform::Child* operator->() { return &*child_; }
  // The child, for the record; nothing is ended afterwards.
  platform::Child release() {
    platform::Child c = std::move(*child_);
    child_.reset();
    return c;
  }

 private:
  std::optional<platform::Child> child_;
  std::chrono::milliseconds grace_;
};

}  // namespace

std::optional<Manifest> companion_info_body(const fw::App& app) {
  auto m = app.tryState<std::optional<Manifest>>();
  if (!m || !*m) return std::nullopt;
  return **m;
}

common::json::Value companion_info_command(fw::App app) {
  auto m = companion_info_body(app);
  if (!m) return common::json::Value();
  return common::json::Value::parse(write_manifest(*m));
}

std::vector<std::string> candidate_list(const Manifest& manifest) {
  std::vector<std::string> out;
  if (manifest.command) out.push_back(*manifest.command);
  out.insert(out.end(), manifest.commands.begin(), manifest.commands.end());
  return out;
}

std::optional<CandidatePlace> candidate_place(std::string_view candidate) {
  std::string text;
  if (candidate.starts_with("~/")) {
    auto home = envValue("HOME");
    if (!home) home = envValue("USERPROFILE");
    if (!home) return std::nullopt;
    text = *home + "/" + std::string(candidate.substr(2));
  } else if (candidate.starts_with("${")) {
    const auto close = candidate.find('}');
    if (close == std::string_view::npos) return std::nullopt;
    auto value = envValue(std::string(candidate.substr(2, close - 2)).c_str());
    if (!value) return std::nullopt;
    text = *value + std::string(candidate.substr(close + 1));
  } else {
    text = std::string(candidate);
  }

  if (text.starts_with("/")) return CandidatePlace{text, false};
  if (text.find('/') == std::string::npos) return CandidatePlace{text, true};
  auto dir = exeDir();
  if (!dir) return std::nullopt;
  return CandidatePlace{(std::filesystem::path(*dir) / text).lexically_normal().string(), false};
}

std::optional<std::string> resolve_candidate(const fw::App&, std::string_view candidate) {
  auto place = candidate_place(candidate);
  if (!place) return std::nullopt;
  if (!place->onPath) {
    if (isRegularFile(place->path)) return place->path;
    return std::nullopt;
  }
  auto path = envValue("PATH");
  if (!path || place->path.empty()) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const auto colon = path->find(':', start);
    std::string dir =
        path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string full = dir + "/" + place->path;
    if (isRegularFile(full)) return full;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::vector<std::string> candidates_tried(const Manifest& manifest) {
  std::vector<std::string> out;
  for (const std::string& candidate : candidate_list(manifest)) {
    auto place = candidate_place(candidate);
    if (!place) {
      out.push_back(candidate);
    } else if (place->onPath) {
      out.push_back(place->path + " on PATH");
    } else {
      out.push_back(place->path);
    }
  }
  return out;
}

std::optional<std::string> resolve_companion_command(const fw::App& app, const Manifest& manifest) {
  for (const std::string& candidate : candidate_list(manifest)) {
    if (auto path = resolve_candidate(app, candidate)) return path;
  }
  return std::nullopt;
}

std::string start_page_url(const fw::App& app) { return app.assetUrl("/index.html"); }

void spawn_companion_reader(const fw::App& app, std::shared_ptr<LineReader> reader) {
  app.spawn(companion_handoff_task(app, std::move(reader)));
}

asio::awaitable<common::Result<std::string>> start_companion_surface_body(
    fw::App app, std::shared_ptr<AppState> appState, std::shared_ptr<CompanionState> companion,
    LauncherOptions options) {
  auto ticket = co_await companion->launches.acquire();

  // 1. Manifest.
  auto manifest = companion_info_body(app);
  if (!manifest) co_return common::fail("no companion bundled with this app");

  // 2. Look at the record.
  std::optional<std::string> surfaceUrl;
  std::optional<CompanionEndpoint> endpoint;
  {
    auto held = companion->lock();
    if (!held) co_return common::fail(held.error());
    surfaceUrl = (*held)->surface_url;
    endpoint = (*held)->endpoint;
  }

  // 3. Reuse probe.
  if (surfaceUrl && endpoint && co_await probe(*endpoint, options.probeTimeout)) {
    co_return *surfaceUrl;
  }

  // 4. Restart: forget the record, end the old child, cancel the old proxies.
  {
    auto held = companion->lock();
    if (!held) co_return common::fail(held.error());
    (*held)->surface_url.reset();
    (*held)->endpoint.reset();
    (*held)->current_handoff.reset();
    if (auto old = std::exchange((*held)->child, std::nullopt)) (void)old->kill();
    if (auto tasks = appState->proxy_tasks.lock()) {
      for (const char* label : {kCompanionLabel, kHandoffLabel}) {
        auto it = (*tasks)->find(label);
        if (it == (*tasks)->end()) continue;
        it->second.abort();
        (*tasks)->erase(it);
      }
    }
  }

  // 5. Resolve.
  auto program = resolve_companion_command(app, *manifest);
  if (!program) {
    co_return common::fail(
        fmt::format("no companion executable found for {} \u2014 reinstall it "
                    "(tried: {})",
                    manifest->name, fmt::join(candidates_tried(*manifest), ", ")));
  }

  // 6. Start the child. Until it is recorded, dropping `child` ends it.
  platform::SpawnOptions spawnOptions;
  spawnOptions.program = *program;
  spawnOptions.args = manifest->args;
  spawnOptions.in = platform::Stdio::null();
  spawnOptions.out = platform::Stdio::pipe();
  spawnOptions.err = platform::Stdio::null();
  // Ctrl+C or a hang-up that a terminal sends to our process group reaches only us: our normal
  // exit sends the app-closing notice before it ends the companion. When we end without it
  // (killed outright, a crash), the kernel sends the companion SIGTERM, on which it does what the
  // notice asks and ends, so it never outlives the application holding its loopback port.
  spawnOptions.newProcessGroup = true;
  spawnOptions.parentDeathSignal = SIGTERM;
  auto started = platform::spawn(spawnOptions);
  if (!started) co_return common::fail("couldn't start companion: " + systemText(started.error()));
  UnrecordedCompanion child(std::move(*started), options.endGrace);
  if (!child->stdoutPipe()) co_return common::fail("companion stdout unavailable");

  // 7. Read the announce within the deadline.
  auto reader = std::make_shared<LineReader>(app.executor(), child->stdoutPipe().release());
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.announceDeadline);
  auto raced = co_await (reader->next_line() || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) {
    co_return common::fail("companion didn't announce its port within " +
                           durationText(options.announceDeadline));
  }
  auto& first = std::get<0>(raced);
  if (!first) co_return common::fail("reading companion announce: " + first.error().message());
  if (!*first) co_return common::fail("companion exited before announcing its port");
  const std::string& line = **first;
  auto announce = parse_announce(line);
  if (!announce) {
    co_return common::fail(fmt::format("bad companion announce line {}: {}", debug_line(line),
                                       announce.error().message()));
  }

  // 8. The event reader takes the rest of the output.
  spawn_companion_reader(app, reader);

  // 9. Address.
  const std::string address = fmt::format("{}:{}", announce->host, announce->port);

  // 10. Return URL.
  std::string returnUrl;
  {
    auto held = appState->return_url.lock();
    if (!held) co_return common::fail(held.error());
    returnUrl = **held ? ***held : start_page_url(app);
  }

  // 11. Proxy.
  std::optional<std::string> bearer;
  if (!announce->token.empty()) bearer = announce->token;
  auto proxy =
      co_await start_reverse_proxy(app, returnUrl, std::nullopt, std::move(bearer), std::nullopt,
                                   "http://" + address, net::HttpClient::create({}));
  if (!proxy) co_return common::fail(proxy.error());

  // 12. Record.
  {
    auto held = companion->lock();
    if (!held) co_return common::fail(held.error());
    (*held)->surface_url = proxy->url;
    (*held)->endpoint = CompanionEndpoint{address, announce->token};
    (*held)->child = child.release();
  }

  // 13. Register.
  {
    auto tasks = appState->proxy_tasks.lock();
    if (!tasks) co_return common::fail(tasks.error());
    auto [it, inserted] = (*tasks)->try_emplace(kCompanionLabel, proxy->abort);
    if (!inserted) {
      it->second.abort();
      it->second = proxy->abort;
    }
  }

  // 14.
  co_return proxy->url;
}

}  // namespace kessimbar::desktop::link
