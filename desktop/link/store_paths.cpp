#include "desktop/link/store_paths.hpp"

#include <stdexcept>

#include "common/files.hpp"
#include "platform/credential_store.hpp"

namespace kessimbar::desktop::link {

namespace {

std::string storePath(const desktop::framework::App& app, std::string_view file) {
  auto dir = app.appDataDir();
  if (!dir) throw std::runtime_error("failed to resolve app data dir: " + dir.error().message());
  (void)common::mkdirAll(*dir, 0700);
  return *dir + "/" + std::string(file);
}

}  // namespace

std::string trust_store_path(const desktop::framework::App& app) {
  return storePath(app, "trusted_servers.json");
}

std::string manager_cache_path(const desktop::framework::App& app) {
  return storePath(app, "known_managers.json");
}

ManagerCache load_manager_cache(const desktop::framework::App& app) {
  return load_manager_cache_file(manager_cache_path(app));
}

std::optional<std::string> load_session_secret(std::string_view account) {
  return platform::credentialStore()->read(kCredentialService, account);
}

void delete_session_secret(std::string_view account) {
  platform::credentialStore()->remove(kCredentialService, account);
}

}  // namespace kessimbar::desktop::link
