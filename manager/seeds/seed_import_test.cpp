/*
 * Runs importKpakFile on small zip archives built in a scratch folder and compares the result or
 * the error text with what each case expects. The library folder is then listed, temporary files
 * included, so a refused import that left anything behind shows up as an extra entry. The library
 * and the toolboxes root both lie under the fixture's scratch machine, which lets a test plant or
 * rename files there between imports. The last test needs no library: it drives copyAtMost with
 * sources made of lambdas and a temporary file as the target.
 */
#include "manager/seeds/seed_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/json.hpp"
#include "manager/seeds/toolbox_library.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ZipWriter;
namespace fs = std::filesystem;

class SeedImportTest : public ::testing::Test {
 protected:
  // A seed file with the given manifest text in the test's scratch folder.
  std::string seed(const std::string& name, const std::string& manifest) {
    // Calls with one name write to one path, so a loop that passes a fixed name reuses the file
    // and must import it before building the next.
    std::string path = machine / ("in/" + name);
    fs::create_directories(machine / "in");
    ZipWriter().file("toolbox.json", manifest).file("server.js", "// code").writeTo(path);
    return path;
  }
  // The library's entries, temporary files included.
  std::vector<std::string> libraryEntries() const {
    std::vector<std::string> names;
    // directory_iterator throws on a missing folder; the check lets a test ask for the entries
    // before an import has created the library.
    if (!fs::exists(lib)) return names;
    for (const auto& e : fs::directory_iterator(lib)) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of the fields matters: toolboxes and lib are derived from machine, and toolboxesRoot
  // takes the value of toolboxes, so machine has to be built first.
  testing::IsolatedMachine machine;
  std::string toolboxes = machine / "toolboxes";
  testing::ScopedEnv toolboxesRoot{"TOOLBOXES_ROOT", toolboxes};
  std::string lib = machine.instancesRoot() + "/toolbox-library";
};

// The cases share one library, so the listing after the loop is the sum of them: the two valid
// ids, and nothing from the three refused seeds.
TEST_F(SeedImportTest, ImportsUnderTheManifestIdOrRefuses) {
  struct Case {
    const char* what;
    std::string manifest;  // "" builds a seed without a root manifest
    std::string result;    // the ImportResult as JSON, or the error text
  };
  const std::string no = "no manifest";
  const std::vector<Case> cases = {
      {"valid", R"({"id":"demo","name":"Demo Box"})",
       R"({"toolboxId":"demo","name":"Demo Box","path":")" + lib +
           R"(/demo.kpak","replaced":false})"},
      {"no name", R"({"id":"plain"})",
       R"({"toolboxId":"plain","name":"","path":")" + lib + R"(/plain.kpak","replaced":false})"},
      {"empty id", R"({"id":"","name":"x"})",
       "the seed's toolbox.json has no id — repack it (Ostrel `pack`) or add the id"},
      {"upper case", R"({"id":"Demo"})",
       "the seed's toolbox id \"Demo\" is not a valid toolbox id"},
      {"blank", R"({"id":"a b"})", "the seed's toolbox id \"a b\" is not a valid toolbox id"},
  };
  for (const auto& c : cases) {
    auto r = importKpakFile(seed("s.kpak", c.manifest));
    // Success and failure are folded into one string, so a single expected column serves both and
    // an unexpected outcome prints its JSON or its error.
    const std::string got = r ? common::json::compact(toJSON(*r)) : r.error().message();
    EXPECT_EQ(got, c.result) << c.what;
  }
  EXPECT_EQ(libraryEntries(), (std::vector<std::string>{"demo.kpak", "plain.kpak"}));
  EXPECT_EQ(testing::fileMode(lib), 0700u);

  const std::string bare = machine / "in/bare.kpak";
  // The manifest is valid but sits in a subfolder, which does not count as the archive root.
  ZipWriter().file("sub/toolbox.json", R"({"id":"x"})").writeTo(bare);
  EXPECT_EQ(importKpakFile(bare).error().message(),
            "kpak " + bare + ": no toolbox.json at the archive root — not a toolbox seed");
  EXPECT_EQ(importKpakFile(machine / "in/missing.kpak").error().message(),
            "open " + (machine / "in/missing.kpak") + ": no such file or directory");

  // Names that a NUL cuts short to ".git" and "toolbox.json" refuse the whole seed.
  using namespace std::string_literals;
  const std::string hidden = machine / "in/hidden.kpak";
  // The s suffix keeps the NUL in the name: ".git\0"s has five characters, while a plain literal
  // turned into a std::string would stop after the four of ".git".
  ZipWriter()
      .file("toolbox.json", R"({"id":"hidden"})")
      .file(".git\0"s, "gitdir: payload\n")
      .file("toolbox.json\0"s, R"({"id":"other"})")
      .writeTo(hidden);
  auto r = importKpakFile(hidden);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(kpak entry name holds a control character: ".git\x00")");
  // The manifest's own id, "hidden", is valid, so it is the member name alone that keeps this seed
  // out of the library.
  EXPECT_EQ(libraryEntries(), (std::vector<std::string>{"demo.kpak", "plain.kpak"}));
}

