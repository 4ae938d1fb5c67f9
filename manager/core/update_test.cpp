/*
 * Exercises seedUpdateInstance and relinkInstance with real git repositories, real seed archives
 * and, for re-linking, an HTTPS server on loopback. ToolboxFixture supplies the instances root,
 * builds seeds and launches toolboxes from them; the seed-update tests use it directly, while
 * RelinkTest adds a manager identity, a hosted archive and a server that presents that identity.
 * The tests then compare files, commits and git settings with what they were before the call. Many
 * cases are refusals, where the error text matters as much as the proof that nothing in the
 * toolbox or in an enclosing repository changed.
 */
#include "manager/core/update.hpp"

#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/json.hpp"
#include "manager/archives/git_http.hpp"
#include "manager/archives/store.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/sources.hpp"
#include "manager/peers/peer_client.hpp"
#include "net/https_server.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tls_helpers.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
namespace json = common::json;
using testing::runTestGit;
using testing::writeText;

// A file that cannot be read becomes "<missing>", so an absent file shows up as a failed
// comparison with a readable value.
std::string read(const std::string& path) { return common::readFile(path).value_or("<missing>"); }

// Folds success into "<ok>", which lets one string comparison check both that a call failed and
// why, or that it succeeded.
std::string messageOf(const common::Status& st) {
  return st ? std::string("<ok>") : st.error().message();
}

// An isolated machine whose git starts new repositories on "master", as a stock git does, so
// that toolboxes launched from a seed sit on a branch other than "main".
class ToolboxFixture : public ::testing::Test {
 protected:
  // The config file is written before git is pointed at it. RelinkTest depends on the resulting
  // "master" branch: starting on "main" would leave the renaming step unproved.
  ToolboxFixture() {
    writeText(machine.path() + "/gitconfig", "[init]\n\tdefaultBranch = master\n");
    machine.set("GIT_CONFIG_GLOBAL", machine.path() + "/gitconfig");
  }

  // The functions under test receive only a server id and find the instances root themselves, so
  // this path must equal the one they resolve on the isolated machine.
  std::string root() const { return machine.path() + "/instances"; }
  std::string toolbox(const std::string& serverId) const {
    return root() + "/" + serverId + "/toolbox";
  }

  // A seed of the files (relative path to content) written to <machine>/<name>.kpak.
  std::string seed(const std::string& name, const std::map<std::string, std::string>& files) {
    // The source folder is named after the seed and is not emptied first, so using one name twice
    // within a test would mix the files of both seeds.
    const std::string dir = machine.path() + "/seed-src-" + name;
    for (const auto& [rel, content] : files) {
      fs::create_directories(fs::path(dir + "/" + rel).parent_path());
      writeText(dir + "/" + rel, content);
    }
    const std::string path = machine.path() + "/" + name + ".kpak";
    testing::zipFromDir(dir).writeTo(path);
    return path;
  }

