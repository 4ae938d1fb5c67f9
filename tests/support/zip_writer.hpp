// A small ZIP writer for tests: builds archives member by member with a chosen compression
// (stored or deflate), creator system and external attributes, and can record a wrong CRC-32 so
// that readers meet a damaged member. Members keep the order they were added in, both in the
// file and in the central directory. No ZIP64, no data descriptors.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kessimbar::testing {

class ZipWriter {
 public:
  enum class Method : std::uint16_t { Stored = 0, Deflate = 8 };
  static constexpr std::uint16_t kCreatorFAT = 0;
  static constexpr std::uint16_t kCreatorUnix = 3;
  static constexpr std::uint16_t kCreatorNTFS = 11;

  struct Member {
    std::string name;
    std::string data;
    Method method = Method::Deflate;
    std::uint16_t creator = kCreatorUnix;
    std::uint32_t externalAttrs = 0;
    bool badCRC = false;
  };

  // External attributes of a Unix-made member with the given st_mode (type and permissions).
  static std::uint32_t unixAttrs(std::uint32_t stMode) { return stMode << 16; }

  ZipWriter& add(Member m) {
    members_.push_back(std::move(m));
    return *this;
  }
  // A Unix-made regular file with the given permissions.
  ZipWriter& file(std::string name, std::string data, std::uint32_t perm = 0644,
                  Method method = Method::Deflate) {
    return add(
        {std::move(name), std::move(data), method, kCreatorUnix, unixAttrs(S_IFREG | perm), false});
  }
  // A Unix-made folder member ("name/").
  ZipWriter& dir(std::string name, std::uint32_t perm = 0755) {
    if (name.empty() || name.back() != '/') name += '/';
    return add(
        {std::move(name), "", Method::Stored, kCreatorUnix, unixAttrs(S_IFDIR | perm), false});
  }

  std::string bytes() const {
    std::string out, central;
    for (const Member& m : members_) {
      const std::uint32_t crc = static_cast<std::uint32_t>(crc32(
          0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
      const std::uint32_t storedCRC = m.badCRC ? crc ^ 0xdeadbeefu : crc;
      const std::string payload = m.method == Method::Deflate ? deflateRaw(m.data) : m.data;
      const std::uint32_t offset = static_cast<std::uint32_t>(out.size());

      put32(out, 0x04034b50);
      put16(out, 20);  // version needed
      put16(out, 0);   // flags
      put16(out, static_cast<std::uint16_t>(m.method));
      put16(out, 0);     // time
      put16(out, 0x21);  // date: 1980-01-01
      put32(out, storedCRC);
      put32(out, static_cast<std::uint32_t>(payload.size()));
      put32(out, static_cast<std::uint32_t>(m.data.size()));
      put16(out, static_cast<std::uint16_t>(m.name.size()));
      put16(out, 0);
      out += m.name;
      out += payload;

      put32(central, 0x02014b50);
      put16(central, static_cast<std::uint16_t>((m.creator << 8) | 20));  // version made by
      put16(central, 20);
      put16(central, 0);
      put16(central, static_cast<std::uint16_t>(m.method));
      put16(central, 0);
      put16(central, 0x21);
      put32(central, storedCRC);
      put32(central, static_cast<std::uint32_t>(payload.size()));
      put32(central, static_cast<std::uint32_t>(m.data.size()));
      put16(central, static_cast<std::uint16_t>(m.name.size()));
      put16(central, 0);  // extra
      put16(central, 0);  // comment
      put16(central, 0);  // disk
      put16(central, 0);  // internal attributes
      put32(central, m.externalAttrs);
      put32(central, offset);
      central += m.name;
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(members_.size()));
    put16(out, static_cast<std::uint16_t>(members_.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
  }

  void writeTo(const std::string& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string b = bytes();
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
  }

 private:
  static void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xffff));
    put16(s, static_cast<std::uint16_t>(v >> 16));
  }
  static std::string deflateRaw(const std::string& data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    return out;
  }

  std::vector<Member> members_;
};

}  // namespace kessimbar::testing

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace kessimbar::testing {

// A seed of everything in `dir`: members named relative to it, folders as "name/" members,
// Unix modes as they are on disk, deflated, in lexical path order.
inline ZipWriter zipFromDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> all;
  for (const auto& it : fs::recursive_directory_iterator(dir)) all.push_back(it.path());
  std::sort(all.begin(), all.end());
  ZipWriter zip;
  for (const fs::path& p : all) {
    const std::string name = fs::relative(p, dir).generic_string();
    const auto perm = static_cast<std::uint32_t>(fs::status(p).permissions()) & 0777;
    if (fs::is_directory(p)) {
      zip.dir(name, perm);
    } else {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      zip.file(name, ss.str(), perm);
    }
  }
  return zip;
}

}  // namespace kessimbar::testing
