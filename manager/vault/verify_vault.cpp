/*
 * Runs two diagnostic commands. The first picks a scratch directory, derives a right and a wrong
 * key from one salt, and goes through sealing, opening, a vault written to disk and the creation
 * of a disk image, stopping at the first step that fails. The second mounts a given image, lists
 * its top folder and unmounts it. Progress goes to the output stream; setup and mount errors go to
 * the error stream, while a failed step prints its error in the output beside its label.
 */
#include "manager/vault/verify_vault.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/vault/crypto.hpp"
#include "manager/vault/sparseimage.hpp"
#include "manager/vault/vault.hpp"
#include "platform/folders.hpp"

namespace kessimbar::manager::vault {

using common::Error;
using common::Result;
using common::Status;

namespace {

constexpr std::string_view kSmokePassword = "kessimbar-verify-vault-smoke-pw!";
constexpr std::string_view kWrongSuffix = "-bad";
constexpr std::string_view kPlaintext = "known plaintext for round-trip verification";
constexpr std::string_view kImageName = "verify.sparseimage";
constexpr std::string_view kScratchPrefix = "kessimbar-verify-vault-";
// Pins the text lengths at compile time, so an edit that changes one does not go unnoticed.
static_assert(kSmokePassword.size() == 32);
static_assert(kWrongSuffix.size() == 4);
static_assert(kPlaintext.size() == 43);

// Prints a label, runs the step and adds the outcome to the same line. It keeps only a reference
// to the stream, which must outlive it.
class Steps {
 public:
  explicit Steps(std::ostream& out) : out_(out) {}

  // Runs one step; false when it failed (its error is printed).
  template <class Fn>
  bool run(std::string_view label, Fn&& fn) {
    // Flushed before the step starts, so that a slow step shows its label while it runs.
    out_ << "  " << label << " \u2026 " << std::flush;
    Status st = fn();
    if (st) {
      out_ << "ok\n";
      return true;
    }
    out_ << "FAIL\n    " << st.error().message() << '\n';
    return false;
  }