  // An instance toolbox launched from the seed: unrolled, re-identified, one commit.
  void launch(const std::string& serverId, const std::string& seedPath) {
    // A fatal assertion in a helper leaves only the helper. The calling test runs on after a
    // failed launch and will report follow-on failures too.
    auto st = materializeToolbox(seedPath, toolbox(serverId));
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string git(const std::string& dir, std::vector<std::string> args) {
    return common::trimSpace(runTestGit(dir, std::move(args)));
  }

  testing::IsolatedMachine machine;
};

// ---- seed update --------------------------------------------------------------------------------

class SeedUpdateTest : public ToolboxFixture {};

TEST_F(SeedUpdateTest, ReplacesTrackedFilesKeepsTheInstanceIdAndCommits) {
  // old.txt exists only in the first seed, new.txt only in the second and docs/kept.md in both, so
  // a single update shows a deletion, an addition and a replacement.
  launch("s1", seed("v1", {{"toolbox.json", R"({"id":"seed-a","name":"Alpha"})"},
                           {"old.txt", "old"},
                           {"docs/kept.md", "v1"}}));
  const std::string dir = toolbox("s1");
  // Launching gives the toolbox an id of its own, so the id to be kept has to be read back here;
  // "seed-a" would be the wrong expectation.
  const std::string instanceId =
      json::parse(read(dir + "/toolbox.json"))->at("id").get<std::string>();
  // Written after the launch commit, which makes it untracked when the update lists the files to
  // remove.
  writeText(dir + "/notes.txt", "untracked");

  // The keys are deliberately out of order, at the top level ("zeta" first) and inside "nested"
  // ("b" before "a"), so the comparison below fails unless sorting reaches both levels.
  const std::string v2 = seed("v2", {{"toolbox.json", R"({"zeta":7,"name":"Alpha 2",
      "id":"seed-a","nested":{"b":1,"a":2}})"},
                                     {"new.txt", "new"},
                                     {"docs/kept.md", "v2"}});
  auto st = seedUpdateInstance("s1", v2, "seed-a");
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_FALSE(fs::exists(dir + "/old.txt"));
  EXPECT_EQ(read(dir + "/new.txt"), "new");
  EXPECT_EQ(read(dir + "/docs/kept.md"), "v2");
  EXPECT_EQ(read(dir + "/notes.txt"), "untracked");

  // Sorted keys at every level, the instance's own id, a fresh seededFrom, a final newline.
  const std::string text = read(dir + "/toolbox.json");
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  // The time stamp is the one value the test cannot know beforehand. It is taken from the result
  // and put into the expected text, so that the rest can be compared byte for byte.
  const std::string at = (*doc)["seededFrom"]["at"].get<std::string>();
  // Doubled braces are fmt's escape for a literal brace; the two single pairs take the instance id
  // and the time stamp.
  EXPECT_EQ(text, fmt::format("{{\n  \"id\": \"{}\",\n  \"name\": \"Alpha 2\",\n"
                              "  \"nested\": {{\n    \"a\": 2,\n    \"b\": 1\n  }},\n"
                              "  \"seededFrom\": {{\n    \"at\": \"{}\",\n    \"id\": \"seed-a\",\n"
                              "    \"name\": \"Alpha 2\"\n  }},\n  \"zeta\": 7\n}}\n",
                              instanceId, at));
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_EQ(testing::fileMode(dir + "/toolbox.json"), 0644u);

  // One new commit that holds the deletion; only the untracked file is left over.
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%s <%ae>"}),
            "Update from seed seed-a <" + std::string(kToolboxCommitterEmail) + ">");
  // The launch made the first commit and the update the second, so removing and unrolling must end
  // up in one commit rather than two.
  EXPECT_EQ(git(dir, {"rev-list", "--count", "HEAD"}), "2");
  // The empty format drops the commit header, leaving lines of a status letter, a tab and a path,
  // such as "D", tab, "old.txt".
  const std::string changes = git(dir, {"show", "--name-status", "--format=", "HEAD"});
  EXPECT_NE(changes.find("D\told.txt"), std::string::npos) << changes;
  EXPECT_NE(changes.find("A\tnew.txt"), std::string::npos) << changes;
  // Staging takes everything, so the file that was untracked is now committed as well.
  EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
}

