// The desktop identity: an Ed25519 key and a self-signed certificate (CN "kessimbar-client",
// valid 2026-01-01 to 2126-01-01 UTC, no extension of ours), kept as `identity-cert.pem` and
// `identity-key.pem` in the application data folder, PEM in 64-character lines ended by CR LF.
//
// ensure_identity loads both files, or makes a new pair when either cannot be read as UTF-8
// text, and sets the process-wide set-once DesktopIdentity. A new pair is written key first
// (mode 0600), then the certificate, each through a temporary file in the same folder, and
// the folder is created with mode 0700. Existing ones get those modes too: the folder is set
// to 0700 and the key file to 0600 whenever they differ (once the certificate parsed). The key
// is never parsed here.
// Errors: "no app data dir: ...", "keygen failed: ...", "self-sign failed: ...", the system's
// error text alone for the folder and the files (their modes included), "identity cert
// unparsable: ..." (then no file is touched).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "desktop/framework/app.hpp"

namespace kessimbar::desktop::link {

struct DesktopIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};

// A value set at most once; readers need no lock once it is set.
class IdentityCell {
 public:
  const DesktopIdentity* get() const { return value_.load(std::memory_order_acquire); }
  // Keeps the first value; later ones are dropped.
  void set(DesktopIdentity identity);
  ~IdentityCell();

 private:
  std::atomic<const DesktopIdentity*> value_{nullptr};
};

// The process-wide identity.
IdentityCell& desktop_identity();

// ensure_identity over a given data folder (or the framework's failure to name one).
common::Status ensure_identity_in(IdentityCell& cell, const common::Result<std::string>& dataDir);
common::Status ensure_identity(const desktop::framework::App& app);

// {"fingerprint", "nickname" (null when none), "desktop": true}, or none without identity.
std::optional<common::json::Value> identity_info_of(const IdentityCell& cell);
std::optional<common::json::Value> identity_info();

std::optional<std::string> fingerprint_nickname(std::string_view fingerprint);
const std::vector<std::string_view>& bip39_words();
std::string hex_lower(std::string_view bytes);

}  // namespace kessimbar::desktop::link
