/*
 * Checks the import of toolbox seeds into the library and the export of instance toolboxes, mostly
 * by serving requests on a router built in the test and reading the recorded status, headers and
 * body. SeedRoutesTest prepares an isolated machine folder, the API context and that router;
 * InstanceExportTest builds on it with a toolbox that is a git repository holding edits made after
 * its commit. Two tests call a handler directly instead, one to pass a small size limit and one to
 * pass awkward server ids. Refusals are checked twice over: by their exact text or its start, and
 * often by what is left on disk.
 */
#include "manager/api/seed_routes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/json.hpp"
#include "manager/api/api_test_support.hpp"
#include "manager/seeds/kpak.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using apitest::kLoopback;
using apitest::kRemote;
using testing::ZipWriter;
namespace fs = std::filesystem;
namespace json = common::json;

// ZIP integers are little-endian, so the low byte goes first: 0x0201 is appended as the bytes 01
// 02. Bits above the low 16 are dropped.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
// Appends the low half first, which keeps the four bytes little-endian: 0x04034b50 becomes 50 4b
// 03 04, the "PK" mark that opens a ZIP member.
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// Writes a seed of exactly `total` bytes: a stored root toolbox.json and a stored member of
// zeros that fills the rest, left as a hole in the file so no disk space is spent on it.
void writeSparseSeed(const std::string& path, std::uint64_t total) {
  // The archive is built by hand because its length must come out exact. `total` must be at least
  // the fixed overhead, or the unsigned subtraction for `pad` wraps, and it must stay below 4 GiB,
  // since sizes and offsets are cast to the 32-bit fields of plain ZIP.
  const std::string manifest = R"({"id":"big","name":"Big"})";
  struct Member {
    std::string name;
    std::uint64_t size;
    std::uint32_t crc;
    std::uint32_t offset;
  };
  const std::string padName = "pad.bin";
  std::uint32_t zeroCRC = 0;
  // Takes off each fixed part: two local headers of 30 bytes plus name, two central entries of 46
  // plus name, and the 22-byte end record. With the 25-byte manifest that is 67 + 37 + 58 + 53 +
  // 22 = 237, so a total of 1000 leaves a pad of 763.
  const std::uint64_t pad = total - (30 + 12 + manifest.size()) - (30 + padName.size()) -
                            (46 + 12) - (46 + padName.size()) - 22;
  {
    // The checksum must cover all the zeros of the pad although they are not written out, because
    // a reader that unpacks the member may compare it. One 1 MiB buffer is fed repeatedly, with a
    // shorter last piece, so memory use does not grow with the pad.
    std::string zeros(1 << 20, '\0');
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::uint64_t left = pad; left > 0;) {
      const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), n);
      left -= n;
    }
    zeroCRC = static_cast<std::uint32_t>(crc);
  }
  const std::vector<Member> members = {
      {"toolbox.json", manifest.size(),
       static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(manifest.data()),
                                        static_cast<uInt>(manifest.size()))),
       0},
      {padName, pad, zeroCRC, static_cast<std::uint32_t>(30 + 12 + manifest.size())},
  };
  // Builds the 30-byte local header followed by the name. The method field is 0 (stored), so the
  // packed and unpacked sizes are the same number, written twice.
  auto local = [](const Member& m) {
    std::string h;
    put32(h, 0x04034b50);
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0x21u}) put16(h, v);
    put32(h, m.crc);
    put32(h, static_cast<std::uint32_t>(m.size));
    put32(h, static_cast<std::uint32_t>(m.size));
    put16(h, static_cast<std::uint32_t>(m.name.size()));
    put16(h, 0);
    return h + m.name;
  };
  std::string central;
  for (const Member& m : members) {
    put32(central, 0x02014b50);
    // The high byte 3 of the first value marks the entry as made on Unix. That is what gives
    // meaning to the file mode placed in the upper 16 bits of the external attributes further
    // down.
    for (std::uint32_t v : {(3u << 8) | 20u, 20u, 0u, 0u, 0u, 0x21u}) put16(central, v);
    put32(central, m.crc);
    put32(central, static_cast<std::uint32_t>(m.size));
    put32(central, static_cast<std::uint32_t>(m.size));
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    // Four 16-bit fields left at zero: extra length, comment length, disk number and internal
    // attributes. They are needed to bring the fixed part of the entry to 46 bytes, the figure the
    // size sum above relies on.
    for (int i = 0; i < 4; ++i) put16(central, 0);
    put32(central, (S_IFREG | 0644u) << 16);
    put32(central, m.offset);
    central += m.name;
  }
  // The central directory starts right after the pad. With this manifest that is 67 + 30 + 7 +
  // pad, which equals total - 133, leaving room for exactly 111 bytes of entries and the 22-byte
  // end record.
  const std::uint64_t centralAt = members[1].offset + 30 + padName.size() + pad;
  std::string end;
  put32(end, 0x06054b50);
  for (std::uint32_t v : {0u, 0u, 2u, 2u}) put16(end, v);
  put32(end, static_cast<std::uint32_t>(central.size()));
  put32(end, static_cast<std::uint32_t>(centralAt));
  put16(end, 0);

  common::OwnedFd fd = common::openFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(common::writeAll(fd.get(), local(members[0]) + manifest + local(members[1]), path));
  // Seeking past the pad and writing beyond it is what leaves the hole, which reads back as zeros
  // and so matches the checksum. A failed ASSERT here ends only this helper, not the test that
  // called it.
  ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(centralAt), SEEK_SET),
            static_cast<off_t>(centralAt));
  ASSERT_TRUE(common::writeAll(fd.get(), central + end, path));
  fd.reset();
  ASSERT_EQ(fs::file_size(path), total);
}