TEST_F(SeedUpdateTest, RefusesBeforeRemovingAnything) {
  // The seed itself is valid, so each refusal below stems from the toolbox or the server id.
  const std::string v2 = seed("v2", {{"toolbox.json", R"({"id":"seed-a"})"}});
  auto tracked = [&](const std::string& id) { return toolbox(id) + "/tracked.txt"; };
  auto plainToolbox = [&](const std::string& id, const std::string& manifest) {
    fs::create_directories(toolbox(id));
    writeText(toolbox(id) + "/toolbox.json", manifest);
    writeText(tracked(id), "keep");
  };
  // Each prepared toolbox breaks one precondition: here the manifest parses and a repository
  // exists, but there is no "id".
  plainToolbox("noid", R"({"name":"x"})");
  runTestGit(toolbox("noid"), {"init", "--quiet"});
  runTestGit(toolbox("noid"), {"add", "-A"});
  plainToolbox("badjson", "{");
  runTestGit(toolbox("badjson"), {"init", "--quiet"});
  // The manifest is good, so this case gets past the manifest checks and fails for want of a
  // repository.
  plainToolbox("norepo", R"({"id":"inst"})");
  // The folder exists without a toolbox.json, which shows that the manifest, not the folder,
  // decides whether there is a toolbox.
  fs::create_directories(toolbox("nomanifest"));

  struct Case {
    std::string serverId;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"noid", "instance toolbox.json unreadable"},
      {"badjson", "instance toolbox.json unreadable"},
      {"norepo", "the instance toolbox is not a git repo: "},
      {"nomanifest", "no toolbox for nomanifest"},
      {"..", "invalid server id"},
      {"a/b", "invalid server id"},
  };
  for (const auto& c : cases) {
    const std::string msg = messageOf(seedUpdateInstance(c.serverId, v2, "seed-a"));
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.message)) << c.serverId << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.message) << c.serverId;
    }
    // Only the toolboxes made by plainToolbox have a manifest, and with it a tracked.txt; the
    // missing manifest and the invalid ids have no file to compare.
    if (fs::exists(toolbox(c.serverId) + "/toolbox.json")) {
      EXPECT_EQ(read(tracked(c.serverId)), "keep") << c.serverId;
    }
  }
}

// A toolbox without a repository of its own inside a repository: the enclosing repository
// must be neither emptied nor committed to, also when the toolbox holds an empty .git folder
// (which git passes over on its way up).
TEST_F(SeedUpdateTest, AToolboxInsideAnotherRepositoryLeavesThatRepositoryAlone) {
  const std::string dir = toolbox("inner");
  fs::create_directories(dir);
  writeText(dir + "/toolbox.json", R"({"id":"inst"})");
  writeText(dir + "/tool.txt", "mine");
  // The outer repository commits the toolbox's files as its own. A git command that climbed up
  // from the toolbox would therefore list tool.txt as tracked, and the update would delete it.
  runTestGit(root(), {"init", "--quiet"});
  runTestGit(root(), {"add", "-A"});
  runTestGit(root(), {"commit", "--quiet", "-m", "outer"});
  const std::string head = git(root(), {"rev-parse", "HEAD"});

  const std::string v2 = seed("v2", {{"toolbox.json", R"({"id":"seed-a"})"}});
  // The second pass reuses the toolbox the first one left, now with an empty .git folder, so a
  // check for the folder's mere existence would not be enough.
  for (const bool hollow : {false, true}) {
    if (hollow) fs::create_directories(dir + "/.git");
    const std::string msg = messageOf(seedUpdateInstance("inner", v2, "seed-a"));
    EXPECT_TRUE(msg.starts_with("the instance toolbox is not a git repo: ")) << msg;
    EXPECT_EQ(read(dir + "/tool.txt"), "mine") << hollow;
    EXPECT_EQ(git(root(), {"rev-parse", "HEAD"}), head) << hollow;
    // An unchanged HEAD rules out a commit; a clean status also rules out files removed or staged
    // without one.
    EXPECT_EQ(git(root(), {"status", "--porcelain"}), "") << hollow;
  }
}

