// The private-vault routes (salt, unlock, launch, lock, create) and the secrets routes of a
// server and of the manager itself.
//
// Unlock checks the key's form before the throttle (a malformed key is neither refused with 429
// nor counted), then holds the throttle's per-address lock across the lockout check, the unlock
// and the record of the outcome, so parallel guesses from one address cannot all pass the check;
// the lock is released before the re-adoption probes of matched private servers.
//
// The secrets routes never answer a value. A server's secrets answer 404 "no such server" for an
// id that names no instance folder and no registry row (an invalid id included) before the
// per-server manage check (403); the gate's "secrets" capability alone is not enough there. The
// manager's own store "_manager" needs only that capability.
#pragma once

#include <string_view>

namespace kessimbar::manager {

struct ApiContext;

// Installs the five private routes and the two secrets routes into ctx.routes.
void installVaultRoutes(ApiContext& ctx);
void installPrivateRoutes(ApiContext& ctx);
void installSecretsRoutes(ApiContext& ctx);

// Whether a (trimmed) secret name is a letter or "_" followed by letters, digits and "_".
bool validSecretName(std::string_view name);

}  // namespace kessimbar::manager
