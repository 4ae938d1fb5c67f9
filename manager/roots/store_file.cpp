#include "manager/roots/store_file.hpp"

#include "common/files.hpp"

namespace kessimbar::manager {

namespace json = common::json;

common::Result<std::optional<json::Value>> readStoreDocument(const std::string& path) {
  common::removeStaleStagedFiles(path);
  auto text = common::readFile(path);
  if (!text) {
    if (text.error().isNotExist()) return std::nullopt;
    return common::fail(text.error());
  }
  auto doc = json::parse(*text);
  if (!doc) return common::failWrap(path, doc.error());
  if (doc->is_null()) return std::nullopt;
  return std::optional<json::Value>(std::move(*doc));
}

common::Error storeTypeError(const std::string& path, const json::Value& v,
                             std::string_view goType) {
  return common::Error::wrap(path, json::unmarshalTypeError(v, goType));
}

common::Status readStoreRecords(const std::string& path, std::string_view goType,
                                const std::function<common::Status(const json::Value&)>& each) {
  auto doc = readStoreDocument(path);
  if (!doc) return common::fail(doc.error());
  if (!*doc) return {};
  if (!(*doc)->is_array()) return std::unexpected(storeTypeError(path, **doc, goType));
  for (const json::Value& item : **doc) {
    if (item.is_null()) continue;
    if (auto st = each(item); !st) return common::failWrap(path, st.error());
  }
  return {};
}

}  // namespace kessimbar::manager
