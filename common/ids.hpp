// Identifiers: the one check for ids taken from outside, and random ids.
//
// validPathID is the single id check for server, store and toolbox ids: an id is refused when
// it is empty, "." or "..", or holds "/", "\", NUL or a control character. Every id taken from
// outside (requests, command lines, files, peers) passes it before it is joined into a path.
//
// generateID(n) returns n characters drawn independently and uniformly from
// "0123456789abcdefghijklmnopqrstuvwxyz" using the operating system's cryptographically secure
// random source. Server ids and fresh toolbox ids are generateID(16). A failure of the random
// source is its error ("rand: ..."): no identifier is made without it. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::common {

// False for "", ".", "..", and ids holding '/', '\\', NUL or a control character
// (below 0x20 or 0x7f).
bool validPathID(std::string_view id);
// validPathID as a Status with the error "invalid <what> id" (what: "server", "toolbox", ...).
Status checkPathID(std::string_view id, std::string_view what);

// The identifier alphabet: digits then lower-case letters.
inline constexpr std::string_view kIDAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

Result<std::string> generateID(std::size_t n);

}  // namespace kessimbar::common