// A request body read from a file in pieces of varying size, with no declared length (as a
// chunked upload arrives).
class FileBody : public net::BodyReader {
 public:
  explicit FileBody(const std::string& path) : fd_(common::openFd(path, O_RDONLY)) {}
  common::Result<std::size_t> read(char* buf, std::size_t n) override {
    // The piece sizes repeat as 1000, 65536 and 7 bytes, each capped by the room the caller
    // offers. The reader of the body therefore has to cope with short reads and boundaries that
    // fall anywhere in the archive. At the end of the file the result is 0.
    n = std::min(n, sizes_[turn_++ % 3]);
    const ssize_t got = ::read(fd_.get(), buf, n);
    if (got < 0) return common::fail("read body failed");
    return static_cast<std::size_t>(got);
  }

 private:
  common::OwnedFd fd_;
  std::size_t sizes_[3] = {1000, 65536, 7};
  std::size_t turn_ = 0;
};

class SeedRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key store and the seed routes go into the context before the router is built from it.
    // Tests later enroll keys through this same store.
    ctx.keys = std::make_shared<AuthorizedKeys>(machine / "instances/authorized-keys.json");
    installSeedRoutes(ctx);
    router = buildAPIRouter(ctx);
  }

  net::ResponseRecorder post(std::string ip, std::string contentType, std::string body,
                             std::string fingerprint = {}) {
    return apitest::serve(*router, "POST", "/api/toolboxes/import", std::move(ip), std::move(body),
                          std::move(fingerprint), {{"Content-Type", std::move(contentType)}});
  }

  // The upload of a file as a chunked body from a loopback caller.
  net::ResponseRecorder upload(const std::string& file) {
    // Builds the request by hand because apitest::serve takes the body as a string, while this one
    // must arrive through a BodyReader with no content length.
    net::RequestHead head;
    head.method = "POST";
    head.target = head.path = "/api/toolboxes/import";
    head.peer = net::PeerAddress{kLoopback, 50000};
    head.tls = true;
    head.contentLength = std::nullopt;
    head.headers.set("Content-Type", "application/zip");
    FileBody body(file);
    net::Request r(std::move(head), body);
    net::ResponseRecorder w;
    router->serve(r, w);
    return w;
  }

  // The library's entries, temporary files included.
  std::vector<std::string> libraryEntries() const {
    // A library folder that does not exist yet gives an empty list, so callers can compare without
    // checking first. Sorting is needed because directory iteration has no fixed order. Since
    // temporary files are listed too, one left behind by a refused import would fail the
    // comparison.
    std::vector<std::string> names;
    if (!fs::exists(lib)) return names;
    for (const auto& e : fs::directory_iterator(lib)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The id is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  std::string seedBytes(const std::string& id) {
    return ZipWriter().file("toolbox.json", R"({"id":")" + id + R"(","name":"N"})").bytes();
  }

  // `machine` has to stay the first member: the two after it are initialized from it, in
  // declaration order, and are destroyed before it.
  testing::IsolatedMachine machine;
  testing::ScopedEnv toolboxesRoot{"TOOLBOXES_ROOT", machine / "toolboxes"};
  std::string lib = machine.instancesRoot() + "/toolbox-library";
  ApiContext ctx;
  std::shared_ptr<net::Router> router;
  int counter = 0;
};

TEST_F(SeedRoutesTest, PathFormIsForLocalCallersWithAnAbsolutePath) {
  const std::string file = machine / "demo.kpak";
  testing::writeText(file, seedBytes("demo"));
  const std::string required = "path (absolute, to a .kpak file) is required";
  struct Case {
    std::string contentType, body;
    unsigned code;
    std::string error;
  };
  // A relative path, broken JSON, a path of the wrong type and an empty body all get one and the
  // same text. Only an absolute path gets as far as opening the file, which is why the last case
  // reports the open error instead.
  const std::vector<Case> cases = {
      {"application/json; charset=utf-8", R"({"path":"demo.kpak"})", 400, required},
      {"application/json", "{bad json", 400, required},
      {"application/json", R"({"path":5})", 400, required},
      {"application/json", "", 400, required},
      {"application/json", R"({"path":")" + machine / "none.kpak" + R"("})", 400,
       "open " + machine / "none.kpak" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto w = post(kLoopback, c.contentType, c.body);
    EXPECT_EQ(w.code, c.code) << c.body;
    EXPECT_EQ(apitest::errorOf(w), c.error) << c.body;
  }
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{});

  // The key is accepted in upper case, and the content type with a parameter and no space after
  // the semicolon. The file name in the library comes from the id in the manifest.
  auto w = post(kLoopback, "application/json;charset=utf-8", R"({"PATH":")" + file + R"("})");
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(w.body, R"({"imported":{"toolboxId":"demo","name":"N","path":")" + lib +
                        R"(/demo.kpak","replaced":false},"ok":true})" + "\n");

  // A remote key holding "manage" may upload a seed, but not name a file on this machine.
  const std::string client = apitest::enrollKey(*ctx.keys, "client", counter);
  w = post(kRemote, "application/json", R"({"path":")" + file + R"("})", client);
  EXPECT_EQ(w.code, 403u);
  EXPECT_EQ(apitest::errorOf(w),
            "forbidden: importing by path is for local callers only; upload the seed as the "
            "request body");
  w = post(kRemote, "application/zip", seedBytes("remote"), client);
  EXPECT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(libraryEntries(), (std::vector<std::string>{"demo.kpak", "remote.kpak"}));
}

