// Where the desktop stores live and the session values of the credential store.
//
// trust_store_path / manager_cache_path: the application data folder (created with missing
// parents, mode 0700, a failure ignored) joined with the file name; a folder the framework
// cannot name is fatal: std::runtime_error("failed to resolve app data dir: <cause>").
// load_session_secret / delete_session_secret: the credential-store entry of the service
// "app.kessimbar.client" and the account; every failure reads as none / is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework/app.hpp"
#include "desktop/link/stores.hpp"

namespace kessimbar::desktop::link {

inline constexpr std::string_view kCredentialService = "app.kessimbar.client";

std::string trust_store_path(const desktop::framework::App& app);
std::string manager_cache_path(const desktop::framework::App& app);
ManagerCache load_manager_cache(const desktop::framework::App& app);

std::optional<std::string> load_session_secret(std::string_view account);
void delete_session_secret(std::string_view account);

}  // namespace kessimbar::desktop::link
