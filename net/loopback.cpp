#include "net/loopback.hpp"

#include <boost/asio/ip/address.hpp>

#include <string>

#include "common/ascii.hpp"

namespace kessimbar::net {

bool isLoopbackIP(std::string_view address) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_loopback()) return true;
    if (!v6.is_v4_mapped()) return false;
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  }
  return (addr.to_v4().to_uint() >> 24) == 127;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = common::asciiLower(host);
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return isLoopbackIP(h);
}

bool isLoopbackOrigin(std::string_view origin) {
  std::string o = common::asciiLower(origin);
  std::string_view rest;
  if (o.starts_with("http://")) {
    rest = std::string_view(o).substr(7);
  } else if (o.starts_with("https://")) {
    rest = std::string_view(o).substr(8);
  } else {
    return false;
  }
  // An origin is scheme://host[:port] with nothing after it.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string_view host = rest;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
  } else {
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return false;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return isLoopbackHost(host);
}

}  // namespace kessimbar::net
