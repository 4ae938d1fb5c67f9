/*
 * Looks up the API token anew on each call, with the environment taking precedence over the stored
 * secret.
 */
#include "manager/tunnels/cf_token.hpp"

#include "common/gotext.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/folders.hpp"

namespace kessimbar::manager {

common::Result<std::string> cfAPIToken() {
  if (std::string env = common::trimSpace(platform::getEnv(kCFAPITokenName)); !env.empty()) {
    return env;
  }
  // A failed lookup is dropped here, so its cause never reaches the caller.
  if (auto stored = getSecret(kManagerSecretStore, kCFAPITokenName)) return *stored;
  return common::fail(
      "no Cloudflare API token — run `kessimbar-manager tunnel set-token` (or set "
      "CLOUDFLARE_API_TOKEN)");
}

}  // namespace kessimbar::manager