TEST_F(SeedRoutesTest, RawBodyIsTheSeedWhateverItsType) {
  // "Application/JSON" is not the JSON form (case-sensitive): the body is taken as the seed.
  for (const char* type : {"application/zip", "Application/JSON", ""}) {
    // This body would be a well-formed path request. Getting a ZIP error back shows that it was
    // treated as archive bytes and that the path in it was not looked up.
    auto w = post(kLoopback, type, R"({"path":"/x.kpak"})");
    EXPECT_EQ(w.code, 400u) << type;
    EXPECT_EQ(apitest::errorOf(w), "zip: not a valid zip file") << type;
  }
  auto w = post(kLoopback, "application/zip",
                ZipWriter().file("sub/toolbox.json", R"({"id":"x"})").bytes());
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(apitest::errorOf(w),
            "kpak (uploaded seed): no toolbox.json at the archive root — not a toolbox seed");
  // The refused uploads left no file, yet the library folder itself now exists, readable by its
  // owner only.
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{});
  EXPECT_EQ(testing::fileMode(lib), 0700u);

  // A chunked upload well over the 1 MiB cap of JSON bodies.
  const std::string big = machine / "big.kpak";
  // The blob is stored, not compressed: 3 MiB of one repeated letter would otherwise shrink far
  // below the cap and the upload would prove nothing.
  ZipWriter()
      .file("toolbox.json", R"({"id":"large"})")
      .file("blob", std::string(3 << 20, 'b'), 0644, ZipWriter::Method::Stored)
      .writeTo(big);
  w = upload(big);
  ASSERT_EQ(w.code, 200u) << w.body;
  // The archive is kept byte for byte and is named after the manifest id "large", not after the
  // uploaded file, which was called big.kpak.
  EXPECT_EQ(common::readFile(lib + "/large.kpak").value(), common::readFile(big).value());
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{"large.kpak"});
}

