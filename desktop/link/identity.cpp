#include "desktop/link/identity.hpp"

#include <chrono>
#include <mutex>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/words/nickname.hpp"
#include "common/x509.hpp"
#include "net/pinning.hpp"

namespace kessimbar::desktop::link {

namespace x509 = common::x509;

namespace {

constexpr const char* kCertFile = "identity-cert.pem";
constexpr const char* kKeyFile = "identity-key.pem";
constexpr const char* kCommonName = "kessimbar-client";

std::chrono::system_clock::time_point utcYearStart(int year) {
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::January / 1);
}

// The system's own text of a failure, without the context our wrappers add.
std::string systemText(const common::Error& e) {
  return e.sysErrno() != 0 ? common::Error::errnoText(e.sysErrno()) : e.message();
}

std::optional<std::string> readText(const std::string& path) {
  auto text = common::readFile(path);
  if (!text || common::findInvalidUtf8(*text)) return std::nullopt;
  return std::move(*text);
}

struct NewPair {
  std::string certPem, keyPem;
};

common::Result<NewPair> makePair() {
  auto key = x509::generateKey(x509::KeyType::Ed25519);
  if (!key) return common::fail("keygen failed: " + key.error().message());
  auto serial = x509::randomSerial128();
  if (!serial) return common::fail("keygen failed: " + serial.error().message());
  x509::CertTemplate tmpl;
  tmpl.commonName = kCommonName;
  tmpl.serial = *serial;
  tmpl.notBefore = utcYearStart(2026);
  tmpl.notAfter = utcYearStart(2126);
  auto der = x509::createSelfSigned(tmpl, *key);
  if (!der) return common::fail("self-sign failed: " + der.error().message());
  auto keyDer = x509::marshalPKCS8(*key);
  if (!keyDer) return common::fail("self-sign failed: " + keyDer.error().message());
  NewPair p{x509::pemEncode("CERTIFICATE", *der, true),
            x509::pemEncode("PRIVATE KEY", *keyDer, true)};
  common::wipe(*keyDer);
  return p;
}

}  // namespace

void IdentityCell::set(DesktopIdentity identity) {
  auto* fresh = new DesktopIdentity(std::move(identity));
  const DesktopIdentity* expected = nullptr;
  if (!value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

IdentityCell::~IdentityCell() { delete value_.load(); }

IdentityCell& desktop_identity() {
  static IdentityCell cell;
  return cell;
}

common::Status ensure_identity_in(IdentityCell& cell, const common::Result<std::string>& dataDir) {
  if (cell.get() != nullptr) return {};
  if (!dataDir) return common::fail("no app data dir: " + dataDir.error().message());
  const std::string certPath = *dataDir + "/" + kCertFile;
  const std::string keyPath = *dataDir + "/" + kKeyFile;

  auto certText = readText(certPath);
  auto keyText = certText ? readText(keyPath) : std::nullopt;
  std::string certPem, keyPem;
  if (certText && keyText) {
    certPem = std::move(*certText);
    keyPem = std::move(*keyText);
  } else {
    auto pair = makePair();
    if (!pair) return std::unexpected(pair.error());
    if (auto st = common::mkdirAll(*dataDir, 0700); !st)
      return common::fail(systemText(st.error()));
    // The key goes first, so a certificate on disk never names a key that was not written.
    if (auto st = common::writeFileAtomic(keyPath, pair->keyPem, 0600); !st) {
      return common::fail(systemText(st.error()));
    }
    if (auto st = common::writeFileAtomic(certPath, pair->certPem, 0644); !st) {
      return common::fail(systemText(st.error()));
    }
    certPem = std::move(pair->certPem);
    keyPem = std::move(pair->keyPem);
  }

  auto der = net::pem_to_der(certPem);
  if (!der) return common::fail("identity cert unparsable: " + der.error().message());
  // The folder and the key keep their private modes also when they were made earlier (or
  // widened since): a key file left readable to others is not used as it is.
  for (const auto& [path, mode] : {std::pair{*dataDir, mode_t{0700}}, {keyPath, mode_t{0600}}}) {
    if (auto st = common::enforceMode(path, mode); !st) return common::fail(systemText(st.error()));
  }
  cell.set(DesktopIdentity{std::move(certPem), std::move(keyPem),
                           hex_lower(common::asView(common::sha256(*der)))});
  return {};
}

common::Status ensure_identity(const desktop::framework::App& app) {
  return ensure_identity_in(desktop_identity(), app.appDataDir());
}

std::optional<common::json::Value> identity_info_of(const IdentityCell& cell) {
  const DesktopIdentity* id = cell.get();
  if (id == nullptr) return std::nullopt;
  common::json::Value v = common::json::Value::object();
  v["fingerprint"] = id->fingerprint;
  v["nickname"] = common::json::orNull(fingerprint_nickname(id->fingerprint));
  v["desktop"] = true;
  return v;
}

std::optional<common::json::Value> identity_info() { return identity_info_of(desktop_identity()); }

std::optional<std::string> fingerprint_nickname(std::string_view fingerprint) {
  std::string n = common::words::Nickname(fingerprint);
  if (n.empty()) return std::nullopt;
  return n;
}

const std::vector<std::string_view>& bip39_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    std::string_view raw = common::words::bip39Raw;
    while (!raw.empty()) {
      const auto nl = raw.find('\n');
      out.push_back(raw.substr(0, nl));
      if (nl == std::string_view::npos) break;
      raw.remove_prefix(nl + 1);
    }
    return out;
  }();
  return words;
}

std::string hex_lower(std::string_view bytes) { return common::hexEncode(bytes); }

}  // namespace kessimbar::desktop::link