// A toolbox whose ".git" is a file sending git to a folder inside the toolbox (what a seed with
// a ".git" + NUL member could leave) is never taken for a repository: no git command runs there,
// so the hooks of that folder never run.
TEST_F(SeedUpdateTest, AToolboxWhoseGitIsNoFolderRunsNoGit) {
  const std::string dir = toolbox("s1");
  fs::create_directories(dir);
  writeText(dir + "/toolbox.json", R"({"id":"inst","seededFrom":{"id":"seed-a"}})");
  // With a separate git directory, git writes .git as a small text file that points to the payload
  // folder.
  runTestGit(dir, {"init", "--quiet", "--separate-git-dir", dir + "/payload", dir});
  const std::string marker = machine.path() + "/hook-ran";
  writeText(dir + "/payload/hooks/pre-commit", "#!/bin/sh\ntouch '" + marker + "'\n");
  // Git skips a hook that is not executable, so without this the marker would stay absent even if
  // git did run here.
  fs::permissions(dir + "/payload/hooks/pre-commit", fs::perms::owner_all);
  // symlink_status does not follow links, so this confirms that .git is itself a regular file and
  // the test really covers that case.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/.git")));

  const std::string refusal = dir + "/.git is not a folder — not treated as a git repository";
  // The same refusal is expected from three entry points: creating the repository, updating from a
  // seed (which puts its own prefix before it) and asking for an origin.
  EXPECT_EQ(messageOf(initToolboxRepo(dir)), refusal);
  const std::string v2 = seed("v2", {{"toolbox.json", R"({"id":"seed-a"})"}});
  EXPECT_EQ(messageOf(seedUpdateInstance("s1", v2, "seed-a")),
            "the instance toolbox is not a git repo: " + refusal);
  auto origin = gitHasOrigin(dir);
  // This checks that the result is an error. A successful answer of "no origin" would not do,
  // since it would mean git had been consulted.
  ASSERT_FALSE(origin);
  EXPECT_EQ(origin.error().message(), refusal);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(read(dir + "/toolbox.json"), R"({"id":"inst","seededFrom":{"id":"seed-a"}})");
}

// The new seed's manifest is read as a generic object: JSON null counts as an empty one, any
// other non-object is refused before a tracked file is removed.
TEST_F(SeedUpdateTest, TheNewManifestMustBeAnObjectOrNull) {
  launch("s1", seed("v1", {{"toolbox.json", R"({"id":"seed-a"})"}}));
  const std::string dir = toolbox("s1");
  const std::string instanceId =
      json::parse(read(dir + "/toolbox.json"))->at("id").get<std::string>();

  const std::string nullSeed = seed("null", {{"toolbox.json", "null"}, {"new.txt", "new"}});
  ASSERT_EQ(messageOf(seedUpdateInstance("s1", nullSeed, "seed-a")), "<ok>");
  auto doc = json::parse(read(dir + "/toolbox.json"));
  ASSERT_TRUE(doc && doc->is_object());
  // The null manifest brings no id, name or other key, so the id can only come from the old
  // manifest, and the name in seededFrom falls back to an empty string.
  EXPECT_EQ((*doc)["id"], instanceId);
  EXPECT_EQ((*doc)["seededFrom"]["name"], "");

  // Runs on the toolbox as the null seed left it. new.txt is tracked since that update, so finding
  // it afterwards shows that the refusal came before the removal.
  EXPECT_EQ(messageOf(seedUpdateInstance("s1", seed("list", {{"toolbox.json", "[1]"}}), "seed-a")),
            "new seed's toolbox.json: json: cannot unmarshal array into Go value of type "
            "map[string]interface {}");
  EXPECT_EQ(read(dir + "/new.txt"), "new");
}

