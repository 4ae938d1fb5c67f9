// Embedded frontend assets: Brotli-compressed bytes compiled into the program, each under a
// key such as "/index.html", decoded with common::brotliDecode.
//
// An asset is decoded on its first use and the decoded bytes are kept for the life of the
// Assets object; later uses share them. Assets is safe to use from several threads at once
// once it has been filled (add() is for start-up only).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::desktop::framework {

// Compresses with the highest quality (tests and tools; the product compresses at build time).
std::string brotliEncode(std::string_view data);

class Assets {
 public:
  // Adds (or replaces) an asset; `compressed` must stay valid for the life of this object.
  void add(std::string key, std::span<const std::uint8_t> compressed);
  // Adds an asset that owns its compressed bytes.
  void addOwned(std::string key, std::string compressed);

  bool contains(std::string_view key) const;
  // The decoded asset; an error when there is no such key ("asset not found: <key>") or it
  // does not decode.
  common::Result<std::shared_ptr<const std::string>> get(std::string_view key) const;
  // The compressed size of an asset, 0 when absent.
  std::size_t compressedSize(std::string_view key) const;

 private:
  struct Entry {
    std::span<const std::uint8_t> compressed;
    std::shared_ptr<const std::string> owned;  // holds the bytes for addOwned
    mutable std::once_flag once;
    mutable common::Result<std::shared_ptr<const std::string>> decoded;
  };
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

}  // namespace kessimbar::desktop::framework
