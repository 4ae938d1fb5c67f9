/*
 * Checks how kpak seeds, zip archives with a toolbox.json at their root, are read, verified,
 * unpacked and given a new id. A typical test builds an archive with ZipWriter, writes it into a
 * per-test temporary folder through seed(), runs readKpakManifest, verifyKpak or extractKpak on
 * it, and compares exact error texts, file contents and modes. Several refusal tests give the same
 * seed to the reader and the unpacker and then look for an absent destination, because refusal has
 * to come before the first write. The reid tests work on a plain toolbox.json instead, where
 * fixedReid pins id and clock so that the whole output can be compared.
 */
#include "manager/seeds/kpak.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::TempDir;
using testing::ZipWriter;
namespace fs = std::filesystem;

// A file that cannot be read comes back as "<missing>", so a comparison fails with a readable
// value instead of ending the test.
std::string read(const std::string& path) { return common::readFile(path).value_or("<missing>"); }

// Gives each test its own temporary folder and a known umask. The umask belongs to the whole
// process, so TearDown must put the old one back for whatever runs next.
class KpakTest : public ::testing::Test {
 protected:
  // The mode checks depend on this value: a file asked for with 0666 ends as 0666 & ~022 = 0644,
  // whatever umask the test run was started with.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // With the default name, each call writes to the same path, so a test must be done with one seed
  // before it makes the next, or pass another name.
  std::string seed(const ZipWriter& zip, const std::string& name = "seed.kpak") {
    std::string path = tmp / name;
    zip.writeTo(path);
    return path;
  }

  TempDir tmp;
  mode_t oldMask_ = 0;
};

// Broken JSON is no error at this level: the read succeeds with an empty id and name, and it is
// left to the caller, as importKpakFile does, to refuse an empty id.
TEST_F(KpakTest, ManifestIsTheRootToolboxJson) {
  struct Case {
    const char* what;
    ZipWriter zip;
    std::string id, name;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"plain",
       ZipWriter().file("a.txt", "a").file("toolbox.json", R"({"id":"tb1","name":"Demo"})"), "tb1",
       "Demo"});
  cases.push_back({"a name that cleans to it",
                   ZipWriter().file("/./toolbox.json", R"({"id":"tb2","name":"Clean"})"), "tb2",
                   "Clean"});
  // Both names clean to toolbox.json, but the first starts in .git and is left out by its raw
  // name. Seeing "hidden" here would mean the name was cleaned before the .git check.
  cases.push_back({"one under .git is never unpacked",
                   ZipWriter()
                       .file(".git/../toolbox.json", R"({"id":"hidden"})")
                       .file("toolbox.json", R"({"id":"tb3"})"),
                   "tb3", ""});
  cases.push_back({"not JSON", ZipWriter().file("toolbox.json", "{nope"), "", ""});
  // The object before the stray x is complete, yet its id "a" must not be used: the text counts as
  // JSON only as a whole.
  cases.push_back({"trailing text", ZipWriter().file("toolbox.json", R"({"id":"a"} x)"), "", ""});
  // A field of the wrong type is left empty by itself; the fields beside it are still read.
  cases.push_back({"wrong type skipped",
                   ZipWriter().file("toolbox.json", R"({"id":5,"name":"Named"})"), "", "Named"});
  cases.push_back({"not an object", ZipWriter().file("toolbox.json", R"(["tb1"])"), "", ""});
  for (auto& c : cases) {
    auto m = readKpakManifest(seed(c.zip));
    ASSERT_TRUE(m) << c.what << ": " << m.error().message();
    EXPECT_EQ(m->id, c.id) << c.what;
    EXPECT_EQ(m->name, c.name) << c.what;
  }
}

// Covers the failures that do stop a manifest read: no manifest at the root, a file that is no
// zip, a path that does not exist, and damaged member data.
TEST_F(KpakTest, ManifestErrors) {
  // The same file name one folder down does not count as the manifest.
  std::string sub = seed(ZipWriter().file("sub/toolbox.json", R"({"id":"x"})"));
  auto m = readKpakManifest(sub);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "kpak " + sub + ": no toolbox.json at the archive root — not a toolbox seed");

  testing::writeText(tmp / "text.kpak", "this is no zip archive");
  m = readKpakManifest(tmp / "text.kpak");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "zip: not a valid zip file");

  m = readKpakManifest(tmp / "missing.kpak");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "open " + tmp / "missing.kpak" + ": no such file or directory");

  ZipWriter bad;
  // The last field asks the writer to damage the member. The JSON text given here is valid, so the
  // error has to come from the checksum and not from parsing.
  bad.add({"toolbox.json", R"({"id":"x"})", ZipWriter::Method::Deflate, ZipWriter::kCreatorUnix,
           ZipWriter::unixAttrs(S_IFREG | 0644), true});
  m = readKpakManifest(seed(bad));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "zip: checksum error");
}