// A seed is refused at import when unpacking could never place its members as the manifest
// reader saw them: a second manifest that would land over the one read (a seed listed as
// "Harmless Demo" that unpacks as another seed), or a name no launch could unpack.
TEST_F(SeedImportTest, SeedsThatCouldNeverUnpackAsReadAreRefused) {
  const std::string harmless = R"({"id":"harmless","name":"Harmless Demo"})";
  const std::string other = R"({"id":"library-seed","name":"Library Seed"})";
  const struct {
    std::string second;
    std::string error;
  } cases[] = {
      {"./toolbox.json", R"(kpak entries "toolbox.json" and "./toolbox.json" name the same path)"},
      {"sub/../toolbox.json",
       R"(kpak entries "toolbox.json" and "sub/../toolbox.json" name the same path)"},
      {"", "kpak entry has an empty name"},
      {"../outside.js", "kpak entry escapes dest: ../outside.js"},
  };
  for (const auto& c : cases) {
    const std::string path = machine / "in/crafted.kpak";
    fs::create_directories(machine / "in");
    // The harmless manifest comes first under the exact root name, so it is the one a reader would
    // show; the second member is what must get the archive refused.
    ZipWriter().file("toolbox.json", harmless).file(c.second, other).writeTo(path);
    auto r = importKpakFile(path);
    // A wrongly accepted seed yields "<imported NAME>", which can match no expected error and
    // tells which manifest was read.
    EXPECT_EQ(r ? "<imported " + r->name + ">" : r.error().message(), c.error);
  }
  // An empty list covers both a library folder that was never created and one that holds nothing.
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{});
}

// Both seeds carry the id "demo" under different file names, so the library name has to come from
// the manifest and the second import lands on the first.
TEST_F(SeedImportTest, SecondImportReplacesAndReportsIt) {
  const std::string first = seed("one.kpak", R"({"id":"demo","name":"First"})");
  ASSERT_FALSE(importKpakFile(first)->replaced);
  const std::string second = seed("two.kpak", R"({"id":"demo","name":"Second"})");
  auto r = importKpakFile(second);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->replaced);
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{"demo.kpak"});
  // The two manifests differ in their name, so equal bytes prove that the later seed is the one
  // kept.
  EXPECT_EQ(common::readFile(lib + "/demo.kpak").value(), common::readFile(second).value());
}

