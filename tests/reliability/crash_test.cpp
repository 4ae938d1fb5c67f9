// Crash safety of the daemon's store files.
//
// For each store a child process (forked from this single-threaded test program) performs
// numbered changes through the product's own functions and reports each one on a pipe once the
// function has returned success. The parent kills it with SIGKILL at a random moment, then loads
// the file with the product's own loader and checks that:
//   - the file reads (a half-written file would fail here);
//   - every change the child acknowledged before the kill is in it (a lost write would show);
//   - the store keeps working: one more change and load succeed, whatever temporary files the
//     killed writer left behind;
//   - those temporary files are gone once the store has been loaded again.
// KESSIMBAR_CRASH_KILLS sets the kills per store (default 10; `make reliability` runs 200), and
// the figures are printed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/json.hpp"
#include "manager/archives/archive_rights.hpp"
#include "manager/checkouts/registry.hpp"
#include "manager/cli/manager_config.hpp"
#include "manager/core/instance_files.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/peers/peers.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/trust/authorized_keys.hpp"
#include "manager/trust/bindings.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
constexpr int kChanges = 1000;
const std::string kFingerprintTail(56, 'a');

std::string fingerprintOf(int i) { return fmt::format("{:08x}", i) + kFingerprintTail; }
std::string checkoutPath(int i) { return fmt::format("/home/user/src/toolbox-{}", i); }

// What one store does: `change(i)` is acknowledged change i; `check(acked)` loads the store and
// returns "" when every change below `acked` is there (and change `acked`, in flight at the
// kill, may or may not be), else what is wrong.
struct Store {
  std::string name;
  std::string file;  // relative to the instances root, for the figures
  std::function<void()> prepare;
  std::function<bool(int)> change;
  std::function<std::string(int)> check;
};

struct Figures {
  int kills = 0;
  int filesChecked = 0;
  int unreadable = 0;
  int lostAcknowledged = 0;
  int tempFilesAfterKill = 0;  // the most the kills left at one time
  int tempFilesAfterLoad = 0;  // the most that outlived the next loads
};

// Forks the writer, kills it after a random number of acknowledgements plus a random delay, and
// returns how many changes it acknowledged.
int runAndKill(const Store& store, std::mt19937& rng) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    for (int i = 0; i < kChanges; ++i) {
      if (!store.change(i)) ::_exit(3);
      const std::int32_t n = i;
      if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uniform_int_distribution<int> after(0, 60);
  std::uniform_int_distribution<int> delayMicros(0, 3000);
  const int target = after(rng);
  int acked = 0;
  std::int32_t n = 0;
  while (acked < target && ::read(fds[0], &n, sizeof n) == sizeof n) ++acked;
  std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Acknowledgements written before the kill are still in the pipe.
  while (::read(fds[0], &n, sizeof n) == sizeof n) ++acked;
  ::close(fds[0]);
  return acked;
}

int countTempFiles(const fs::path& root) {
  int count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.starts_with(".stage")) ++count;
  }
  return count;
}

