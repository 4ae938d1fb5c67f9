// The request-body binder: a body of any bytes binds to fields of every kind a route uses, or
// fails with an error; it never crashes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fuzz/fuzz_target.hpp"

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data) {
  std::string serverId;
  std::int64_t port = 0;
  int small = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<int> maybe;
  std::vector<std::string> names;
  std::map<std::string, std::string> env;
  (void)common::json::decodeInto(data, [&](common::json::ObjectReader& r) {
    r.get("serverId", serverId);
    r.get("port", port);
    r.get("small", small);
    r.get("flag", flag);
    r.get("ratio", ratio);
    r.get("maybe", maybe);
    r.get("names", names);
    r.get("env", env);
  });
}

}  // namespace kessimbar::fuzz
