// The project's JSON writer against nlohmann's own dump() on the same document.
#include <benchmark/benchmark.h>

#include "common/json.hpp"

namespace {

using kessimbar::common::json::Value;

Value sampleServerList() {
  Value list = Value::array();
  for (int i = 0; i < 50; ++i) {
    Value row;
    row["serverId"] = "k3j9x0a1b2c3d4e" + std::to_string(i % 10);
    row["name"] = "Toolbox <demo> & co \u00e9 " + std::to_string(i);
    row["port"] = 9000 + i;
    row["pid"] = 40000 + i;
    row["status"] = i % 3 == 0 ? "stopped" : "running";
    row["reservedAt"] = 1765950000000LL + i;
    row["capabilities"] = Value::array({"observe", "manage", "secrets"});
    list.push_back(row);
  }
  return list;
}

void BM_CompactWrite_ours(benchmark::State& state) {
  Value v = sampleServerList();
  for (auto _ : state) benchmark::DoNotOptimize(kessimbar::common::json::compact(v));
}
BENCHMARK(BM_CompactWrite_ours)->Name("json_compact_server_list/ours");

void BM_CompactWrite_reference(benchmark::State& state) {
  Value v = sampleServerList();
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}
BENCHMARK(BM_CompactWrite_reference)->Name("json_compact_server_list/reference");

void BM_Parse_ours(benchmark::State& state) {
  std::string text = kessimbar::common::json::compact(sampleServerList());
  for (auto _ : state) benchmark::DoNotOptimize(kessimbar::common::json::parseFirst(text));
}
BENCHMARK(BM_Parse_ours)->Name("json_parse_server_list/ours");

void BM_Parse_reference(benchmark::State& state) {
  std::string text = kessimbar::common::json::compact(sampleServerList());
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(text));
}
BENCHMARK(BM_Parse_reference)->Name("json_parse_server_list/reference");

}  // namespace