TEST_F(SeedRoutesTest, UploadOverTheLimitIsRefusedUnread) {
  const std::string text = std::string(5000, 'z');
  net::RequestHead head;
  head.method = "POST";
  head.target = head.path = "/api/toolboxes/import";
  head.peer = net::PeerAddress{kLoopback, 50000};
  head.headers.set("Content-Type", "application/zip");
  net::Request r(std::move(head), text);
  net::ResponseRecorder w;
  ApiCall c{r, w, ctx, RequestInfo{"POST", "/api/toolboxes/import", "127.0.0.1:50000"}, {}};
  // The limit is a parameter, so a 5000-byte body against 1000 is enough to pass it. The error
  // text is fixed and still says 200MB. The body is no ZIP either, so getting 413 rather than 400
  // shows that size is judged before content.
  handleToolboxImport(c, 1000);
  EXPECT_EQ(w.code, 413u);
  EXPECT_EQ(apitest::errorOf(w), "seed exceeds the 200MB import limit");
  EXPECT_FALSE(r.bodyDone());  // only limit + 1 bytes were taken
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{});
}

TEST_F(SeedRoutesTest, FullSizeSeedIsAcceptedAndOneByteMoreIsNot) {
  const std::string exact = machine / "exact.kpak";
  writeSparseSeed(exact, kImportLimit);
  auto w = upload(exact);
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(fs::file_size(lib + "/big.kpak"), kImportLimit);
  // The sparse seed carries the id "big", hence this name. Removing it lets the last check of the
  // test expect an empty library, which then speaks for the two refused imports alone.
  fs::remove(lib + "/big.kpak");

  const std::string over = machine / "over.kpak";
  writeSparseSeed(over, kImportLimit + 1);
  w = upload(over);
  EXPECT_EQ(w.code, 413u);
  EXPECT_EQ(apitest::errorOf(w), "seed exceeds the 200MB import limit");
  // The path form refuses it with the same text as a bad request.
  w = post(kLoopback, "application/json", R"({"path":")" + over + R"("})");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(apitest::errorOf(w), "seed exceeds the 200MB import limit");
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{});
}

// Instances whose toolboxes are git repositories: the committed state and a working tree with
// an uncommitted edit, a new file and an ignored one.
class InstanceExportTest : public SeedRoutesTest {
 protected:
  void SetUp() override {
    SeedRoutesTest::SetUp();
    // What is written before makeGitRepo becomes the committed state, and what is written after it
    // exists only in the working tree. The .gitignore must come first so that ignored.txt is
    // already covered when it appears.
    toolbox = makeToolbox("srv1", R"({"id":"demo","name":"Demo"})");
    testing::writeText(toolbox + "/.gitignore", "ignored.txt\n");
    testing::writeText(toolbox + "/tool.js", "committed\n");
    testing::makeGitRepo(toolbox);
    testing::writeText(toolbox + "/tool.js", "edited\n");
    testing::writeText(toolbox + "/new.js", "new\n");
    testing::writeText(toolbox + "/ignored.txt", "secret\n");
  }

  // Creates the folder layout and the manifest only, and returns the toolbox path. Tests add the
  // git repository themselves, which lets them try toolboxes with none, an empty one or a broken
  // one.
  std::string makeToolbox(const std::string& serverId, const std::string& manifest) {
    const std::string dir = machine.instancesRoot() + "/" + serverId + "/toolbox";
    fs::create_directories(dir);
    testing::writeText(dir + "/toolbox.json", manifest);
    return dir;
  }

  net::ResponseRecorder get(const std::string& target) {
    return apitest::serve(*router, "GET", target, kLoopback);
  }