// A new seed that could not be unrolled as it was checked (not a seed, a second manifest that
// would land over the first, a damaged member) is refused before a tracked file is removed.
TEST_F(SeedUpdateTest, ANewSeedThatCannotUnrollLeavesTheToolboxAsItWas) {
  launch("s1",
         seed("v1", {{"toolbox.json", R"({"id":"seed-a","name":"Alpha"})"}, {"tool.js", "v1"}}));
  const std::string dir = toolbox("s1");
  const std::string manifest = read(dir + "/toolbox.json");
  const std::string head = git(dir, {"rev-parse", "HEAD"});

  using testing::ZipWriter;
  ZipWriter damaged;
  // The manifest member is intact and only tool.js is damaged, so the seed is refused only if
  // members beyond the manifest are checked as well.
  damaged.file("toolbox.json", R"({"id":"seed-a"})")
      .add({"tool.js", "v2", ZipWriter::Method::Stored, ZipWriter::kCreatorUnix,
            ZipWriter::unixAttrs(S_IFREG | 0644), true});
  // The error texts leave out the "unrolling the new seed: " prefix, which the loop adds. In
  // "twice" the names differ as text but unpack to one path, as "./toolbox.json" is toolbox.json.
  const struct {
    std::string name, bytes, error;
  } cases[] = {
      {"junk", "not a zip", "zip: not a valid zip file"},
      {"twice",
       ZipWriter()
           .file("toolbox.json", R"({"id":"seed-a","name":"Alpha 2"})")
           .file("tool.js", "v2")
           .file("./toolbox.json", R"({"id":"other-seed","name":"Other"})")
           .bytes(),
       R"(kpak entries "toolbox.json" and "./toolbox.json" name the same path)"},
      {"damaged", damaged.bytes(), "zip: checksum error"},
  };
  // The cases share one toolbox, so each must leave it exactly as launched or the next would start
  // from a changed state.
  for (const auto& c : cases) {
    const std::string path = machine.path() + "/" + c.name + ".kpak";
    writeText(path, c.bytes);
    EXPECT_EQ(messageOf(seedUpdateInstance("s1", path, "seed-a")),
              "unrolling the new seed: " + c.error);
    EXPECT_EQ(read(dir + "/tool.js"), "v1") << c.name;
    EXPECT_EQ(read(dir + "/toolbox.json"), manifest) << c.name;
    EXPECT_EQ(git(dir, {"rev-parse", "HEAD"}), head) << c.name;
    EXPECT_EQ(git(dir, {"status", "--porcelain"}), "") << c.name;
  }
}

// ---- re-link ------------------------------------------------------------------------------------

// A manager stand-in on loopback: serves /api/info for probes and the hosted archives over
// git's smart HTTP, presenting the given certificate.
class ArchiveServer {
 public:
  // A constructor cannot use gtest's fatal assertions, so a failed start is recorded with EXPECT
  // and port() then returns 0.
  ArchiveServer(const std::string& certPem, const std::string& keyPem) {
    net::ServerOptions o;
    o.address = "127.0.0.1";
    o.certPem = certPem;
    o.keyPem = keyPem;
    auto git = gitArchiveHandler(GitHandlerOptions{});
    // The handler is captured by value, since requests arrive long after the constructor's local
    // variable is gone.
    auto server = net::HttpsServer::start(o, [git](net::Request& r, net::ResponseWriter& w) {
      if (r.path() == "/api/info") {
        (void)w.send(200, {}, R"({"name":"Box"})");
      } else {
        git(r, w);
      }
    });
    EXPECT_TRUE(server) << server.error().message();
    if (server) server_ = std::move(*server);
  }
  int port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<net::HttpsServer> server_;
};

// The server presents the same certificate that the re-link context carries. That match is what
// lets the pinned key succeed, and the tests break it on purpose to provoke refusals.
class RelinkTest : public ToolboxFixture {
 protected:
  void SetUp() override {
    auto made = generateManagerCert(root() + "/manager-cert.pem", root() + "/manager-key.pem");
    ASSERT_TRUE(made) << made.error().message();
    identity = std::make_unique<ManagerIdentity>(std::move(*made));
    auto pem = identityPem(*identity);
    server = std::make_unique<ArchiveServer>(pem.cert, pem.key);

    // The hosted archive "tools": one commit on main.
    auto archive = createArchive("tools");
    ASSERT_TRUE(archive) << archive.error().message();
    const std::string work = machine.path() + "/tools-work";
    fs::create_directories(work);
    writeText(work + "/toolbox.json", R"({"id":"tools"})");
    writeText(work + "/hosted.txt", "from the archive");
    testing::makeGitRepo(work);
    // Pushes to main by its full ref name, so the archive gets that branch whatever the work
    // folder's own branch is called.
    runTestGit(work, {"push", "--quiet", *archive, "HEAD:refs/heads/main"});

    // local.txt exists only in the instance and hosted.txt only in the archive, so which of them
    // is present tells whether the hard reset took place.
    launch("s1", seed("v1", {{"toolbox.json", R"({"id":"seed-a"})"}, {"local.txt", "mine"}}));
  }