// Pins both sides of the limit: 1048576 bytes are accepted and one byte more is refused.
TEST_F(KpakTest, ManifestSizeIsLimitedToOneMebibyte) {
  // Blanks deflate to almost nothing: a seed of a few kilobytes can declare and inflate to far
  // more than it weighs.
  auto manifestOf = [](std::size_t size) {
    std::string text = R"({"id":"tb1")";
    text.append(size - text.size() - 1, ' ');
    return text + "}";
  };
  const std::size_t kLimit = std::size_t{1} << 20;

  auto m = readKpakManifest(seed(ZipWriter().file("toolbox.json", manifestOf(kLimit))));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "tb1");

  const std::string big = seed(ZipWriter().file("toolbox.json", manifestOf(kLimit + 1)));
  // Shows that the limit applies to the inflated manifest: the archive itself stays under 16 KiB
  // and would pass a check of its own size.
  EXPECT_LT(fs::file_size(big), 16u * 1024);
  m = readKpakManifest(big);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "toolbox.json too large");
}

TEST_F(KpakTest, UnopenableSeedReportsWhyItCannotBeOpened) {
  // A socket at the seed's path passes stat but cannot be opened (also for root, for whom
  // permission bits do not stop a read).
  const std::string path = tmp / "socket.kpak";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because sun_path has a fixed size and must keep room for the closing NUL.
  // copy() does not write one; it comes from the zero-initialised addr.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  // Binding is what creates the socket's entry in the file system at this path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  auto m = readKpakManifest(path);
  ::close(fd);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "open " + path + ": no such device or address");

  // Closing the descriptor does not remove the bound path, so the same entry serves here. The
  // unpacker puts its own "open kpak <path>: " before the error that the manifest reader reports
  // bare.
  auto st = extractKpak(path, tmp / "out");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open kpak " + path + ": open " + path + ": no such device or address");
}

// Leading "./" and "/" are dropped, so "/abs/x" lands at <dest>/abs/x and not at the root of the
// file system. Members with a .git element anywhere in their path are left out without failing the
// seed.
TEST_F(KpakTest, ExtractMapsNamesUnderTheDestinationAndSkipsGit) {
  ZipWriter zip;
  zip.file("toolbox.json", "{}")
      .file("./a.txt", "dot-slash", 0644, ZipWriter::Method::Stored)
      .file("/abs/x", "absolute")
      .file("deep/er/file.txt", std::string(100000, 'z'))
      .file(".git/hooks/post-checkout", "#!/bin/sh\nevil\n", 0755)
      .file("sub/.git/config", "[core]\n")
      .dir(".git/")
      .file("keep.gitignore", "ok");
  // Neither "out" nor "nested" exists yet, so the unpacker has to create the parents of the
  // destination as well.
  const std::string dest = tmp / "out/nested";
  ASSERT_TRUE(extractKpak(seed(zip), dest));
  EXPECT_EQ(read(dest + "/a.txt"), "dot-slash");
  EXPECT_EQ(read(dest + "/abs/x"), "absolute");
  EXPECT_EQ(read(dest + "/deep/er/file.txt"), std::string(100000, 'z'));
  // .git is matched as a whole path element, so a name that merely contains those letters is kept.
  EXPECT_EQ(read(dest + "/keep.gitignore"), "ok");
  EXPECT_FALSE(fs::exists(dest + "/.git"));
  // The only member below sub is sub/.git/config. Skipping it must also skip creating its parent
  // folder.
  EXPECT_FALSE(fs::exists(dest + "/sub"));
  EXPECT_EQ(testing::fileMode(dest), 0755);
}