int killsPerStore() {
  const char* v = std::getenv("KESSIMBAR_CRASH_KILLS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 10;
}

class CrashSafetyTest : public ::testing::TestWithParam<int> {};

std::vector<Store> stores(const fs::path& root) {
  const std::string keysPath = (root / "authorized-keys.json").string();
  const std::string bindingsPath = (root / "server-bindings.json").string();
  const std::string peersFile = (root / "peers.json").string();
  const std::string rightsFile = (root / "archive-rights.json").string();
  const std::string checkoutsFile = (root / "checkouts.json").string();
  const std::string instance = (root / "srv1").string();
  static const std::vector<std::string> kRoles = {"test", "staging", "live", "mirror"};
  static const std::vector<std::string> kAutoclose = {"never", "daemon-stop", "timeout"};
  return {
      {"authorized keys", "authorized-keys.json", [] {},
       [=](int i) {
         auto keys = AuthorizedKeys::loadFrom(keysPath);
         return keys && (*keys)->Enroll(fingerprintOf(i), fmt::format("key {}", i), "client");
       },
       [=](int acked) -> std::string {
         auto keys = AuthorizedKeys::loadFrom(keysPath);
         if (!keys) return "unreadable: " + keys.error().message();
         for (int i = 0; i < acked; ++i) {
           if (!(*keys)->Has(fingerprintOf(i))) return fmt::format("lost key {}", i);
         }
         return "";
       }},
      {"server bindings", "server-bindings.json", [] {},
       [=](int i) {
         auto b = ServerBindings::loadFrom(bindingsPath);
         return b && (*b)->Bind(fmt::format("srv{}", i % 7), fingerprintOf(i));
       },
       [=](int acked) -> std::string {
         auto b = ServerBindings::loadFrom(bindingsPath);
         if (!b) return "unreadable: " + b.error().message();
         for (int i = 0; i < acked; ++i) {
           if (!(*b)->CanManage(fmt::format("srv{}", i % 7), fingerprintOf(i))) {
             return fmt::format("lost binding {}", i);
           }
         }
         return "";
       }},
      {"secrets", "_manager/secrets.enc", [] {},
       [](int i) {
         return setSecret("_manager", fmt::format("NAME_{}", i), fmt::format("value {}", i))
             .has_value();
       },
       [](int acked) -> std::string {
         invalidateSecretCache("_manager");
         auto map = loadSecretMap("_manager");
         if (!map) return "unreadable: " + map.error().message();
         for (int i = 0; i < acked; ++i) {
           auto it = map->find(fmt::format("NAME_{}", i));
           if (it == map->end() || it->second != fmt::format("value {}", i)) {
             return fmt::format("lost secret {}", i);
           }
         }
         return "";
       }},
      {"instance config (role and lifecycle)", "srv1/server/config.json",
       [=] {
         fs::create_directories(fs::path(instance) / "server");
         common::writeFileAtomic((fs::path(instance) / "server" / "config.json").string(),
                                 "{\"port\":9001}", 0644);
       },
       [=](int i) {
         if (i % 2 == 0)
           return writeInstanceRole("srv1", kRoles[(i / 2) % kRoles.size()]).has_value();
         const std::string& close = kAutoclose[(i / 2) % kAutoclose.size()];
         ServerLifecycle l{"manual", close, close == "timeout" ? 5 : 0};
         return applyLifecycle(instance, l).has_value();
       },
       [=](int acked) -> std::string {
         const std::string path = (fs::path(instance) / "server" / "config.json").string();
         auto text = common::readFile(path);
         if (!text) return "unreadable: " + text.error().message();
         auto doc = common::json::parse(*text);
         if (!doc || !doc->is_object()) return "config.json does not parse";
         if (!doc->contains("port")) return "lost the port";
         auto role = readInstanceRole("srv1");
         if (!role) return "unreadable role: " + role.error().message();
         const ServerLifecycle l = readLifecycle(instance);
         // The last acknowledged role and lifecycle, or the in-flight change's.
         auto roleOk = [&](int i) { return *role == kRoles[(i / 2) % kRoles.size()]; };
         auto lifeOk = [&](int i) {
           return l.Autoclose == kAutoclose[(i / 2) % kAutoclose.size()];
         };
         int lastRole = -1, lastLife = -1;
         for (int i = 0; i < acked; ++i) (i % 2 == 0 ? lastRole : lastLife) = i;
         if (lastRole >= 0 && !roleOk(lastRole) && !(acked % 2 == 0 && roleOk(acked))) {
           return fmt::format("role {} after change {}", common::goQuote(*role), lastRole);
         }
         if (lastLife >= 0 && !lifeOk(lastLife) && !(acked % 2 == 1 && lifeOk(acked))) {
           return fmt::format("lifecycle {} after change {}", common::goQuote(l.Autoclose),
                              lastLife);
         }
         return "";
       }},
      {"peers", "peers.json", [] {},
       [=](int i) {
         auto peers = Peers::loadFrom(peersFile);
         return peers && (*peers)->Add(Peer{fmt::format("peer-{}", i), "10.0.0.2", 41250 + i % 3,
                                            fingerprintOf(i), 0});
       },
       [=](int acked) -> std::string {
         auto peers = Peers::loadFrom(peersFile);
         if (!peers) return "unreadable: " + peers.error().message();
         for (int i = 0; i < acked; ++i) {
           auto p = (*peers)->Resolve(fingerprintOf(i));
           if (!p || p->label != fmt::format("peer-{}", i)) return fmt::format("lost peer {}", i);
         }
         return "";
       }},
      // Grants, every fifth change revoking the grant just before it: a lost revocation is as
      // wrong as a lost grant.
      {"archive rights", "archive-rights.json", [] {},
       [=](int i) {
         auto rights = ArchiveRights::loadFrom(rightsFile);
         if (!rights) return false;
         const int g = i % 5 == 4 ? i - 1 : i;
         return (*rights)
             ->Set(fmt::format("box-{}", g % 4), g % 2 ? "push" : "read", fingerprintOf(g),
                   i % 5 != 4)
             .has_value();
       },
       [=](int acked) -> std::string {
         auto rights = ArchiveRights::loadFrom(rightsFile);
         if (!rights) return "unreadable: " + rights.error().message();
         for (int i = 0; i < acked; ++i) {
           if (i % 5 == 4) continue;
           const std::string box = fmt::format("box-{}", i % 4);
           const bool held = i % 2 ? (*rights)->CanPush(box, fingerprintOf(i))
                                   : (*rights)->CanRead(box, fingerprintOf(i));
           const bool revoked = i % 5 == 3 && i + 1 < acked;
           const bool revoking = i % 5 == 3 && i + 1 == acked;  // in flight at the kill
           if (revoked && held) return fmt::format("lost revocation {}", i + 1);
           if (!revoked && !revoking && !held) return fmt::format("lost right {}", i);
         }
         return "";
       }},
      // Registrations, every fifth change removing the checkout registered just before it.
      {"checkouts", "checkouts.json", [] {},
       [=](int i) {
         auto reg = CheckoutRegistry::loadFrom(checkoutsFile);
         if (!reg) return false;
         if (i % 5 == 4) return (*reg)->Remove(checkoutPath(i - 1)).saved.has_value();
         return (*reg)
             ->Add(Checkout{fmt::format("toolbox-{}", i), checkoutPath(i),
                            i % 2 ? fmt::format("https://git.example/t{}.git", i) : "", 0})
             .has_value();
       },
       [=](int acked) -> std::string {
         auto reg = CheckoutRegistry::loadFrom(checkoutsFile);
         if (!reg) return "unreadable: " + reg.error().message();
         for (int i = 0; i < acked; ++i) {
           if (i % 5 == 4) continue;
           const auto c = (*reg)->Get(checkoutPath(i));
           const bool removed = i % 5 == 3 && i + 1 < acked;
           const bool removing = i % 5 == 3 && i + 1 == acked;  // in flight at the kill
           if (removed && c) return fmt::format("lost removal {}", i + 1);
           if (!removed && !removing && (!c || c->toolboxId != fmt::format("toolbox-{}", i))) {
             return fmt::format("lost checkout {}", i);
           }
         }
         return "";
       }},
      {"manager config", "manager-config.json", [] {},
       [](int i) { return setManagerName(fmt::format("box-{}", i)).has_value(); },
       [=](int acked) -> std::string {
         auto path = managerConfigPath();
         if (!path) return "no path";
         if (common::lexists(*path)) {
           auto text = common::readFile(*path);
           if (!text) return "unreadable: " + text.error().message();
           auto doc = common::json::parse(*text);
           if (!doc || !doc->is_object()) return "manager-config.json does not parse";
         }
         if (acked == 0) return "";
         const std::string name = loadManagerConfig().Name;
         if (name != fmt::format("box-{}", acked - 1) && name != fmt::format("box-{}", acked)) {
           return fmt::format("name {} after change {}", common::goQuote(name), acked - 1);
         }
         return "";
       }},
  };
}

TEST(CrashSafety, EveryAcknowledgedChangeSurvivesAKill) {
  const int kills = killsPerStore();
  std::mt19937 rng(std::random_device{}());
  Figures total;
  for (std::size_t s = 0;; ++s) {
    kessimbar::testing::TempDir root;
    kessimbar::testing::ScopedEnv rootEnv{"KESSIMBAR_INSTANCES_ROOT", root.path()};
    kessimbar::testing::ScopedEnv keyEnv{"KESSIMBAR_MASTER_KEY", std::string(64, '7')};
    const auto all = stores(root.path());
    if (s >= all.size()) break;
    const Store& store = all[s];
    store.prepare();
    Figures f;
    for (int k = 0; k < kills; ++k) {
      const int acked = runAndKill(store, rng);
      ASSERT_GE(acked, 0);
      ++f.kills;
      ++f.filesChecked;
      f.tempFilesAfterKill = std::max(f.tempFilesAfterKill, countTempFiles(root.path()));
      const std::string problem = store.check(acked);
      if (problem.starts_with("unreadable") || problem.find("parse") != std::string::npos) {
        ++f.unreadable;
      } else if (!problem.empty()) {
        ++f.lostAcknowledged;
      }
      EXPECT_EQ(problem, "") << store.name << ", kill " << k << ", " << acked << " acknowledged";
      // The store keeps working over whatever the killed writer left, and its loads (in the
      // change and in the check) clear what the killed writer left.
      EXPECT_TRUE(store.change(kChanges + k)) << store.name << " after kill " << k;
      EXPECT_EQ(store.check(0), "") << store.name << " after kill " << k;
      const int left = countTempFiles(root.path());
      f.tempFilesAfterLoad = std::max(f.tempFilesAfterLoad, left);
      EXPECT_EQ(left, 0) << store.name << " after kill " << k;
    }
    std::printf(
        "%-38s %-28s kills %d, files checked %d, unreadable %d, lost acknowledged %d, "
        "temporary files left by a kill %d, after the next load %d\n",
        store.name.c_str(), store.file.c_str(), f.kills, f.filesChecked, f.unreadable,
        f.lostAcknowledged, f.tempFilesAfterKill, f.tempFilesAfterLoad);
    total.kills += f.kills;
    total.filesChecked += f.filesChecked;
    total.unreadable += f.unreadable;
    total.lostAcknowledged += f.lostAcknowledged;
  }
  std::printf("total: kills %d, files checked %d, unreadable %d, lost acknowledged %d\n",
              total.kills, total.filesChecked, total.unreadable, total.lostAcknowledged);
  EXPECT_EQ(total.unreadable, 0);
  EXPECT_EQ(total.lostAcknowledged, 0);
}

}  // namespace
}  // namespace kessimbar::manager