  // The members of a ZIP answer and their contents.
  std::map<std::string, std::string> members(const net::ResponseRecorder& w) {
    // ZipReader opens a path, so the body is first saved to a file that each call overwrites.
    // EXPECT is used with an explicit return because ASSERT cannot be used in a function that
    // returns a value.
    const std::string file = machine / "answer.zip";
    testing::writeText(file, w.body);
    std::map<std::string, std::string> out;
    auto zip = ZipReader::open(file);
    EXPECT_TRUE(zip) << w.body;
    if (!zip) return out;
    auto st = zip->forEach([&](const ZipReader::Member& m) -> common::Status {
      if (m.mode.dir) return {};
      auto data = zip->readCurrent(m, 1 << 20, common::Error("too large"));
      if (!data) return common::fail(data.error());
      out[m.name] = *data;
      return {};
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  std::string toolbox;
};

TEST_F(InstanceExportTest, SeedIsTheLastCommitUnderTheToolboxId) {
  // A missing mode, an empty one and a repeated one all lead to the seed export; of the repeated
  // values the first counts, so "zip" is not rejected here.
  for (const std::string target : {"/api/servers/srv1/export", "/api/servers/srv1/export?mode=",
                                   "/api/servers/srv1/export?mode=seed&mode=zip"}) {
    auto w = get(target);
    ASSERT_EQ(w.code, 200u) << target << " " << w.body;
    EXPECT_EQ(w.headers["Content-Type"], "application/zip");
    EXPECT_EQ(w.headers["Content-Disposition"], "attachment; filename=\"demo.kpak\"");
    auto files = members(w);
    EXPECT_EQ(files["tool.js"], "committed\n") << target;
    EXPECT_FALSE(files.contains("new.js")) << target;
  }
}

TEST_F(InstanceExportTest, SnapshotHoldsTheWorkingTreeAndTouchesNothing) {
  // Status is taken before the index bytes because git status may itself rewrite the index to
  // refresh its file data. Read in this order, such a rewrite falls before the comparison starts.
  const std::string status = testing::runTestGit(toolbox, {"status", "--porcelain"});
  const std::string index = common::readFile(toolbox + "/.git/index").value();
  const std::string head = testing::runTestGit(toolbox, {"rev-parse", "HEAD"});

  auto w = get("/api/servers/srv1/export?mode=snapshot");
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(w.headers["Content-Disposition"], "attachment; filename=\"demo-snapshot.kpak\"");
  auto files = members(w);
  EXPECT_EQ(files["tool.js"], "edited\n");
  EXPECT_EQ(files["new.js"], "new\n");
  EXPECT_FALSE(files.contains("ignored.txt"));
  EXPECT_TRUE(files.contains("toolbox.json"));

  EXPECT_EQ(testing::runTestGit(toolbox, {"status", "--porcelain"}), status);
  EXPECT_EQ(common::readFile(toolbox + "/.git/index").value(), index);
  EXPECT_EQ(testing::runTestGit(toolbox, {"rev-parse", "HEAD"}), head);
  // The scratch index went with the request.
  for (const auto& e : fs::directory_iterator(machine / "tmp")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("ks-snap-")) << e.path();
  }
}

TEST_F(InstanceExportTest, NeverReachesARepositoryAroundTheInstancesRoot) {
  // The instances root lies inside a repository (a home folder kept in git).
  const std::string outer = machine.path();
  testing::writeText(outer + "/notes.txt", "mine\n");
  testing::runTestGit(outer, {"init", "--quiet"});
  testing::runTestGit(outer, {"add", "notes.txt"});
  testing::runTestGit(outer, {"commit", "--quiet", "-m", "home"});
  // Lists the path of each file in the outer repository's object store. Git names objects by their
  // content, so storing any new blob or tree there would add a path and change the set.
  auto objects = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outer + "/.git/objects")) {
      names.insert(e.path().string());
    }
    return names;
  };
  const auto objectsBefore = objects();
  const std::string indexBefore = common::readFile(outer + "/.git/index").value();

  // No .git at all, or an empty .git folder (no repository to git, which would then look
  // further up): refused before either mode runs git.
  const std::string plain = makeToolbox("plain", R"({"id":"plain"})");
  fs::create_directories(makeToolbox("hollow", R"({"id":"hollow"})") + "/.git");
  for (const std::string mode : {"seed", "snapshot"}) {
    auto w = get("/api/servers/plain/export?mode=" + mode);
    EXPECT_EQ(w.code, 409u) << mode;
    EXPECT_EQ(apitest::errorOf(w),
              "the instance toolbox is not a git repo: " + plain + " holds no .git of its own");
    w = get("/api/servers/hollow/export?mode=" + mode);
    EXPECT_EQ(w.code, 409u) << mode << " " << w.body;
    EXPECT_TRUE(apitest::errorOf(w).starts_with("the instance toolbox is not a git repo: git "))
        << w.body;
  }
  // An export that had climbed to the outer repository could have left new objects or a changed
  // index there, even while answering with an error.
  EXPECT_EQ(objects(), objectsBefore);
  EXPECT_EQ(common::readFile(outer + "/.git/index").value(), indexBefore);
  // The toolboxes that are repositories of their own export as before.
  EXPECT_EQ(get("/api/servers/srv1/export?mode=snapshot").code, 200u);
}