TEST_F(KpakTest, ExtractRefusesEscapes) {
  // Two folders deep, so that every escape would land inside tmp, where it is looked for.
  const std::string dest = tmp / "w/dest";
  for (const char* name : {"../x", "a/../../b", "a/../../../tmp/x"}) {
    // The harmless member comes first on purpose. If names were checked one at a time while
    // writing, ok.txt would already have created the destination when the bad name was met.
    auto st = extractKpak(seed(ZipWriter().file("ok.txt", "1").file(name, "evil")), dest);
    EXPECT_EQ(st ? "<ok>" : st.error().message(), std::string("kpak entry escapes dest: ") + name);
    EXPECT_FALSE(fs::exists(dest)) << "nothing is written";
  }
  // These are the places the names would reach from <tmp>/w/dest: "../x" gives w/x, "a/../../b"
  // gives w/b, and "a/../../../tmp/x" climbs two folders above dest and gives tmp/x.
  EXPECT_FALSE(fs::exists(tmp / "w/x"));
  EXPECT_FALSE(fs::exists(tmp / "w/b"));
  EXPECT_FALSE(fs::exists(tmp / "tmp/x"));
}

// A name is opened as a C string: ".git" + NUL would pass the .git check and land as ".git", and
// "toolbox.json" + NUL would replace the manifest the reader checked. Such names, and any other
// control character, make the whole seed unreadable before anything is written.
TEST_F(KpakTest, NamesWithControlCharactersRefuseTheWholeSeed) {
  using namespace std::string_literals;
  // The s suffix makes each name a std::string of its full length; as a plain C string, ".git\0"
  // would end before its NUL and test nothing. `quoted` is the form in which the name must appear
  // in the error, with the control character escaped.
  const struct {
    std::string name, quoted;
  } cases[] = {
      {".git\0"s, R"(".git\x00")"},
      {"toolbox.json\0evil"s, R"("toolbox.json\x00evil")"},
      {"a\nb", R"("a\nb")"},
      {"del\x7f", R"("del\x7f")"},
  };
  for (const auto& c : cases) {
    const std::string path = seed(ZipWriter()
                                      .file("toolbox.json", R"({"id":"tb1"})")
                                      .file("ok.txt", "fine")
                                      .file(c.name, "gitdir: payload\n"));
    const std::string want = "kpak entry name holds a control character: " + c.quoted;
    // This seed has a valid manifest with the id tb1, and still the reader must fail: one bad name
    // anywhere spoils the whole archive.
    auto m = readKpakManifest(path);
    ASSERT_FALSE(m) << c.quoted;
    EXPECT_EQ(m.error().message(), want);
    // The cases share one destination. That works because none of them may create it, so a
    // leftover from one case would show up in the next check too.
    const std::string dest = tmp / "dest";
    auto st = extractKpak(path, dest);
    ASSERT_FALSE(st) << c.quoted;
    EXPECT_EQ(st.error().message(), want);
    EXPECT_FALSE(fs::exists(dest)) << c.quoted;
  }
}

