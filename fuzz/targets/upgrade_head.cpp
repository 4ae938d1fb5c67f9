// The WebSocket relay's reader of the upstream's answer to an upgrade request.
#include <string>

#include "desktop/proxy/websocket_relay.hpp"
#include "fuzz/fuzz_target.hpp"

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data) {
  const auto end = desktop::proxy::find_head_end(data);
  if (!end) return;
  if (*end > data.size()) std::abort();
  (void)desktop::proxy::parse_upstream_head(data.substr(0, *end), std::string(data.substr(*end)));
}

}  // namespace kessimbar::fuzz
