// A gzip tar writer for tests (libarchive): entries with any name, type, mode and link text, so
// tests can build hostile tarballs ("../x", links out of the tree, hard links) as well as a
// tarball of a whole fixture folder. Link with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kessimbar::testing {

struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo };
  std::string name;
  Type type = Type::File;
  std::string data;      // File
  unsigned mode = 0644;  // permission bits
  std::string link;      // Symlink text or Hardlink target name

  TarEntry(std::string n, Type t = Type::File, std::string d = {}, unsigned m = 0644,
           std::string l = {})
      : name(std::move(n)), type(t), data(std::move(d)), mode(m), link(std::move(l)) {}
};

inline void writeTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::string err = archive_error_string(a);
    archive_write_free(a);
    throw std::runtime_error("open " + path + ": " + err);
  }
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Type::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      std::string err = archive_error_string(a);
      archive_entry_free(entry);
      archive_write_free(a);
      throw std::runtime_error("tar header " + e.name + ": " + err);
    }
    if (e.type == TarEntry::Type::File && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A gzip tarball of everything in `dir`, names relative to it ("app.js", "lib/x.js"), folders
// before their contents.
inline void tarGzFromDir(const std::string& dir, const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<TarEntry> entries;
  std::vector<fs::path> all;
  for (const auto& it : fs::recursive_directory_iterator(dir)) all.push_back(it.path());
  std::sort(all.begin(), all.end());
  for (const fs::path& p : all) {
    TarEntry e(p.lexically_relative(dir).generic_string());  // links kept, not resolved
    const auto st = fs::symlink_status(p);
    e.mode = static_cast<unsigned>(st.permissions()) & 0777;
    if (fs::is_symlink(st)) {
      e.type = TarEntry::Type::Symlink;
      e.link = fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      e.type = TarEntry::Type::Dir;
    } else {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      e.data = ss.str();
    }
    entries.push_back(std::move(e));
  }
  writeTarGz(path, entries);
}

}  // namespace kessimbar::testing
