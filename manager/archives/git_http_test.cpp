#include "manager/archives/git_http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/files.hpp"
#include "manager/archives/store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testing::IsolatedMachine;
using testing::runTestGit;

const std::string kPusher(64, 'a');
const std::string kReader(64, 'b');
const std::string kNoRights(64, 'c');
const std::string kStranger(64, 'd');

class GitHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = std::make_shared<AuthorizedKeys>(machine / "keys.json");
    rights = std::make_shared<ArchiveRights>(machine / "rights.json");
    for (const auto& fp : {kPusher, kReader, kNoRights}) ASSERT_TRUE(keys->Enroll(fp, "k", "client"));
    ASSERT_TRUE(rights->Set("demo", "push", kPusher, true));
    ASSERT_TRUE(rights->Set("demo", "read", kReader, true));
    ASSERT_TRUE(rights->Set("mir", "push", kPusher, true));
    for (const char* id : {"demo", "mir", "syn"}) ASSERT_TRUE(createArchive(id));
    ArchiveMeta mirror;
    mirror.role = "mirror";
    ASSERT_TRUE(writeArchiveMeta(*archivePath("mir"), mirror));
    ArchiveMeta syn;
    syn.role = "synthetic-origin";
    syn.upstream = ArchiveUpstream{"kessimbar/x", "", ""};
    ASSERT_TRUE(writeArchiveMeta(*archivePath("syn"), syn));
    const std::string work = machine / "work";
    fs::create_directories(work);
    testing::writeText(work + "/toolbox.json", R"({"id":"demo"})");
    testing::makeGitRepo(work);
    runTestGit(work, {"push", "--quiet", *archivePath("demo"), "HEAD:refs/heads/main"});
    tasks = std::make_shared<PublishTasks>();
    handler = gitArchiveHandler({keys, rights, tasks, [this](const std::string& dir) {
                                   published.push_back(dir);
                                   return common::Status(common::fail("boom"));
                                 }});
  }

  net::ResponseRecorder call(const std::string& method, const std::string& target,
                             const std::string& ip, const std::string& fp,
                             std::string body = "") {
    net::RequestHead h;
    h.method = method;
    h.target = target;
    auto q = target.find('?');
    h.path = target.substr(0, q);
    if (q != std::string::npos) h.rawQuery = target.substr(q + 1);
    h.peer = {ip, 40000};
    h.tls = true;
    h.clientFingerprint = fp;
    h.headers.set("Host", "127.0.0.1:41250");
    net::Request r(h, std::move(body));
    net::ResponseRecorder w;
    handler(r, w);
    return w;
  }

  IsolatedMachine machine;
  std::shared_ptr<AuthorizedKeys> keys;
  std::shared_ptr<ArchiveRights> rights;
  std::shared_ptr<PublishTasks> tasks;
  std::vector<std::string> published;
  net::Handler handler;
};

TEST_F(GitHandlerTest, RefusesAndServesInTheOrderOfItsChecks) {
  const std::string lo = "127.0.0.1", far = "10.0.0.5";
  const std::string upload = "/info/refs?service=git-upload-pack";
  const std::string receive = "/info/refs?service=git-receive-pack";
  struct Case {
    std::string method, target, ip, fp;
    unsigned status;
    std::string body;  // the whole plain-text answer; "" for a backend answer
  };
  const std::vector<Case> cases = {
      {"GET", "/git/demo" + upload, lo, "", 200, ""},
      {"GET", "/git/demo" + upload, far, "", 401,
       "unauthorized: present an enrolled identity key\n"},
      {"GET", "/git/demo" + upload, far, kStranger, 401,
       "unauthorized: present an enrolled identity key\n"},
      {"GET", "/git/demo" + upload, far, kNoRights, 403,
       "forbidden: your key holds no read right on toolbox demo\n"},
      {"GET", "/git/demo" + upload, far, kPusher, 200, ""},
      {"GET", "/git/demo" + upload, far, kReader, 200, ""},
      {"GET", "/git/demo" + receive, far, kReader, 403,
       "forbidden: your key holds no push right on toolbox demo\n"},
      {"GET", "/git/demo.git" + upload, lo, "", 404, "not found\n"},
      {"GET", "/git/demo", lo, "", 404, "not found\n"},
      {"GET", "/git/Demo" + upload, lo, "", 404, "not found\n"},
      {"GET", "/git/demo/HEAD", lo, "", 403, "smart HTTP only (upload-pack/receive-pack)\n"},
      {"GET", "/git/demo/info/refs?service=GIT-UPLOAD-PACK", lo, "", 403,
       "smart HTTP only (upload-pack/receive-pack)\n"},
      {"POST", "/git/demo/info/refs?service=git-upload-pack", lo, "", 403,
       "smart HTTP only (upload-pack/receive-pack)\n"},
      // Two service values: we would authorise the first and the backend serve the last.
      {"GET", "/git/demo" + upload + "&service=git-receive-pack", far, kReader, 403,
       "smart HTTP only (upload-pack/receive-pack)\n"},
      {"GET", "/git/demo" + upload + "&s%65rvice=git-receive-pack", far, kReader, 403,
       "smart HTTP only (upload-pack/receive-pack)\n"},
      {"GET", "/git/demo/info/refs?x=1&service=git-upload-pack", far, kReader, 200, ""},
      {"GET", "/git/nothing" + upload, far, "", 404, "no such archive\n"},
      {"GET", "/git/mir" + upload, far, kPusher, 403,
       "this archive is a MIRROR — it serves no reads; clone from the toolbox's origin\n"},
      {"GET", "/git/mir" + upload, far, "", 403,
       "this archive is a MIRROR — it serves no reads; clone from the toolbox's origin\n"},
      {"GET", "/git/mir" + receive, far, kPusher, 200, ""},
      {"GET", "/git/mir" + upload, lo, "", 200, ""},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, c.ip, c.fp);
    const std::string label = c.method + " " + c.target + " " + c.ip + " " + c.fp.substr(0, 1);
    EXPECT_EQ(w.code, c.status) << label << "\n" << w.body;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << label;
      EXPECT_EQ(std::string(w.headers["Content-Type"]), "text/plain; charset=utf-8") << label;
    } else {
      EXPECT_NE(w.body.find("# service=git-"), std::string::npos) << label << "\n" << w.body;
    }
  }
  tasks->join();
  EXPECT_TRUE(published.empty());
}

TEST_F(GitHandlerTest, APushIntoASyntheticOriginStartsOnePublishThatOnlyLogs) {
  testing::LogCapture log;
  call("POST", "/git/syn/git-receive-pack", "127.0.0.1", "", "0000");
  call("POST", "/git/demo/git-receive-pack", "127.0.0.1", "", "0000");
  call("GET", "/git/syn/info/refs?service=git-receive-pack", "127.0.0.1", "");
  call("POST", "/git/syn/git-upload-pack", "127.0.0.1", "", "0000");
  tasks->join();
  EXPECT_EQ(published, std::vector<std::string>{*archivePath("syn")});
  EXPECT_TRUE(log.contains("archive syn: flag-branch publish failed: boom"));
}

}  // namespace
}  // namespace kessimbar::manager