// Unpacking writes every member in order, so a second member that names a path already named
// would replace what the first wrote — the manifest a reader checked among them. Such seeds,
// and names that could never be unpacked, are refused whole by the reader and the unpacker
// alike, before anything is written.
TEST_F(KpakTest, NamesThatCouldNeverUnpackRefuseTheWholeSeed) {
  using namespace std::string_literals;
  // The expected message gives the two names as they are spelled in the archive, in archive order,
  // and not in their cleaned form.
  auto same = [](const std::string& a, const std::string& b) {
    return "kpak entries \"" + a + "\" and \"" + b + "\" name the same path";
  };
  // Here the deeper name comes first whatever the archive order. The cases "lib" then "lib/x.js"
  // and "lib/x.js" then "lib" therefore expect the same text.
  auto below = [](const std::string& name, const std::string& file) {
    return "kpak entry \"" + name + "\" lies below \"" + file + "\", which is a file";
  };
  const std::string harmless = R"({"id":"harmless","name":"Harmless Demo"})";
  const std::string other = R"({"id":"other-seed","name":"Other"})";
  std::string deep;  // 3000 folders down: the checks hold at any depth
  // Each round adds two characters, so the prefix is 6000 characters long.
  for (int i = 0; i < 3000; ++i) deep += "d/";
  const struct {
    // The first name is the toolbox.json the reader should see; the names after it cause the
    // refusal.
    std::vector<std::string> names;  // a trailing "/" makes a folder member
    std::string error;
  } cases[] = {
      {{"toolbox.json", "toolbox.json"}, same("toolbox.json", "toolbox.json")},
      {{"toolbox.json", "./toolbox.json"}, same("toolbox.json", "./toolbox.json")},
      {{"toolbox.json", "/toolbox.json"}, same("toolbox.json", "/toolbox.json")},
      {{"toolbox.json", "sub/../toolbox.json"}, same("toolbox.json", "sub/../toolbox.json")},
      {{"toolbox.json", "a.js", "lib//./../a.js"}, same("a.js", "lib//./../a.js")},
      {{"toolbox.json", "lib/", "./lib"}, same("lib/", "./lib")},
      {{"toolbox.json", "./", "/"}, same("./", "/")},
      {{"toolbox.json", deep + "x.js", "./" + deep + "x.js"},
       same(deep + "x.js", "./" + deep + "x.js")},
      {{"toolbox.json", deep + "x", deep + "x/y.js"}, below(deep + "x/y.js", deep + "x")},
      {{"toolbox.json", "lib", "lib/x.js"}, below("lib/x.js", "lib")},
      {{"toolbox.json", "lib/x.js", "lib"}, below("lib/x.js", "lib")},
      {{"toolbox.json", ""}, "kpak entry has an empty name"},
      {{"toolbox.json", "a/.."}, R"(kpak entry "a/.." names the top folder, not a file)"},
      {{"toolbox.json", "a/../../b"}, "kpak entry escapes dest: a/../../b"},
  };
  for (const auto& c : cases) {
    ZipWriter zip;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // An empty name does not end with "/", so it goes in as a file member, which is what the
      // empty-name case needs.
      if (c.names[i].ends_with("/")) {
        zip.dir(c.names[i]);
      } else {
        // Only the first member carries the harmless manifest. The later ones hold a different id,
        // so a file replaced by a duplicate could be told apart.
        zip.file(c.names[i], i == 0 ? harmless : other);
      }
    }
    const std::string path = seed(zip);
    const std::string dest = tmp / "dest";
    auto m = readKpakManifest(path);
    // Were the seed accepted, the failure text would show which id was read, and so which of the
    // two manifests won.
    EXPECT_EQ(m ? "<read " + m->id + ">" : m.error().message(), c.error);
    auto st = extractKpak(path, dest);
    EXPECT_EQ(st ? "<ok>" : st.error().message(), c.error);
    EXPECT_FALSE(fs::exists(dest)) << c.error;
  }

  // What stays allowed: a folder member before its files, the top folder named as a folder,
  // and members under .git (never unpacked) that clean to a path another member names.
  ZipWriter fine;
  fine.dir("./")
      .dir("lib/")
      .file("lib/x.js", "x")
      .file("toolbox.json", harmless)
      .file(".git/../toolbox.json", other)
      .file(".git/../toolbox.json", other);
  const std::string dest = tmp / "fine";
  // Two later members clean to toolbox.json and carry the name "Other". Reading "Harmless Demo"
  // shows that they are neither counted as duplicates nor read as the manifest.
  ASSERT_EQ(readKpakManifest(seed(fine)).value().name, "Harmless Demo");
  ASSERT_TRUE(extractKpak(seed(fine), dest));
  EXPECT_EQ(read(dest + "/toolbox.json"), harmless);
  EXPECT_EQ(read(dest + "/lib/x.js"), "x");
}

// The names here look harmless as text, and become an escape only through links that already lie
// in the destination. Checking names alone cannot catch this; the unpacker has to look at what is
// on disk.
TEST_F(KpakTest, ExtractNeverWritesThroughSymlinks) {
  TempDir outside;
  const std::string dest = tmp / "dest";
  fs::create_directories(dest);
  fs::create_directory_symlink(outside.path(), dest + "/link");
  testing::writeText(outside / "target.txt", "untouched");
  fs::create_symlink(outside / "target.txt", dest + "/file-link");

  // The three shapes are a file whose parent is a link, a folder to be made below a link, and a
  // file whose own last element is a link.
  for (const char* name : {"link/x", "link/sub/", "file-link"}) {
    ZipWriter zip;
    std::string n = name;
    if (n.ends_with("/")) {
      zip.dir(n);
    } else {
      zip.file(n, "evil");
    }
    auto st = extractKpak(seed(zip), dest);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "kpak entry escapes dest: " + n);
  }
  EXPECT_FALSE(fs::exists(outside / "x"));
  EXPECT_FALSE(fs::exists(outside / "sub"));
  // Opening file-link for writing in the usual way would follow it and replace this text, so the
  // content is checked as well as the error.
  EXPECT_EQ(read(outside / "target.txt"), "untouched");
}

