/*
 * Reads and deletes Secret Service items through libsecret, and holds the process-wide choice of
 * store. Both read and remove go through searchUnlocked, which asks the bus whether a service is
 * there, opens a session and returns the items along with the service object; the caller releases
 * both and skips locked items. One mutex in the store lets a single operation run at a time, and a
 * separate one guards the installed store.
 */
#include <libsecret/secret.h>

#include <mutex>

#include "platform/credential_store.hpp"

namespace kessimbar::platform {

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

// Drops the reference held on each item as well as freeing the list nodes.
void freeList(GList* l) { g_list_free_full(l, g_object_unref); }

// Whether a Secret Service owns its name on the session bus now. Asking the bus daemon (and
// not the service) never activates a service, so a session without one answers at once.
bool serviceRunning() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The wait for the bus daemon is capped at 5000 ms, and a timeout counts as no service.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// The unlocked items with these attributes, secrets loaded; nullptr when the service cannot be
// reached. Searching without the unlock flag never prompts.
GList* searchUnlocked(std::string_view service, std::string_view account, SecretService** svc) {
  *svc = nullptr;
  // Must come before secret_service_open_sync, which can make the bus start a service.
  if (!serviceRunning()) return nullptr;
  GError* error = nullptr;
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (s == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  // Copies, because a string_view need not end in a NUL byte. The table below only borrows these
  // pointers, so the copies must outlive the search.
  const std::string serviceText(service), accountText(account);
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(serviceText.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(accountText.c_str()));
  // Without SECRET_SEARCH_ALL at most one match would come back, and remove would leave duplicates
  // behind.
  GList* items = secret_service_search_sync(
      s, nullptr, attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attrs);
  if (error != nullptr) g_clear_error(&error);
  *svc = s;
  // After a failed search the list can be null while *svc is set, so the caller must release the
  // service even when there are no items.
  return items;
}

class SecretServiceStore : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    SecretService* svc = nullptr;
    GList* items = searchUnlocked(service, account, &svc);
    std::optional<std::string> out;
    // The first unlocked item with a usable secret wins; one whose secret is missing or not UTF-8
    // does not end the loop.
    for (GList* it = items; it != nullptr && !out; it = it->next) {
      auto* item = SECRET_ITEM(it->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize len = 0;
      const gchar* bytes = secret_value_get(value, &len);
      // Given a length, g_utf8_validate rejects NUL bytes, so a secret that contains one is passed
      // over.
      if (bytes != nullptr && g_utf8_validate(bytes, static_cast<gssize>(len), nullptr)) {
        out.emplace(bytes, len);
      } else if (bytes == nullptr && len == 0) {
        out.emplace();
      }
      secret_value_unref(value);
    }
    if (items != nullptr) freeList(items);
    if (svc != nullptr) g_object_unref(svc);
    return out;
  }

  void remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    SecretService* svc = nullptr;
    GList* items = searchUnlocked(service, account, &svc);
    for (GList* it = items; it != nullptr; it = it->next) {
      auto* item = SECRET_ITEM(it->data);
      if (secret_item_get_locked(item)) continue;
      // Declared anew for each item so that every delete starts with a null error; a failed delete
      // does not stop the ones after it.
      GError* error = nullptr;
      (void)secret_item_delete_sync(item, nullptr, &error);
      if (error != nullptr) g_clear_error(&error);
    }
    if (items != nullptr) freeList(items);
    if (svc != nullptr) g_object_unref(svc);
  }

 private:
  std::mutex mu_;
};

// Function-local statics are built on first use, so the slot also works when called while other
// static objects are being set up.
std::mutex& slotMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<CredentialStore>& slot() {
  static std::shared_ptr<CredentialStore> s;
  return s;
}

}  // namespace

std::shared_ptr<CredentialStore> secretServiceStore() {
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

std::shared_ptr<CredentialStore> credentialStore() {
  std::lock_guard lock(slotMutex());
  // The caller shares ownership, so its store stays alive even if another one is installed
  // meanwhile.
  return slot() ? slot() : secretServiceStore();
}

std::shared_ptr<CredentialStore> setCredentialStore(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(slotMutex());
  // Null when the default was in use, so handing the returned value back to this function restores
  // the default.
  auto previous = slot();
  slot() = std::move(store);
  return previous;
}

}  // namespace kessimbar::platform
