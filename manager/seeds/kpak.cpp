#include "manager/seeds/kpak.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <minizip/unzip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/tree_copy.hpp"

namespace kessimbar::manager {

using common::Error;
using common::fail;
using common::Status;
namespace json = common::json;

namespace {

constexpr std::uint16_t kCreatorFAT = 0;
constexpr std::uint16_t kCreatorUnix = 3;
constexpr std::uint16_t kCreatorNTFS = 11;
constexpr std::uint16_t kCreatorVFAT = 14;
constexpr std::uint16_t kCreatorMacOSX = 19;

constexpr std::uint32_t kMsdosDir = 0x10;
constexpr std::uint32_t kMsdosReadOnly = 0x01;

unzFile zipHandle(void* h) { return static_cast<unzFile>(h); }

Error notZip() { return Error("zip: not a valid zip file"); }

// The largest toolbox.json readKpakManifest inflates.
constexpr std::uint64_t kMaxManifestSize = std::uint64_t{1} << 20;

// Whether a member path has a ".git" element anywhere ("a/.git/x", ".git/hooks/y").
bool hasGitComponent(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(start, slash - start) == ".git") return true;
    start = slash + 1;
  }
  return false;
}

// The file access the ZIP library reads a seed through: positioned reads served from one 64 KiB
// block. The library seeks before nearly every small read (each directory record, each local
// header), and with stdio every such seek dropped the buffer and cost a system call; here a seek
// only moves the position, and a seed of up to 64 KiB is read with one call.
class BlockFile {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  static voidpf open(voidpf, const void* path, int) {
    const int fd = ::open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return nullptr;
    }
    return new BlockFile(fd, static_cast<std::uint64_t>(st.st_size));
  }
  static uLong read(voidpf, voidpf stream, void* buf, uLong size) {
    return static_cast<BlockFile*>(stream)->read(static_cast<char*>(buf), size);
  }
  static uLong write(voidpf, voidpf, const void*, uLong) { return 0; }
  static ZPOS64_T tell(voidpf, voidpf stream) { return static_cast<BlockFile*>(stream)->pos_; }
  static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* f = static_cast<BlockFile*>(stream);
    std::uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = f->pos_;
    if (origin == ZLIB_FILEFUNC_SEEK_END) base = f->size_;
    f->pos_ = base + offset;
    return 0;
  }
  static int close(voidpf, voidpf stream) {
    delete static_cast<BlockFile*>(stream);
    return 0;
  }
  static int error(voidpf, voidpf stream) { return static_cast<BlockFile*>(stream)->failed_ ? 1 : 0; }

  static zlib_filefunc64_def functions() {
    zlib_filefunc64_def f{};
    f.zopen64_file = &BlockFile::open;
    f.zread_file = &BlockFile::read;
    f.zwrite_file = &BlockFile::write;
    f.ztell64_file = &BlockFile::tell;
    f.zseek64_file = &BlockFile::seek;
    f.zclose_file = &BlockFile::close;
    f.zerror_file = &BlockFile::error;
    return f;
  }

 private:
  BlockFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~BlockFile() { ::close(fd_); }

  uLong read(char* out, uLong want) {
    uLong done = 0;
    while (done < want) {
      if (pos_ < blockStart_ || pos_ >= blockStart_ + blockLen_) {
        if (!fill()) break;
      }
      const std::size_t at = static_cast<std::size_t>(pos_ - blockStart_);
      const std::size_t n = std::min<std::size_t>(blockLen_ - at, want - done);
      std::memcpy(out + done, block_.data() + at, n);
      done += static_cast<uLong>(n);
      pos_ += n;
    }
    return done;
  }

  // Loads the block at the position; false at the end of the file or on an error. Reads past
  // the size found at open (the library retries them a byte at a time on damaged archives)
  // return nothing without asking the system.
  bool fill() {
    if (pos_ >= size_) return false;
    if (block_.empty()) block_.resize(kBlock);
    blockStart_ = pos_;
    blockLen_ = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, block_.data(), kBlock, static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n <= 0) return false;
      blockLen_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t blockStart_ = 0;
  std::size_t blockLen_ = 0;
  std::vector<char> block_;
  bool failed_ = false;
};

}  // namespace

