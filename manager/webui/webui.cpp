#include "manager/webui/webui.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/brotli.hpp"
#include "common/log.hpp"

namespace kessimbar::manager {

namespace embedded {
extern const std::uint8_t webuiIndexHtmlBr[];
extern const std::size_t webuiIndexHtmlBr_size;
extern const std::uint8_t webuiCssBr[];
extern const std::size_t webuiCssBr_size;
}  // namespace embedded

namespace {

using Files = std::map<std::string, std::string, std::less<>>;

std::shared_ptr<const Files> decodeAll() {
  struct Entry {
    const char* name;
    std::span<const std::uint8_t> compressed;
  };
  const Entry entries[] = {
      {"index.html", {embedded::webuiIndexHtmlBr, embedded::webuiIndexHtmlBr_size}},
      {"kessimbar-ui.css", {embedded::webuiCssBr, embedded::webuiCssBr_size}},
  };
  auto files = std::make_shared<Files>();
  for (const auto& e : entries) {
    auto bytes = common::brotliDecode(e.compressed);
    if (!bytes) {
      common::log::printf("web UI: {}: {}", e.name, bytes.error().message());
      return nullptr;
    }
    files->emplace(e.name, std::move(*bytes));
  }
  return files;
}

}  // namespace

std::shared_ptr<const Files> webuiFiles() {
  static const std::shared_ptr<const Files> files = decodeAll();
  return files;
}

}  // namespace kessimbar::manager
