#include "manager/archives/git_download.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;

TEST(ServeGitArchiveTest, SendsASizedZipAndLeavesNoTemporaryFile) {
  testing::IsolatedMachine machine;
  const std::string repo = machine / "repo";
  fs::create_directories(repo);
  testing::writeText(repo + "/toolbox.json", R"({"id":"demo"})");
  testing::makeGitRepo(repo);
  const std::string empty = machine / "empty";
  fs::create_directories(empty);
  testing::runTestGit(empty, {"init", "--quiet"});
  const std::string tmp = machine / "tmp";
  auto count = [&] { return std::distance(fs::directory_iterator(tmp), fs::directory_iterator{}); };
  const auto before = count();

  net::ResponseRecorder w;
  serveGitArchive(w, repo, "HEAD", "demo \"x\"\r\n/", {});
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(std::string(w.headers["Content-Type"]), "application/zip");
  EXPECT_EQ(std::string(w.headers["Content-Disposition"]),
            "attachment; filename=\"demo__x____.kpak\"");
  EXPECT_EQ(std::string(w.headers["Content-Length"]), std::to_string(w.body.size()));
  EXPECT_TRUE(w.body.starts_with("PK"));
  EXPECT_NE(w.body.find("toolbox.json"), std::string::npos);
  EXPECT_EQ(count(), before);

  net::ResponseRecorder failed;
  serveGitArchive(failed, empty, "HEAD", "empty", {});
  EXPECT_EQ(failed.code, 409u);
  EXPECT_TRUE(failed.body.starts_with("{\"error\":\"git archive: fatal: ")) << failed.body;
  EXPECT_TRUE(failed.body.ends_with("\"}\n")) << failed.body;
  EXPECT_EQ(std::string(failed.headers["Content-Type"]), "application/json");
  EXPECT_EQ(std::string(failed.headers["X-Content-Type-Options"]), "nosniff");
  EXPECT_EQ(count(), before);

  // Extra entries reach git: a broken git directory makes the archive fail.
  net::ResponseRecorder redirected;
  serveGitArchive(redirected, repo, "HEAD", "demo", {"GIT_DIR=" + empty + "/nothing"});
  EXPECT_EQ(redirected.code, 409u);
}

}  // namespace
}  // namespace kessimbar::manager
