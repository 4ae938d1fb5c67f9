// The tunnel provider's API token: where the manager finds it.
//
// cfAPIToken: $CLOUDFLARE_API_TOKEN with surrounding white space removed, when that is
// non-empty; else the secret "CLOUDFLARE_API_TOKEN" of the manager-wide secret store
// "_manager", as stored; else the error "no Cloudflare API token — run `kessimbar-manager
// tunnel set-token` (or set CLOUDFLARE_API_TOKEN)", whatever made the store lookup fail (no
// master key, no store, no such secret). Nothing is cached; each call reads anew. The token is
// never logged.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view kCFAPITokenName = "CLOUDFLARE_API_TOKEN";

common::Result<std::string> cfAPIToken();

}  // namespace kessimbar::manager
