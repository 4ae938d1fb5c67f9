#include "net/page_headers.hpp"

namespace kessimbar::net {

void setPageSecurityHeaders(boost::beast::http::fields& headers) {
  for (const auto& h : kPageSecurityHeaders) headers.set(h.name, h.value);
}

}  // namespace kessimbar::net
