// Seeds: the "kpak" ZIP archives that carry a whole toolbox tree.
//
// A seed is a standard ZIP archive (members stored or deflated) holding the toolbox's files with
// "/"-separated paths relative to its root; "toolbox.json" at the root is its manifest.
//
// Every reader walks the members through forEachKpakMember, which gives each member the place
// unpacking writes it to and refuses the whole seed, before anything is written, when one member
// name could never be unpacked: a control character or NUL ("kpak entry name holds a control
// character: <quoted name>"), an empty name, a name that leaves the destination, a file in place
// of the destination itself, two members that name the same path once cleaned ("toolbox.json",
// "./toolbox.json", "/toolbox.json" and "sub/../toolbox.json" are one path), or a member below
// another that is a file. So the manifest a reader checks is the manifest that lands.
//
//   readKpakManifest      the id and name of the root manifest: the file member whose cleaned
//                         path is "toolbox.json"; a manifest that is not JSON gives empty texts,
//                         not an error; one over 1 MiB (declared or inflated) is refused.
//   verifyKpak            the manifest's text, after every member unpacking writes was read
//                         through its checksum: a seed that passes unpacks unless the
//                         destination stops it.
//   extractKpak           unrolls every member below a destination folder, in central-directory
//                         order, after checking every name. Members with a ".git" path
//                         component are skipped (a seed must not plant git hooks or
//                         configuration); nothing is ever written through or below a symbolic
//                         link (such a write is refused as an escape). Link members become
//                         regular files holding their stored bytes. Existing files are
//                         overwritten; files the seed does not name are left alone.
//   writeZipEntry         copies one member into a file, checking the member's checksum.
//   reidSeedInstantiation gives an unrolled seed a fresh id and a "seededFrom" record and
//                         rewrites its toolbox.json: keys sorted at every level, numbers in their
//                         shortest form, two-space indentation, final newline.
//
// Member modes come from the external attributes: Unix-made members use their Unix mode bits;
// MS-DOS/Windows-made members get 0777 (folders) or 0666 (files), less the write bits when the
// read-only attribute is set; a name ending in "/" is always a folder. Folders are created with
// (mode & 0777) | 0700, files with mode & 0777 or 0644 when that is 0.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager {

struct KpakManifest {
  std::string id;
  std::string name;
};

// "kpak <shownAs>: no toolbox.json at the archive root — not a toolbox seed" when there is none
// (`shownAs` is the seed's path when empty); the refusals of forEachKpakMember; "toolbox.json
// too large" for a manifest over 1 MiB (declared or inflated); ZIP open and format errors
// unchanged ("zip: not a valid zip file", "open <path>: <errno text>").
common::Result<KpakManifest> readKpakManifest(const std::string& seedPath,
                                              std::string_view shownAs = {});

// The text of the seed's manifest, once every file member unpacking writes was read through
// its size and checksum check. Errors: those of readKpakManifest, and a damaged member's
// ("zip: checksum error", "unexpected EOF", "flate: corrupt input").
common::Result<std::string> verifyKpak(const std::string& seedPath);

// The mode a ZIP reader gives a member: permission bits and whether it is a folder.
struct ZipMemberMode {
  mode_t perm = 0;  // & 0777 already applied
  bool dir = false;
};
ZipMemberMode zipMemberMode(std::uint16_t versionMadeBy, std::uint32_t externalAttrs,
                            std::string_view name);

// An open ZIP archive walked in central-directory order. Move-only; closes itself.
class ZipReader {
 public:
  struct Member {
    std::string name;
    ZipMemberMode mode;
    std::uint16_t method = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint16_t flags = 0;
  };

  // Errors: "open <path>: <errno text>" when the file cannot be opened, "zip: not a valid zip
  // file" when it is no ZIP archive.
  static common::Result<ZipReader> open(const std::string& path);

  ZipReader(ZipReader&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  ZipReader& operator=(ZipReader&& o) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // Calls visit for every member; the member is the current one while visit runs, so visit may
  // read it. The first error of visit (or of the walk) ends the walk and is returned; a member
  // name with a control character is such an error.
  common::Status forEach(const std::function<common::Status(const Member&)>& visit);

  // Opens the current member `m` for reading. Only stored and deflated, unencrypted members
  // can be read ("zip: unsupported compression algorithm").
  common::Status openCurrent(const Member& m);
  // Reads the opened member to its end, handing each piece to sink, then closes it. The size and
  // CRC-32 of the central directory are verified ("unexpected EOF", "zip: checksum error").
  common::Status readOpened(const Member& m,
                            const std::function<common::Status(const char*, std::size_t)>& sink);
  // openCurrent + readOpened into one string of at most `limit` bytes: a member that declares
  // or yields more fails with `tooLarge` before more than `limit` bytes are held.
  common::Result<std::string> readCurrent(const Member& m, std::uint64_t limit,
                                          const common::Error& tooLarge);

 private:
  explicit ZipReader(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Where unpacking puts a member: `path` is the member's name cleaned and taken relative to the
// destination ("." for the destination itself). A member with a ".git" path component is
// skipped.
struct KpakPlace {
  enum class Kind { Skip, Folder, File };
  Kind kind = Kind::File;
  std::string path;
};

// Hands every member, in central-directory order, to `visit` with its place (the member is the
// zip's current one while visit runs, so visit may read it). The walk stops at the first error
// of visit, or at the first name that could never be unpacked:
//   "kpak entry name holds a control character: %q"
//   "kpak entry has an empty name"
//   "kpak entry escapes dest: %s"                  its cleaned path leaves the destination
//   "kpak entry %q names the top folder, not a file"
//   "kpak entries %q and %q name the same path"    once cleaned, folders included
//   "kpak entry %q lies below %q, which is a file"
// Skipped members take no part in the last two checks. A name is refused when its member is
// reached, so a caller that must not act on a refused seed walks it once before acting.
common::Status forEachKpakMember(
    ZipReader& zip,
    const std::function<common::Status(const ZipReader::Member&, const KpakPlace&)>& visit);

// Unrolls the seed into dest (created with its parents, 0755). Errors: "open kpak %s: %w",
// the refusals of forEachKpakMember (nothing written), "kpak entry escapes dest: %s" for a
// write that would pass through a symbolic link, the folder and file errors, the copy errors of
// writeZipEntry.
common::Status extractKpak(const std::string& seedPath, const std::string& dest);

// Copies `member` (the zip's current member) to `target`, created with `perm` when missing and
// truncated when present; a symbolic link at `target` is refused (ELOOP). Errors: "read kpak
// entry %s: %w" when the member cannot be opened, else the copy error (including the checksum
// error of a damaged member; the target is then left partly written).
common::Status writeZipEntry(ZipReader& zip, const ZipReader::Member& member,
                             const std::string& target, mode_t perm);

// The id generator and clock reidSeedInstantiation uses; tests replace them.
struct ReidOptions {
  // default: common::generateID
  std::function<common::Result<std::string>(std::size_t)> generateID;
  // default: the system clock
  std::function<std::chrono::system_clock::time_point()> now;
};

// Gives the unrolled seed in `dir` a fresh 16-character id and returns it. Errors: "unrolled
// seed has no toolbox.json: %w", "toolbox.json: %w", the id generator's error, the write error.
common::Result<std::string> reidSeedInstantiation(const std::string& dir,
                                                  const ReidOptions& options = {});

// Turns every integer in v into a double, the way a generic JSON decode sees a toolbox.json, so
// that a rewrite prints its numbers as such a decode would.
void numbersToDoubles(common::json::Value& v);

}  // namespace kessimbar::manager