// Covers the way from the archive's attributes to the modes on disk. File permissions are taken
// over less the umask, while folders are not given the archive's mode.
TEST_F(KpakTest, ExtractModesFollowTheExternalAttributes) {
  ZipWriter zip;
  // Expected to end as 0755, not 0555: a folder without write permission would stop an ordinary
  // user from unpacking files into it.
  zip.dir("ro-dir", 0555)
      .file("zero", "z", 0)
      .file("exec", "x", 0750)
      .add({"dos-ro.txt", "r", ZipWriter::Method::Deflate, ZipWriter::kCreatorNTFS, 0x01, false})
      .add({"dos-rw.txt", "w", ZipWriter::Method::Stored, ZipWriter::kCreatorFAT, 0x20, false})
      .add({"dos-dir", "", ZipWriter::Method::Stored, ZipWriter::kCreatorNTFS, 0x10, false})
      .add({"other-os.txt", "o", ZipWriter::Method::Stored, 7, 0xffffffff, false})
      .add({"link", "target-text", ZipWriter::Method::Stored, ZipWriter::kCreatorUnix,
            ZipWriter::unixAttrs(S_IFLNK | 0777), false});
  const std::string dest = tmp / "dest";
  ASSERT_TRUE(extractKpak(seed(zip), dest));
  EXPECT_EQ(testing::fileMode(dest + "/ro-dir"), 0755);
  EXPECT_EQ(testing::fileMode(dest + "/zero"), 0644);
  EXPECT_EQ(testing::fileMode(dest + "/exec"), 0750);
  EXPECT_EQ(testing::fileMode(dest + "/dos-ro.txt"), 0444);
  EXPECT_EQ(testing::fileMode(dest + "/dos-rw.txt"), 0644);  // 0666 less the umask
  EXPECT_TRUE(fs::is_directory(dest + "/dos-dir"));
  EXPECT_EQ(testing::fileMode(dest + "/other-os.txt"), 0644);
  // symlink_status does not follow links, so this proves that the link member became a plain file.
  // Its content is the text of the link target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest + "/link")));
  EXPECT_EQ(read(dest + "/link"), "target-text");
}

// Tests the mapping by itself, before any umask: "fat" gives 0666 here, while the extraction test
// above sees 0644 for such a file.
TEST_F(KpakTest, ZipMemberModeTable) {
  struct Case {
    // The creator system is in the high byte, hence the shifts by 8 in the table. For Unix-style
    // creators the upper 16 bits of attrs hold the st_mode value, hence the shifts by 16.
    std::uint16_t madeBy;
    std::uint32_t attrs;
    const char* name;
    mode_t perm;
    bool dir;
  };
  const Case cases[] = {
      {3 << 8, (S_IFDIR | 0555u) << 16, "d", 0555, true},
      {3 << 8, (S_IFREG | 0640u) << 16, "f", 0640, false},
      {19 << 8, (S_IFREG | 0700u) << 16, "mac", 0700, false},
      {0, 0x10, "fat-dir", 0777, true},
      {11 << 8, 0x11, "ntfs-ro-dir", 0555, true},
      {14 << 8, 0x01, "vfat-ro", 0444, false},
      {0, 0x00, "fat", 0666, false},
      {7 << 8, 0xffffffff, "unknown/", 0, true},
  };
  for (const Case& c : cases) {
    ZipMemberMode m = zipMemberMode(c.madeBy, c.attrs, c.name);
    EXPECT_EQ(m.perm, c.perm) << c.name;
    EXPECT_EQ(m.dir, c.dir) << c.name;
  }
}

// Runs with both storage methods, since stored data takes no inflate step that could notice the
// damage; the checksum must be compared in either case.
TEST_F(KpakTest, DamagedMembersFailTheExtraction) {
  for (auto method : {ZipWriter::Method::Stored, ZipWriter::Method::Deflate}) {
    ZipWriter zip;
    zip.add({"f.txt", "content that is damaged", method, ZipWriter::kCreatorUnix,
             ZipWriter::unixAttrs(S_IFREG | 0644), true});
    TempDir dest;
    auto st = extractKpak(seed(zip), dest.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "zip: checksum error");
    // The manifest reader reads the manifest only; the verifier reads every member.
    zip.file("toolbox.json", R"({"id":"tb1"})");
    EXPECT_EQ(readKpakManifest(seed(zip)).value().id, "tb1");
    // The same archive passes the manifest reader just above and fails here, because f.txt is
    // still damaged.
    auto verified = verifyKpak(seed(zip));
    EXPECT_EQ(verified ? "<ok>" : verified.error().message(), "zip: checksum error");
  }
  auto verified = verifyKpak(seed(ZipWriter().file("a", "1").file("toolbox.json", "{}")));
  // On success the verifier returns the manifest's text.
  EXPECT_EQ(verified.value(), "{}");
  testing::writeText(tmp / "junk.kpak", "junk");
  auto st = extractKpak(tmp / "junk.kpak", tmp / "dest");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open kpak " + tmp / "junk.kpak" + ": zip: not a valid zip file");
  // A file that is no zip must fail before the destination is created.
  EXPECT_FALSE(fs::exists(tmp / "dest"));
}