TEST_F(InstanceExportTest, NamesModesAndFailures) {
  // Without an id in the manifest, the download is named after the server id instead.
  const std::string noId = makeToolbox("srv2", R"({"name":"No Id"})");
  testing::makeGitRepo(noId);
  auto w = get("/api/servers/srv2/export");
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(w.headers["Content-Disposition"], "attachment; filename=\"srv2.kpak\"");

  w = get("/api/servers/srv1/export?mode=zip");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(apitest::errorOf(w), "mode must be seed or snapshot");

  // A repository without commits: snapshot works, the seed has nothing to pack.
  const std::string fresh = makeToolbox("fresh", R"({"id":"fresh"})");
  testing::runTestGit(fresh, {"init", "--quiet"});
  EXPECT_EQ(get("/api/servers/fresh/export?mode=snapshot").code, 200u);
  w = get("/api/servers/fresh/export");
  EXPECT_EQ(w.code, 409u);
  EXPECT_TRUE(apitest::errorOf(w).starts_with("git archive: ")) << w.body;

  // A .git that is no folder would send git elsewhere: neither mode runs it.
  const std::string linked = makeToolbox("linked", R"({"id":"linked"})");
  testing::writeText(linked + "/.git", "gitdir: payload\n");
  for (const std::string target :
       {"/api/servers/linked/export", "/api/servers/linked/export?mode=snapshot"}) {
    w = get(target);
    EXPECT_EQ(w.code, 409u) << target;
    EXPECT_EQ(apitest::errorOf(w),
              "the instance toolbox is not a git repo: " + linked +
                  "/.git is not a folder — not treated as a git repository")
        << target;
  }

  // The toolbox folder exists here but has no toolbox.json, and that counts as no toolbox.
  fs::create_directories(machine.instancesRoot() + "/empty/toolbox");
  w = get("/api/servers/empty/export");
  EXPECT_EQ(w.code, 404u);
  EXPECT_EQ(apitest::errorOf(w), "no toolbox for empty");
  // The prefix "/api/servers/" (13 characters) and the suffix "/export" (7) share a slash in this
  // 19-character path, so no id remains between them and the answer names an empty one.
  w = get("/api/servers/export");
  EXPECT_EQ(w.code, 404u);
  EXPECT_EQ(apitest::errorOf(w), "no toolbox for ");
  // The mode is invalid as well, yet the answer is 404: the toolbox is looked up before the mode
  // is judged.
  w = get("/api/servers/none/export?mode=zip");
  EXPECT_EQ(w.code, 404u);
  EXPECT_EQ(apitest::errorOf(w), "no toolbox for none");

  // Ids that could name another folder are refused before anything is looked at.
  testing::writeText(machine.instancesRoot() + "/toolbox.json", R"({"id":"root"})");
  // Joined into a path, "srv1/../srv1" would reach the real srv1 toolbox, so a 404 for it shows
  // that the id text itself is refused. The handler receives the id as an argument, so the path in
  // the request head does not supply it.
  for (const std::string id : {"..", ".", "", "a\\b", "srv1/../srv1"}) {
    net::RequestHead head;
    head.method = "GET";
    head.target = head.path = "/api/servers/x/export";
    head.peer = net::PeerAddress{kLoopback, 50000};
    net::Request r(std::move(head), std::string());
    net::ResponseRecorder rec;
    ApiCall c{r, rec, ctx, RequestInfo{"GET", "/api/servers/x/export", "127.0.0.1:50000"}, {}};
    handleInstanceExport(c, id);
    EXPECT_EQ(rec.code, 404u) << id;
    EXPECT_EQ(apitest::errorOf(rec), "no toolbox for " + id);
  }
}

}  // namespace
}  // namespace kessimbar::manager