 private:
  std::ostream& out_;
};

}  // namespace

// Returns 0 when every step passes and 1 otherwise. A directory named by the caller is used as it
// is and kept, unless it already holds a vault file; in the other cases a fresh temporary
// directory is made and removed at the end.
int runVerifyVaultCLI(const cli::Args& args, cli::CliIO& io) {
  std::string dir;
  std::optional<std::string> removeAtEnd;
  if (!args.empty() && !args[0].empty()) {
    dir = args[0];
    // One of the two files is enough to move to a subdirectory, because the metadata step writes
    // both names in its directory and later unlinks them.
    if (common::lexists(common::pathJoin({dir, kVaultSaltFile})) ||
        common::lexists(common::pathJoin({dir, kVaultMetaFile}))) {
      // A real vault lives here: leave its files alone and work beside them.
      auto sub = common::makeTempDir(dir, kScratchPrefix);
      if (!sub) {
        io.err << "verify-vault: tmpdir: " << sub.error().message() << '\n';
        return 1;
      }
      dir = *sub;
      removeAtEnd = dir;
    }
  } else {
    auto tmp = common::makeTempDir(platform::systemTempDir(), kScratchPrefix);
    if (!tmp) {
      io.err << "verify-vault: tmpdir: " << tmp.error().message() << '\n';
      return 1;
    }
    dir = *tmp;
    removeAtEnd = dir;
  }
  // The destructor runs on every return below, including those after a failed step. It refers to
  // removeAtEnd, which is declared earlier and so still exists then. With an error code,
  // remove_all reports file system errors without throwing out of the destructor.
  struct Cleanup {
    const std::optional<std::string>& path;
    ~Cleanup() {
      if (!path) return;
      std::error_code ec;
      std::filesystem::remove_all(*path, ec);
    }
  } cleanup{removeAtEnd};

  auto& out = io.out;
  out << "verify-vault: scratch dir = " << dir << "\n\n";
  out << "crypto:\n" << std::flush;

  auto salt = randomBytes(kSaltLen);
  if (!salt) {
    io.err << "crypto: salt: " << salt.error().message() << '\n';
    return 1;
  }
  const std::string wrongPassword = std::string(kSmokePassword) + std::string(kWrongSuffix);
  // Both keys come from the same salt, so only the password sets them apart.
  auto keys = deriveKeyPair(DeriveKey, kSmokePassword, wrongPassword, *salt);
  if (!keys) {
    io.err << "crypto: derive: " << keys.error().message() << '\n';
    return 1;
  }
  const Key& right = keys->first;
  const Key& wrong = keys->second;

  Steps steps(out);
  // Filled by the first step and read by the next two, so their order matters.
  Bytes sealed;
  if (!steps.run("derive + seal", [&]() -> Status {
        auto s = Seal(right, kPlaintext);
        if (!s) return common::fail(s.error());
        sealed = std::move(*s);
        return {};
      })) {
    return 1;
  }
  if (!steps.run("open with right key", [&]() -> Status {
        auto p = Open(right, common::asView(sealed));
        if (!p) return common::fail(p.error());
        if (common::asView(*p) != kPlaintext) return common::fail("round-trip mismatch");
        return {};
      })) {
    return 1;
  }
  // The outcome is reversed here: a box that opens is the failure.
  if (!steps.run("open with wrong key (must fail)", [&]() -> Status {
        if (Open(wrong, common::asView(sealed))) return common::fail("unexpectedly succeeded");
        return {};
      })) {
    return 1;
  }

  out << "\nvault metadata:\n";
  if (!steps.run("seal + open VaultMetadata", [&]() -> Status {
        VaultMetadata meta{"test-server-id", "Verify", 9999, nowMillis()};
        if (auto st = WriteVault(dir, *salt, right, meta); !st) return st;
        auto back = ReadVaultSalt(dir);
        if (!back) return common::fail(back.error());
        // The salt read from disk must equal the one the keys were derived with, or the password
        // would later give another key.
        if (*back != *salt) return common::fail("salt round-trip mismatch");
        auto box = ReadVaultSealed(dir);
        if (!box) return common::fail(box.error());
        auto opened = TryUnlock(common::asView(*box), right);
        if (!opened) return common::fail(opened.error());
        if (opened->ServerID != "test-server-id" || opened->Port != 9999) {
          return common::fail("meta field mismatch");
        }
        // The same stored box is tried with the wrong key, so success here would mean that the
        // metadata does not depend on the key.
        if (TryUnlock(common::asView(*box), wrong)) {
          return common::fail("wrong-key unlock unexpectedly succeeded");
        }
        ::unlink(common::pathJoin({dir, kVaultSaltFile}).c_str());
        ::unlink(common::pathJoin({dir, kVaultMetaFile}).c_str());
        // Both files are unlinked by now, which matters for a directory the caller named, since
        // Cleanup does not remove that one.
        return {};
      })) {
    return 1;
  }

  out << "\nsparseimage (this will take a few seconds):\n";
  // CreateSparseimage fails at once on this build, so the command prints the unsupported text here
  // and returns 1 even when the earlier steps passed.
  if (!steps.run("create (100MB encrypted UDSP)", [&]() -> Status {
        return CreateSparseimage(common::pathJoin({dir, kImageName}), std::string(kSmokePassword),
                                 1);
      })) {
    return 1;
  }
  return 0;
}

// Returns 2 for missing arguments, 1 when mounting or unmounting fails, and 0 otherwise. Arguments
// after the second are ignored.
int runTestMountCLI(const cli::Args& args, cli::CliIO& io) {
  if (args.size() < 2) {
    io.err << "usage: kessimbar-manager test-mount <sparseimage-path> <password>\n";
    return 2;
  }
  auto mountpoint = MountSparseimage(args[0], args[1]);
  if (!mountpoint) {
    io.err << "test-mount: FAIL: " << mountpoint.error().message() << '\n';
    return 1;
  }
  io.out << "test-mount: mounted at " << *mountpoint << '\n';
  std::error_code ec;
  // If the folder cannot be opened, the iterator equals the end iterator: nothing is listed and
  // the unmount below still takes place.
  for (const auto& entry : std::filesystem::directory_iterator(*mountpoint, ec)) {
    io.out << "  " << entry.path().filename().string() << '\n';
  }
  // Unmounting uses the path that the mount returned, not the image path from the arguments.
  if (auto st = UnmountSparseimage(*mountpoint); !st) {
    io.err << "test-mount: unmount: " << st.error().message() << '\n';
    return 1;
  }
  io.out << "test-mount: unmounted\n";
  return 0;
}

}  // namespace kessimbar::manager::vault