  // The context holds a reference to the fixture's identity and must not outlive it.
  RelinkContext context(int port) const { return RelinkContext{port, *identity}; }
  Peer peer(std::string fingerprint) const {
    return Peer{"box", "127.0.0.1", server->port(), std::move(fingerprint), 0};
  }
  std::string config(const std::string& dir) {
    // Git exits with an error when no key matches, which the helper turns into an exception; an
    // empty string therefore stands for "no such setting".
    try {
      // Reads the repository's own settings only, in the three sections a re-link writes to. Git
      // prints section and variable names in lower case, so a search in this text must use
      // "http.sslcert", not "http.sslCert".
      return git(dir, {"config", "--local", "--get-regexp", "^(remote|http|branch)\\."});
    } catch (const std::exception&) {
      return "";  // nothing matched
    }
  }

  std::unique_ptr<ManagerIdentity> identity;
  std::unique_ptr<ArchiveServer> server;
};

void expectLinked(const std::string& dir, const std::string& url) {
  auto git = [&](std::vector<std::string> args) {
    return common::trimSpace(runTestGit(dir, std::move(args)));
  };
  EXPECT_EQ(git({"remote", "get-url", "origin"}), url);
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
  EXPECT_EQ(read(dir + "/hosted.txt"), "from the archive");
  // local.txt was committed at launch, and a hard reset to a commit without it deletes it from the
  // working folder.
  EXPECT_FALSE(fs::exists(dir + "/local.txt"));
  EXPECT_EQ(git({"config", "http." + url + ".sslVerify"}), "false");
  // "sha256//" is the prefix git expects before a base64 key hash. The pin has to be there because
  // sslVerify is off for this URL.
  EXPECT_TRUE(git({"config", "http." + url + ".pinnedPubkey"}).starts_with("sha256//"));
}

TEST_F(RelinkTest, LocalArchiveFromMasterEndsOnMainTrackingOriginMain) {
  const std::string dir = toolbox("s1");
  // Guards the premise: on a toolbox already on "main", the branch check in expectLinked would
  // prove nothing.
  ASSERT_EQ(git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "master");

  auto st = relinkInstance(context(server->port()), "s1", std::nullopt, "tools");
  ASSERT_TRUE(st) << st.error().message();
  const std::string url = fmt::format("https://127.0.0.1:{}/git/tools", server->port());
  expectLinked(dir, url);
  // The local origin presents this manager's own certificate: no client identity needed.
  EXPECT_EQ(config(dir).find("http.sslcert"), std::string::npos) << config(dir);

  // Nothing changes on a second attempt.
  const std::string before = config(dir);
  EXPECT_EQ(messageOf(relinkInstance(context(server->port()), "s1", std::nullopt, "tools")),
            "this instance already has an origin — it is a topology member, not an unlinked "
            "deploy (updates flow by pull)");
  EXPECT_EQ(config(dir), before);
}

TEST_F(RelinkTest, PeerArchiveIsPinnedAndPresentsTheManagerIdentity) {
  // The API port is 0 because a peer's origin URL takes the peer's own host and port; a URL built
  // from the context would show up as port 0.
  auto st = relinkInstance(context(0), "s1", peer(identity->fingerprint), "tools");
  ASSERT_TRUE(st) << st.error().message();
  const std::string dir = toolbox("s1");
  expectLinked(dir, fmt::format("https://127.0.0.1:{}/git/tools", server->port()));
  EXPECT_EQ(git(dir, {"config", "http.sslCert"}), root() + "/manager-cert.pem");
  EXPECT_EQ(git(dir, {"config", "http.sslKey"}), root() + "/manager-key.pem");
}