TEST_F(SeedImportTest, ShadowsTheToolboxOfTheSameIdUnderTheToolboxesRoot) {
  fs::create_directories(toolboxes + "/folder-box");
  testing::writeText(toolboxes + "/file-box.kpak", "seed");
  testing::writeText(toolboxes + "/both", "anything counts");
  testing::writeText(toolboxes + "/both.kpak", "seed");
  // For "both" the toolboxes root holds a plain file "both" as well as "both.kpak"; the bare name
  // is reported, which fixes the order in which the two are looked up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"folder-box", toolboxes + "/folder-box"},
      {"file-box", toolboxes + "/file-box.kpak"},
      {"both", toolboxes + "/both"},
      {"alone", ""},
  };
  for (const auto& [id, shadows] : cases) {
    auto r = importKpakFile(seed(id + ".kpak", R"({"id":")" + id + R"("})"));
    ASSERT_TRUE(r) << id << ": " << r.error().message();
    EXPECT_EQ(r->shadows, shadows) << id;
    // When nothing is hidden the key must be missing from the JSON, not present with an empty
    // value.
    EXPECT_EQ(common::json::compact(toJSON(*r)).find("shadows") != std::string::npos,
              !shadows.empty())
        << id;
  }
}

// Renaming the file inside the library makes its name and the manifest's id disagree: the row
// takes its id from "other.kpak" but still shows the manifest's name.
TEST_F(SeedImportTest, LibraryFileNameWinsOverTheManifestIdInListings) {
  ASSERT_TRUE(importKpakFile(seed("s.kpak", R"({"id":"demo","name":"Demo"})")));
  fs::rename(lib + "/demo.kpak", lib + "/other.kpak");
  auto rows = listLibraryToolboxes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "other");
  EXPECT_EQ(rows[0].name, "Demo");
}

TEST_F(SeedImportTest, SizeLimitIsInclusiveAndLeavesNoTemporaryFile) {
  const std::string path = seed("s.kpak", R"({"id":"demo"})");
  const auto size = static_cast<std::uint64_t>(fs::file_size(path));

  // With a limit of size - 1 the copy may take limit + 1 = size bytes, one more than allowed, so
  // the seed is refused; with a limit of size the source ends in time and is accepted.
  auto over = importKpakFile(path, size - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "seed exceeds the 200MB import limit");
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{});

  // A refused import leaves an earlier seed of the id as it was.
  testing::writeText(lib + "/demo.kpak", "earlier");
  ASSERT_FALSE(importKpakFile(path, size - 1));
  EXPECT_EQ(common::readFile(lib + "/demo.kpak").value(), "earlier");

  auto exact = importKpakFile(path, size);
  ASSERT_TRUE(exact) << exact.error().message();
  // The "earlier" file written above already holds the name, so this import counts as a
  // replacement.
  EXPECT_TRUE(exact->replaced);
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{"demo.kpak"});
  EXPECT_EQ(fs::file_size(lib + "/demo.kpak"), size);
}

TEST_F(SeedImportTest, CopyAtMostReadsNoFurtherThanTheCap) {
  testing::TempDir tmp;
  auto out = common::makeTempFile(tmp.path(), "c-", "");
  ASSERT_TRUE(out);
  std::uint64_t served = 0;
  // An endless source: the copy must stop at the cap without asking for more.
  auto endless = [&](char* buf, std::size_t n) -> common::Result<std::size_t> {
    std::fill(buf, buf + n, 'x');
    // Adds up the bytes requested, not the bytes written, so a read past the cap would show even
    // if the surplus were dropped.
    served += n;
    return n;
  };
  // An odd cap is no multiple of an even buffer size, so the last request has to be cut down to
  // the bytes that remain.
  auto n = copyAtMost(endless, out->fd.get(), 300001, out->path);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 300001u);
  EXPECT_EQ(served, 300001u);
  EXPECT_EQ(fs::file_size(out->path), 300001u);

  auto failing = [](char*, std::size_t) -> common::Result<std::size_t> {
    return common::fail("read body: connection reset");
  };
  // The source's error comes back as it was, without the "write" prefix that marks a failure on
  // the target side.
  EXPECT_EQ(copyAtMost(failing, out->fd.get(), 10, out->path).error().message(),
            "read body: connection reset");
}

}  // namespace
}  // namespace kessimbar::manager
