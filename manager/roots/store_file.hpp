// Reading the manager's JSON store files (peers.json, checkouts.json, authorized-keys.json ...).
//
// A store file that does not exist, or holds JSON null, is an empty store and no error. A read
// error comes back as it is; every error after the read names the file ("<path>: <cause>"):
// malformed text, a value of the wrong type, a record its decoder refuses. Each read first
// removes the temporary files that killed writers of the file left beside it
// (common::removeStaleStagedFiles).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager {

// The document of the store file at `path`; nullopt for an empty store.
common::Result<std::optional<common::json::Value>> readStoreDocument(const std::string& path);

// The error of a value `v` in the store file at `path` that does not fit the Go type `goType`.
common::Error storeTypeError(const std::string& path, const common::json::Value& v,
                             std::string_view goType);

// A store file holding one JSON array of records (`goType` names the array's type, "[]Peer"):
// `each` gets every item that is not null, in order, and the first error it returns stops the
// read.
common::Status readStoreRecords(
    const std::string& path, std::string_view goType,
    const std::function<common::Status(const common::json::Value&)>& each);

}  // namespace kessimbar::manager
