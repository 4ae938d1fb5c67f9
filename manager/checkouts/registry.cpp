#include "manager/checkouts/registry.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/archives/upstream.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/roots/store_file.hpp"
#include "manager/trust/authorized_keys.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Result;
using common::Status;

namespace {

Status decodeCheckout(const json::Value& v, Checkout& c) {
  if (!v.is_object()) return common::fail(json::unmarshalTypeError(v, "Checkout"));
  json::ObjectReader r(v, "Checkout");
  r.get("toolboxId", c.toolboxId);
  r.get("path", c.path);
  r.get("origin", c.origin);
  r.get("addedAt", c.addedAt);
  return r.status();
}

}  // namespace

json::Value checkoutJSON(const Checkout& c) {
  json::Value v = json::Value::object();
  v["toolboxId"] = c.toolboxId;
  v["path"] = c.path;
  if (!c.origin.empty()) v["origin"] = c.origin;
  v["addedAt"] = c.addedAt;
  return v;
}

json::Value checkoutSummaryJSON(const Checkout& c) {
  json::Value v = json::Value::object();
  v["origin"] = c.origin;
  v["path"] = c.path;
  v["toolboxId"] = c.toolboxId;
  return v;
}

Result<std::string> checkoutsPath() { return instancesRootPath({"checkouts.json"}); }

Result<std::shared_ptr<CheckoutRegistry>> CheckoutRegistry::loadFrom(std::string path) {
  auto reg = std::make_shared<CheckoutRegistry>(std::move(path));
  auto read = readStoreRecords(reg->path_, "[]Checkout", [&](const json::Value& item) -> Status {
    Checkout c;
    if (Status st = decodeCheckout(item, c); !st) return st;
    std::string key = c.path;
    reg->byPath_.insert_or_assign(std::move(key), std::move(c));
    return {};
  });
  if (!read) return common::fail(read.error());
  return reg;
}

std::vector<Checkout> CheckoutRegistry::sortedLocked() const {
  std::vector<Checkout> out;
  out.reserve(byPath_.size());
  for (const auto& [path, c] : byPath_) out.push_back(c);
  std::stable_sort(out.begin(), out.end(),
                   [](const Checkout& a, const Checkout& b) { return a.addedAt < b.addedAt; });
  return out;
}

Status CheckoutRegistry::saveLocked() const {
  json::Value arr = json::Value::array();
  for (const Checkout& c : sortedLocked()) arr.push_back(checkoutJSON(c));
  return writeTrustFile(path_, json::indented(arr, false));
}

Result<Checkout> CheckoutRegistry::Add(Checkout c) {
  c.origin = redactURLCredentials(c.origin);
  std::lock_guard lock(mu_);
  auto it = byPath_.find(c.path);
  if (it != byPath_.end()) {
    it->second.toolboxId = std::move(c.toolboxId);
    it->second.origin = std::move(c.origin);
  } else {
    c.addedAt = unixMillisNow();
    std::string key = c.path;
    it = byPath_.emplace(std::move(key), std::move(c)).first;
  }
  Checkout stored = it->second;
  if (Status st = saveLocked(); !st) return common::fail(st.error());
  return stored;
}

std::optional<Checkout> CheckoutRegistry::Get(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return std::nullopt;
  return it->second;
}

CheckoutRegistry::Removal CheckoutRegistry::Remove(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return {};
  byPath_.erase(it);
  return Removal{true, saveLocked()};
}

std::vector<Checkout> CheckoutRegistry::List() const {
  std::lock_guard lock(mu_);
  return sortedLocked();
}

Result<std::shared_ptr<CheckoutRegistry>> LoadCheckouts() {
  auto path = checkoutsPath();
  if (!path) return common::fail(path.error());
  return CheckoutRegistry::loadFrom(std::move(*path));
}

Result<std::string> readToolboxManifestID(const std::string& dir) {
  auto text = common::readFile(common::pathJoin({dir, "toolbox.json"}));
  if (!text) {
    return common::fail(common::Error::wrapWithMessage(
        "not a toolbox checkout (no toolbox.json): " + text.error().message(), text.error()));
  }
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return common::fail("toolbox.json has no id");
  auto id = doc->find("id");
  if (id == doc->end() || !id->is_string() || id->get<std::string>().empty()) {
    return common::fail("toolbox.json has no id");
  }
  return id->get<std::string>();
}

std::pair<bool, std::string> verifyCheckout(const Checkout& c) {
  if (!common::lexists(common::pathJoin({c.path, ".git"}))) {
    return {false, "missing (path gone or not a git repo)"};
  }
  auto id = readToolboxManifestID(c.path);
  if (!id) return {false, "present but no readable toolbox.json"};
  if (*id != c.toolboxId) return {false, "toolbox id changed (" + *id + ")"};
  return {true, ""};
}

Result<IdentityPEMPaths> managerIdentityPEMs() {
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  return IdentityPEMPaths{common::pathJoin({*root, "manager-cert.pem"}),
                          common::pathJoin({*root, "manager-key.pem"})};
}

}  // namespace kessimbar::manager