// Seeds far larger than the reader's 64 KiB block: members and directory records that straddle
// block edges, stored and deflated, come out byte for byte.
TEST_F(KpakTest, LargeSeedsReadAcrossBlocks) {
  std::string noise(200 * 1024, '\0');
  // A fixed start value gives the same bytes on each run. The unsigned arithmetic wraps at 32
  // bits, and the top byte of each state becomes one character.
  std::uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  ZipWriter zip;
  for (int i = 0; i < 6; ++i) {
    // Each member is longer than 65536 bytes, so it has to cross a block edge, and lengths growing
    // by 7 keep the members from lining up alike. The last slice ends at 5000 + 70035 = 75035,
    // well inside the noise.
    zip.add({"m" + std::to_string(i) + ".bin", noise.substr(i * 1000, 70000 + i * 7),
             i % 2 ? ZipWriter::Method::Stored : ZipWriter::Method::Deflate,
             ZipWriter::kCreatorUnix, ZipWriter::unixAttrs(S_IFREG | 0644), false});
  }
  const std::string path = seed(zip);
  // Guards the premise of the test. The six members hold 420105 bytes and the bound is 393216, so
  // this fails if deflate shrinks the noise noticeably.
  ASSERT_GT(fs::file_size(path), 6u * 64 * 1024);
  const std::string dest = tmp / "dest";
  auto st = extractKpak(path, dest);
  ASSERT_TRUE(st) << st.error().message();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(read(dest + "/m" + std::to_string(i) + ".bin"), noise.substr(i * 1000, 70000 + i * 7))
        << i;
  }
}

TEST_F(KpakTest, ExtractingTwiceOverwrites) {
  const std::string dest = tmp / "dest";
  testing::writeText(tmp / "placeholder", "");
  // The first text is longer than the second on purpose: without truncation, "second" would be
  // followed by the tail of the old content.
  ASSERT_TRUE(extractKpak(seed(ZipWriter().file("a.txt", "first version, longer")), dest));
  testing::writeText(dest + "/mine.txt", "kept");
  ASSERT_TRUE(extractKpak(seed(ZipWriter().file("a.txt", "second")), dest));
  EXPECT_EQ(read(dest + "/a.txt"), "second");
  // Unpacking over a folder leaves files the seed does not name; it does not clear the destination
  // first.
  EXPECT_EQ(read(dest + "/mine.txt"), "kept");
}

TEST_F(KpakTest, TheFixtureToolboxRoundTrips) {
  const std::string kpak = seed(testing::zipFromDir(testing::fixturePath("toolbox")));
  auto m = readKpakManifest(kpak);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "fixture-toolbox");
  EXPECT_EQ(m->name, "Fixture Toolbox");
  const std::string dest = tmp / "unrolled";
  ASSERT_TRUE(extractKpak(kpak, dest));
  // Compared with the fixture on disk instead of a literal, so editing hello.js does not break the
  // test.
  EXPECT_EQ(read(dest + "/tools/hello.js"),
            read(testing::fixturePath("toolbox") + "/tools/hello.js"));
}

// Options that make a reid repeatable. The id is the first n letters of the alphabet, so the 16
// characters asked for give "abcdefghijklmnop".
ReidOptions fixedReid() {
  ReidOptions o;
  o.generateID = [](std::size_t n) {
    return std::string("abcdefghijklmnopqrstuvwxyz").substr(0, n);
  };
  // The 250 milliseconds are there to be dropped: the expected stamp is 07:08:09Z, without a
  // fraction.
  o.now = [] {
    return std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours{7} +
           std::chrono::minutes{8} + std::chrono::seconds{9} + std::chrono::milliseconds{250};
  };
  return o;
}

