#include "manager/companion/start_page.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "common/brotli.hpp"

namespace kessimbar::manager::companion {

namespace embedded {
extern const std::uint8_t companionStartPageBr[];
extern const std::size_t companionStartPageBr_size;
}  // namespace embedded

std::string_view companionStartPage() {
  static const std::string page = [] {
    auto decoded = common::brotliDecode(
        std::span(embedded::companionStartPageBr, embedded::companionStartPageBr_size));
    // The bytes were compressed by the build: a failure here is a broken build.
    if (!decoded) throw std::logic_error("companion start page: " + decoded.error().message());
    return std::move(*decoded);
  }();
  return page;
}

}  // namespace kessimbar::manager::companion
