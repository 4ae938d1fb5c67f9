// Machine-bound data protection: small secrets sealed so that only this machine opens them.
//
// The key is derived with HKDF-SHA256 from the machine identity (the trimmed content of the
// machine-id file, /etc/machine-id by default), a random 16-byte salt kept in each blob, and a
// fixed label; the data is sealed with AES-256-GCM. Blob layout:
//   byte 0        format version (1), also bound as associated data
//   bytes 1-16    HKDF salt
//   bytes 17-28   GCM nonce
//   then          ciphertext, then the 16-byte GCM tag
// Opening a blob sealed on another machine (or altered) fails with the text
// "Key not valid for use in specified state."; a blob of another format or too short fails with
// "The data is invalid.". An unreadable or empty machine-id file is an error of its own
// ("open /etc/machine-id: ...", "machine id /etc/machine-id is empty").
//
// The machine-id file can be set per call or process-wide (setMachineIdPath), which is how
// tests seal and open with a fake machine identity.
#pragma once

#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/error.hpp"

namespace kessimbar::platform {

inline constexpr std::string_view kDefaultMachineIdPath = "/etc/machine-id";
inline constexpr std::string_view kMachineKeyInvalidData = "The data is invalid.";
inline constexpr std::string_view kMachineKeyWrongMachine =
    "Key not valid for use in specified state.";

// The machine-id file the one-argument functions use; "" restores the default.
void setMachineIdPath(std::string path);
std::string machineIdPath();

common::Result<common::Bytes> protectForMachine(std::string_view data);
common::Result<common::Bytes> unprotectForMachine(std::string_view blob);

common::Result<common::Bytes> protectForMachine(std::string_view data, const std::string& idPath);
common::Result<common::Bytes> unprotectForMachine(std::string_view blob, const std::string& idPath);

}  // namespace kessimbar::platform