void numbersToDoubles(json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) numbersToDoubles(child);
  }
}

ZipMemberMode zipMemberMode(std::uint16_t versionMadeBy, std::uint32_t externalAttrs,
                            std::string_view name) {
  ZipMemberMode m;
  switch (versionMadeBy >> 8) {
    case kCreatorUnix:
    case kCreatorMacOSX: {
      const std::uint32_t unixMode = externalAttrs >> 16;
      m.perm = static_cast<mode_t>(unixMode & 0777);
      m.dir = (unixMode & S_IFMT) == S_IFDIR;
      break;
    }
    case kCreatorFAT:
    case kCreatorNTFS:
    case kCreatorVFAT:
      if (externalAttrs & kMsdosDir) {
        m.dir = true;
        m.perm = 0777;
      } else {
        m.perm = 0666;
      }
      if (externalAttrs & kMsdosReadOnly) m.perm &= ~static_cast<mode_t>(0222);
      break;
    default:
      break;
  }
  if (!name.empty() && name.back() == '/') m.dir = true;
  return m;
}

// ---- ZipReader --------------------------------------------------------------------------------

common::Result<ZipReader> ZipReader::open(const std::string& path) {
  // Open the file ourselves first: the ZIP library names every failure a format error, while a
  // missing or unreadable seed must report why it cannot be opened.
  {
    const common::OwnedFd fd = common::openFd(path, O_RDONLY);
    if (!fd) return fail(Error::fromErrno("open " + path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return fail(Error::fromErrno("read " + path, EISDIR));
    }
  }
  zlib_filefunc64_def io = BlockFile::functions();
  unzFile h = unzOpen2_64(path.c_str(), &io);
  if (h == nullptr) return fail(notZip());
  return ZipReader(h);
}

ZipReader& ZipReader::operator=(ZipReader&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) unzClose(zipHandle(handle_));
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (handle_ != nullptr) unzClose(zipHandle(handle_));
}

Status ZipReader::forEach(const std::function<Status(const Member&)>& visit) {
  unzFile h = zipHandle(handle_);
  int rc = unzGoToFirstFile(h);
  while (rc == UNZ_OK) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(h, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return fail(notZip());
    }
    std::string name(info.size_filename, '\0');
    if (unzGetCurrentFileInfo64(h, &info, name.data(), static_cast<uLong>(name.size() + 1), nullptr,
                                0, nullptr, 0) != UNZ_OK) {
      return fail(notZip());
    }
    // A name is used as a path: the bytes checked must be the bytes opened, and a NUL would cut
    // it short when opened (".git\0" would be checked as itself and written as ".git").
    if (common::hasControlChar(name)) {
      return common::failf("kpak entry name holds a control character: {}", common::goQuote(name));
    }
    Member m;
    m.name = std::move(name);
    m.mode = zipMemberMode(static_cast<std::uint16_t>(info.version),
                           static_cast<std::uint32_t>(info.external_fa), m.name);
    m.method = static_cast<std::uint16_t>(info.compression_method);
    m.size = info.uncompressed_size;
    m.crc = static_cast<std::uint32_t>(info.crc);
    m.flags = static_cast<std::uint16_t>(info.flag);
    if (auto st = visit(m); !st) return st;
    rc = unzGoToNextFile(h);
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return fail(notZip());
  return {};
}

Status ZipReader::openCurrent(const Member& m) {
  // Stored and deflated members only, and no encryption.
  if ((m.method != 0 && m.method != Z_DEFLATED) || (m.flags & 0x1) != 0) {
    return fail("zip: unsupported compression algorithm");
  }
  if (unzOpenCurrentFile(zipHandle(handle_)) != UNZ_OK) return fail(notZip());
  return {};
}

