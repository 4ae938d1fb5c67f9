#include "manager/trust/locality.hpp"

#include <locale.h>
#include <wctype.h>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "common/x509.hpp"
#include "manager/roots/bundle.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace {

// A UTF-8 character-type locale for case mapping independent of the process locale.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

bool runeEqualFold(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) {
    return common::asciiLower(static_cast<char>(a)) == common::asciiLower(static_cast<char>(b));
  }
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  const auto wa = static_cast<wint_t>(a);
  const auto wb = static_cast<wint_t>(b);
  return ::towlower_l(wa, loc) == ::towlower_l(wb, loc) ||
         ::towupper_l(wa, loc) == ::towupper_l(wb, loc);
}

// strings.EqualFold-like comparison rune by rune.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ra = common::decodeRune(a, i);
    auto rb = common::decodeRune(b, j);
    if (!runeEqualFold(ra.rune, rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

bool isSameMachine(std::string_view reportedHost) {
  const std::string host = common::trimSpace(reportedHost);
  if (host.empty()) return false;
  return equalFold(host, platform::hostnameOrUnknown());
}

std::optional<std::string> localManagerCertFingerprint() {
  auto root = resolveInstancesRoot();
  if (!root) return std::nullopt;
  auto text = common::readFile(common::pathJoin({*root, "manager-cert.pem"}));
  if (!text) return std::nullopt;
  auto block = common::x509::pemDecodeFirst(*text);
  if (!block) return std::nullopt;
  return common::x509::fingerprint(block->bytes);
}

CertMatch certRawMatchesLocalFile(std::string_view presentedDer) {
  auto local = localManagerCertFingerprint();
  if (!local || presentedDer.empty()) return {};
  return {common::x509::fingerprint(presentedDer) == *local, true};
}

bool isLocalDaemonResp(std::span<const std::string> peerCertificatesDer,
                       std::string_view machineHost) {
  if (!peerCertificatesDer.empty()) {
    if (CertMatch m = certRawMatchesLocalFile(peerCertificatesDer.front()); m.decided)
      return m.matches;
  }
  return isSameMachine(machineHost);
}

}  // namespace kessimbar::manager