// The cases run one after another on the same toolbox. An origin left behind by one would make the
// next fail with the "already has an origin" message instead of its own.
TEST_F(RelinkTest, RefusalsLeaveTheToolboxUnlinked) {
  struct Case {
    std::string name;
    std::optional<Peer> peer;
    std::string toolboxId;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  // Each case is wrong in one respect: "-x" goes with the right fingerprint, and the 64 letters
  // "a" go with a valid id. For "peer gone" the fingerprint "x" does not matter, as nothing
  // answers to be compared with it.
  const Case cases[] = {
      {"no archive here", std::nullopt, "nope", "no hosted archive for nope on this manager"},
      {"bad local id", std::nullopt, "../x", "invalid toolbox id \"../x\""},
      {"bad peer id", peer(identity->fingerprint), "-x", "invalid toolbox id \"-x\""},
      {"another certificate", peer(std::string(64, 'a')), "tools",
       fmt::format("the manager at 127.0.0.1:{} no longer matches the pinned fingerprint — "
                   "refusing",
                   server->port())},
      {"peer gone", Peer{"gone", "127.0.0.1", testing::freeTcpPort(), "x", 0}, "tools",
       "peer unreachable: "},
  };
  for (const auto& c : cases) {
    const std::string msg =
        messageOf(relinkInstance(context(server->port()), "s1", c.peer, c.toolboxId));
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.message)) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.message) << c.name;
    }
    EXPECT_EQ(config(toolbox("s1")), "") << c.name;
  }
  // Kept out of the table because the loop always passes "s1" as the server id.
  EXPECT_EQ(messageOf(relinkInstance(context(server->port()), "..", std::nullopt, "tools")),
            "invalid server id");
}

// An origin that presents another public key than the pinned one: git refuses it, and the
// failed re-link takes back the origin and every setting, so the next attempt succeeds.
TEST_F(RelinkTest, AFailedFetchLeavesNothingBehindAndARetryWorks) {
  auto other = testing::makeCert();
  // The impostor runs the same archive handler, so "tools" could be fetched from it; the key it
  // presents is the only thing that differs.
  ArchiveServer impostor(other.certPem, other.keyPem);
  const std::string msg =
      messageOf(relinkInstance(context(impostor.port()), "s1", std::nullopt, "tools"));
  EXPECT_TRUE(msg.starts_with("fetching the origin: ")) << msg;
  const std::string dir = toolbox("s1");
  // Checks the remote, http and branch sections together, so a leftover pin or a disabled
  // certificate check would be noticed as well as a leftover origin.
  EXPECT_EQ(config(dir), "");
  // The instance's own file is still there, so the failure came before the hard reset.
  EXPECT_EQ(read(dir + "/local.txt"), "mine");

  auto st = relinkInstance(context(server->port()), "s1", std::nullopt, "tools");
  ASSERT_TRUE(st) << st.error().message();
  expectLinked(dir, fmt::format("https://127.0.0.1:{}/git/tools", server->port()));
}

TEST_F(RelinkTest, AToolboxInsideAnotherRepositoryLeavesThatRepositoryAlone) {
  const std::string dir = toolbox("inner");
  fs::create_directories(dir);
  writeText(dir + "/toolbox.json", R"({"id":"inst"})");
  // The repository is made in the server's folder, one level above the toolbox, which is the first
  // place git would look when climbing up.
  const std::string outer = root() + "/inner";
  testing::makeGitRepo(outer);

  const std::string msg =
      messageOf(relinkInstance(context(server->port()), "inner", std::nullopt, "tools"));
  EXPECT_TRUE(msg.starts_with("the instance toolbox is not a git repo: ")) << msg;
  // An origin or pin written from inside the toolbox would have landed in this outer repository's
  // settings.
  EXPECT_EQ(config(outer), "");
}

}  // namespace
}  // namespace kessimbar::manager