Status ZipReader::readOpened(const Member& m,
                             const std::function<Status(const char*, std::size_t)>& sink) {
  unzFile h = zipHandle(handle_);
  std::array<char, 64 * 1024> buf{};
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  Status result;
  for (;;) {
    int n = unzReadCurrentFile(h, buf.data(), static_cast<unsigned>(buf.size()));
    if (n == 0) break;
    if (n < 0) {
      result = fail(n == Z_DATA_ERROR ? Error("flate: corrupt input") : notZip());
      break;
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    total += static_cast<std::uint64_t>(n);
    if (auto st = sink(buf.data(), static_cast<std::size_t>(n)); !st) {
      result = st;
      break;
    }
  }
  unzCloseCurrentFile(h);  // its own checksum test only covers fully read members
  if (!result) return result;
  if (total != m.size) return fail("unexpected EOF");
  if (static_cast<std::uint32_t>(crc) != m.crc) return fail("zip: checksum error");
  return {};
}

common::Result<std::string> ZipReader::readCurrent(const Member& m, std::uint64_t limit,
                                                   const Error& tooLarge) {
  if (m.size > limit) return fail(tooLarge);
  if (auto st = openCurrent(m); !st) return fail(st.error());
  std::string out;
  auto st = readOpened(m, [&](const char* p, std::size_t n) -> Status {
    if (n > limit - out.size()) return fail(tooLarge);
    out.append(p, n);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- member places ------------------------------------------------------------------------------

namespace {

// The place of one member by the rules that need no other member.
common::Result<KpakPlace> placeOf(const ZipReader::Member& m) {
  if (m.name.empty()) return fail("kpak entry has an empty name");
  // Joined below a destination, the name is cleaned as a path inside it: leading slashes start
  // at the destination, and a ".." that climbs above it escapes.
  std::string_view rel = m.name;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  KpakPlace place;
  place.path = common::pathClean(rel);
  if (place.path == ".." || place.path.starts_with("../")) {
    return common::failf("kpak entry escapes dest: {}", m.name);
  }
  if (hasGitComponent(m.name)) {
    place.kind = KpakPlace::Kind::Skip;
  } else if (m.mode.dir) {
    place.kind = KpakPlace::Kind::Folder;
  } else if (place.path == ".") {
    return common::failf("kpak entry {} names the top folder, not a file", common::goQuote(m.name));
  }
  return place;
}

// The paths the members placed so far take: each named path, and the folders above them, as a
// tree of path components (node 0 is the top folder, "."). Each member adds one node per
// component at most, so the table grows with the total length of the names, however deep
// they go.
class PlaceTable {
 public:
  Status add(const std::string& name, const KpakPlace& place) {
    if (place.kind == KpakPlace::Kind::Skip) return {};
    const bool file = place.kind == KpakPlace::Kind::File;
    const std::size_t member = names_.size();
    names_.push_back(name);
    std::size_t node = 0;
    if (place.path != ".") {
      std::string_view rest = place.path;
      for (std::size_t slash = rest.find('/'); slash != std::string_view::npos;
           slash = rest.find('/')) {
        auto [above, added] = child(node, rest.substr(0, slash), member);
        if (!added && nodes_[above].file) return below(name, names_[nodes_[above].member]);
        node = above;
        rest.remove_prefix(slash + 1);
      }
      auto [it, added] = child(node, rest, member);
      node = it;
      if (added) {
        nodes_[node] = Node{member, file, true};
        return {};
      }
    } else if (!rootNamed_) {
      rootNamed_ = true;
      nodes_[0].member = member;
      return {};
    } else {
      return sameNode(nodes_[0].member, name);
    }
    Node& taken = nodes_[node];
    if (taken.named) return sameNode(taken.member, name);
    if (file) return below(names_[taken.member], name);  // a member below it came first
    taken.named = true;
    return {};
  }

 private:
  struct Node {
    std::size_t member = 0;  // the member that named the path, or the first one below it
    bool file = false;
    bool named = false;  // a member names the path itself (else only members below it do)
  };

  // The node of `part` below `parent`, made for `member` when there was none.
  std::pair<std::size_t, bool> child(std::size_t parent, std::string_view part,
                                     std::size_t member) {
    std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
    key.append(part);
    auto [it, added] = children_.try_emplace(std::move(key), nodes_.size());
    if (added) nodes_.push_back(Node{member, false, false});
    return {it->second, added};
  }

  Status sameNode(std::size_t first, const std::string& name) const {
    return common::failf("kpak entries {} and {} name the same path",
                         common::goQuote(names_[first]), common::goQuote(name));
  }
  static Status below(const std::string& name, const std::string& fileName) {
    return common::failf("kpak entry {} lies below {}, which is a file", common::goQuote(name),
                         common::goQuote(fileName));
  }

  std::vector<std::string> names_;  // every member added, in order
  std::vector<Node> nodes_{Node{}};
  bool rootNamed_ = false;
  // A node's children, keyed by the parent's number (its bytes) followed by the component.
  std::unordered_map<std::string, std::size_t> children_;
};

// The root manifest's text; with `verifyAll` every other file member is read through its size
// and checksum check as well.
common::Result<std::string> manifestText(const std::string& seedPath, std::string_view shownAs,
                                         bool verifyAll) {
  auto zip = ZipReader::open(seedPath);
  if (!zip) return fail(zip.error());
  std::optional<std::string> manifest;
  auto st = forEachKpakMember(*zip, [&](const ZipReader::Member& m, const KpakPlace& place) {
    if (place.kind != KpakPlace::Kind::File) return Status{};
    if (place.path == "toolbox.json") {
      // The manifest is read on every listing: a small seed must not make it inflate without
      // bound, whatever size its directory declares.
      auto data = zip->readCurrent(m, kMaxManifestSize, Error("toolbox.json too large"));
      if (!data) return Status{fail(data.error())};
      manifest = std::move(*data);
      return Status{};
    }
    if (!verifyAll) return Status{};
    if (auto opened = zip->openCurrent(m); !opened) return opened;
    return zip->readOpened(m, [](const char*, std::size_t) { return Status{}; });
  });
  if (!st) return fail(st.error());
  if (!manifest) {
    return common::failf("kpak {}: no toolbox.json at the archive root — not a toolbox seed",
                         shownAs.empty() ? std::string_view(seedPath) : shownAs);
  }
  return std::move(*manifest);
}

}  // namespace

Status forEachKpakMember(
    ZipReader& zip,
    const std::function<Status(const ZipReader::Member&, const KpakPlace&)>& visit) {
  PlaceTable table;
  return zip.forEach([&](const ZipReader::Member& m) -> Status {
    auto place = placeOf(m);
    if (!place) return fail(place.error());
    if (auto st = table.add(m.name, *place); !st) return st;
    return visit(m, *place);
  });
}

// ---- manifest -----------------------------------------------------------------------------------

common::Result<KpakManifest> readKpakManifest(const std::string& seedPath,
                                              std::string_view shownAs) {
  auto text = manifestText(seedPath, shownAs, false);
  if (!text) return fail(text.error());
  KpakManifest out;
  // A manifest that is not JSON gives empty texts; a value of the wrong type is skipped.
  if (auto v = json::parse(*text); v && v->is_object()) {
    json::ObjectReader r(*v);
    (void)r.get("id", out.id);
    (void)r.get("name", out.name);
  }
  return out;
}

common::Result<std::string> verifyKpak(const std::string& seedPath) {
  return manifestText(seedPath, {}, true);
}

// ---- extraction ---------------------------------------------------------------------------------

Status writeZipEntry(ZipReader& zip, const ZipReader::Member& member, const std::string& target,
                     mode_t perm) {
  if (auto st = zip.openCurrent(member); !st) {
    return fail(Error::wrap("read kpak entry " + member.name, st.error()));
  }
  const common::OwnedFd fd = common::openFd(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, perm);
  if (!fd) {
    const int err = errno;
    (void)zip.readOpened(member, [](const char*, std::size_t) -> Status {
      return fail("skipped");  // closes the member
    });
    return fail(Error::fromErrno("open " + target, err));
  }
  auto st = zip.readOpened(member, [&](const char* p, std::size_t n) {
    return common::writeAll(fd.get(), {p, n}, target);
  });
  return st;  // a close error is not reported
}

Status extractKpak(const std::string& seedPath, const std::string& dest) {
  auto zip = ZipReader::open(seedPath);
  if (!zip) return fail(Error::wrap("open kpak " + seedPath, zip.error()));
  // Every name is checked before anything is written: a seed with one bad name writes nothing.
  if (auto st = forEachKpakMember(
          *zip, [](const ZipReader::Member&, const KpakPlace&) { return Status{}; });
      !st) {
    return st;
  }
  if (auto st = common::mkdirAll(dest, 0755); !st) return st;
  const std::string root = common::pathClean(dest);

  return forEachKpakMember(*zip, [&](const ZipReader::Member& m, const KpakPlace& place) -> Status {
    if (place.kind == KpakPlace::Kind::Skip) return {};
    const std::string target = common::pathJoin({root, place.path});
    // A symbolic link on the way would carry the write outside the destination.
    auto escapes = [&] { return common::failf("kpak entry escapes dest: {}", m.name); };
    if (place.kind == KpakPlace::Kind::Folder) {
      auto st = common::mkdirBelow(root, target, m.mode.perm | 0700);
      if (!st && st.error().sysErrno() == ELOOP) return escapes();
      return st;
    }
    if (auto st = common::mkdirBelow(root, common::pathDir(target), 0755); !st) {
      if (st.error().sysErrno() == ELOOP) return escapes();
      return st;
    }
    auto st = writeZipEntry(*zip, m, target, m.mode.perm != 0 ? m.mode.perm : 0644);
    if (!st && st.error().sysErrno() == ELOOP) return escapes();
    return st;
  });
}

// ---- re-identification --------------------------------------------------------------------------

common::Result<std::string> reidSeedInstantiation(const std::string& dir,
                                                  const ReidOptions& options) {
  const std::string path = common::pathJoin({dir, "toolbox.json"});
  auto text = common::readFile(path);
  if (!text) return common::failWrap("unrolled seed has no toolbox.json", text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return common::failWrap("toolbox.json", parsed.error());
  json::Value obj = std::move(*parsed);
  if (obj.is_null()) obj = json::Value::object();
  if (!obj.is_object()) {
    return fail(
        Error::wrap("toolbox.json", json::unmarshalTypeError(obj, "map[string]interface {}")));
  }

  const std::string oldID = json::stringField(obj, "id");
  const std::string name = json::stringField(obj, "name");
  auto generated = options.generateID ? options.generateID(16) : common::generateID(16);
  if (!generated) return common::fail(generated.error());
  const std::string newID = std::move(*generated);
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();

  obj["id"] = newID;
  json::Value seededFrom = json::Value::object();
  seededFrom["at"] = common::formatRFC3339(now, true);
  seededFrom["id"] = oldID;
  seededFrom["name"] = name;
  obj["seededFrom"] = std::move(seededFrom);
  numbersToDoubles(obj);
  json::sortKeys(obj, true);

  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto w = common::writeFileAtomic(common::PathBelow{dir, "toolbox.json"},
                                       json::indented(obj, true), mode);
      !w) {
    return fail(w.error());
  }
  return newID;
}

}  // namespace kessimbar::manager
