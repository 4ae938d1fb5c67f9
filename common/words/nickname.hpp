// Nicknames: three words a person can read aloud to compare certificate fingerprints.
//
// Nickname takes the first 10 hexadecimal digits of a fingerprint as a 40-bit number and picks
// three words of the BIP39 English list from bits 39-29, 28-18 and 17-7, joined by "-"
// ("0123456789..." -> "abuse-boss-fly"). Both programs compute nicknames with this one rule, so
// it must not change. Digits after the tenth and the lowest 7 bits play no part. Anything that
// cannot form a nickname (fewer than 10 characters, a non-hex character among the first 10, a
// damaged word list) gives "". The word list is split once, on first use; the function is safe
// to call from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace kessimbar::common::words {

// The BIP39 English word list as built into the program: 2048 words in the standard order, each
// followed by a line feed (13,116 bytes).
extern const std::string_view bip39Raw;

// The three-word nickname of a hexadecimal fingerprint, or "" when none can be formed.
std::string Nickname(std::string_view fingerprint);

}  // namespace kessimbar::common::words
