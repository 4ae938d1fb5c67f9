#include "desktop/framework/assets.hpp"

#include <brotli/encode.h>

#include "common/brotli.hpp"

namespace kessimbar::desktop::framework {

std::string brotliEncode(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                            data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    return {};
  }
  out.resize(size);
  return out;
}

void Assets::add(std::string key, std::span<const std::uint8_t> compressed) {
  auto e = std::make_shared<Entry>();
  e->compressed = compressed;
  entries_[std::move(key)] = std::move(e);
}

void Assets::addOwned(std::string key, std::string compressed) {
  auto e = std::make_shared<Entry>();
  e->owned = std::make_shared<const std::string>(std::move(compressed));
  e->compressed =
      std::span(reinterpret_cast<const std::uint8_t*>(e->owned->data()), e->owned->size());
  entries_[std::move(key)] = std::move(e);
}

bool Assets::contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }

std::size_t Assets::compressedSize(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second->compressed.size();
}

common::Result<std::shared_ptr<const std::string>> Assets::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return common::failf("asset not found: {}", key);
  const Entry& e = *it->second;
  std::call_once(e.once, [&e] {
    auto r = common::brotliDecode(e.compressed);
    if (r) {
      e.decoded = std::make_shared<const std::string>(std::move(*r));
    } else {
      e.decoded = common::fail(r.error());
    }
  });
  return e.decoded;
}

}  // namespace kessimbar::desktop::framework