// The new id replaces the old one, which moves to seededFrom with the name and the time. Keys the
// code does not know, such as version, are kept.
TEST_F(KpakTest, ReidWritesSortedKeysAndTheSeedOrigin) {
  testing::writeText(tmp / "toolbox.json", R"({"version":2,"name":"Demo","id":"tb1"})");
  auto id = reidSeedInstantiation(tmp.path(), fixedReid());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "abcdefghijklmnop");
  EXPECT_EQ(read(tmp / "toolbox.json"),
            "{\n"
            "  \"id\": \"abcdefghijklmnop\",\n"
            "  \"name\": \"Demo\",\n"
            "  \"seededFrom\": {\n"
            "    \"at\": \"2024-05-06T07:08:09Z\",\n"
            "    \"id\": \"tb1\",\n"
            "    \"name\": \"Demo\"\n"
            "  },\n"
            "  \"version\": 2\n"
            "}\n");
}

// The whole document is rewritten, so nested objects are sorted too. Numbers pass through a
// double: 12345678901234567890 keeps 17 significant digits and ends in 000, and 1.50 becomes 1.5.
// An id or name that is no text is recorded as "" in seededFrom, and an earlier seededFrom is
// replaced, not nested.
TEST_F(KpakTest, ReidNormalisesNestedValues) {
  testing::writeText(tmp / "toolbox.json",
                     R"({"z":{"b":1,"a":[{"d":1.50,"c":12345678901234567890}]},"id":7,)"
                     R"("x":"<&>","seededFrom":{"old":true},"name":null})");
  ::chmod((tmp / "toolbox.json").c_str(), 0600);
  ASSERT_TRUE(reidSeedInstantiation(tmp.path(), fixedReid()));
  EXPECT_EQ(read(tmp / "toolbox.json"),
            "{\n"
            "  \"id\": \"abcdefghijklmnop\",\n"
            "  \"name\": null,\n"
            "  \"seededFrom\": {\n"
            "    \"at\": \"2024-05-06T07:08:09Z\",\n"
            "    \"id\": \"\",\n"
            "    \"name\": \"\"\n"
            "  },\n"
            "  \"x\": \"\\u003c\\u0026\\u003e\",\n"
            "  \"z\": {\n"
            "    \"a\": [\n"
            "      {\n"
            "        \"c\": 12345678901234567000,\n"
            "        \"d\": 1.5\n"
            "      }\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}\n");
  // The rewrite keeps the file's own permissions; a file newly created under this umask would
  // normally get 0644.
  EXPECT_EQ(testing::fileMode(tmp / "toolbox.json"), 0600);

  // A bare null counts as an empty object, unlike the array in ReidErrors, which is refused.
  testing::writeText(tmp / "toolbox.json", "null");
  ASSERT_TRUE(reidSeedInstantiation(tmp.path(), fixedReid()));
  EXPECT_EQ(
      read(tmp / "toolbox.json"),
      "{\n  \"id\": \"abcdefghijklmnop\",\n  \"seededFrom\": {\n"
      "    \"at\": \"2024-05-06T07:08:09Z\",\n    \"id\": \"\",\n    \"name\": \"\"\n  }\n}\n");
}

// Unlike readKpakManifest, which lets broken JSON pass with an empty id, the reid step refuses it,
// since it has to write the document back.
TEST_F(KpakTest, ReidErrors) {
  auto id = reidSeedInstantiation(tmp.path(), fixedReid());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "unrolled seed has no toolbox.json: open " +
                                      tmp / "toolbox.json" + ": no such file or directory");
  testing::writeText(tmp / "toolbox.json", R"(["a"])");
  id = reidSeedInstantiation(tmp.path(), fixedReid());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "toolbox.json: json: cannot unmarshal array into Go value of type "
            "map[string]interface {}");
  testing::writeText(tmp / "toolbox.json", R"({"id":)");
  id = reidSeedInstantiation(tmp.path(), fixedReid());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "toolbox.json: unexpected end of JSON input");
}

// The default id cannot be predicted, so only its shape is checked: 16 characters, all digits or
// lower-case letters.
TEST_F(KpakTest, ReidUsesFreshRandomIDsByDefault) {
  testing::writeText(tmp / "toolbox.json", R"({"id":"tb1"})");
  auto id = reidSeedInstantiation(tmp.path());
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

}  // namespace
}  // namespace kessimbar::manager
