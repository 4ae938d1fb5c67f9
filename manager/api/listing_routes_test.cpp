#include "manager/api/listing_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "manager/api/api_test_support.hpp"
#include "manager/cli/run_mode.hpp"
#include "platform/autostart.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using apitest::kLoopback;
using apitest::kRemote;

namespace fs = std::filesystem;
namespace json = common::json;
using testing::ScopedEnv;

// A context over temporary stores and folders with only these routes installed.
class ListingRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "bin");
    RegistryOptions ro;
    ro.sweepPeriod = std::chrono::milliseconds(0);
    ctx.registry = std::make_shared<ServerRegistry>(ro);
    ctx.keys = std::make_shared<AuthorizedKeys>(tmp / "instances/authorized-keys.json");
    ctx.bindings = std::make_shared<ServerBindings>(tmp / "instances/server-bindings.json");
    ctx.toolboxesRoot = tmp / "toolboxes";
    installListingRoutes(ctx);
    router = buildAPIRouter(ctx);
  }

  net::ResponseRecorder call(std::string method, std::string target, std::string ip,
                             std::string body = {}, std::string fingerprint = {}) {
    return apitest::serve(*router, std::move(method), std::move(target), std::move(ip),
                          std::move(body), std::move(fingerprint));
  }

  std::string enroll(std::string_view kind) { return apitest::enrollKey(*ctx.keys, kind, counter); }

  testing::IsolatedMachine tmp;
  ScopedEnv local{"LOCALAPPDATA", tmp / "local"};
  ScopedEnv path{"PATH", tmp / "bin"};
  ScopedEnv masterKey{"KESSIMBAR_MASTER_KEY", std::nullopt};
  ScopedEnv token{"CLOUDFLARE_API_TOKEN", std::nullopt};
  ScopedEnv name{"KESSIMBAR_MANAGER_NAME", "route-test"};
  ApiContext ctx;
  std::shared_ptr<net::Router> router;
  int counter = 0;
};

TEST_F(ListingRoutesTest, ToolboxCreationIsGoneButTheGateComesFirst) {
  const std::string gone =
      "{\"error\":\"toolbox creation has moved to Kessimbar Ostrel (create_toolbox); to IMPORT a "
      ".kpak seed use POST /api/toolboxes/import (or `kessimbar-manager toolbox import "
      "\\u003cfile\\u003e`)\"}\n";
  const std::string client = enroll("client");  // holds manage
  auto w = call("POST", "/api/toolboxes", kRemote, "{not even json", client);
  EXPECT_EQ(w.code, 410u);
  EXPECT_EQ(w.body, gone);
  EXPECT_EQ(call("POST", "/api/toolboxes", kLoopback, "{}").code, 410u);

  const std::string observer = enroll("ostrel");  // observe only
  w = call("POST", "/api/toolboxes", kRemote, "{}", observer);
  EXPECT_EQ(w.code, 403u);
  EXPECT_EQ(w.body,
            "{\"error\":\"forbidden: your key does not hold the \\\"manage\\\" capability\"}\n");
  EXPECT_EQ(call("POST", "/api/toolboxes", kRemote, "{}").code, 401u);
}

TEST_F(ListingRoutesTest, MyServersByCaller) {
  EXPECT_EQ(call("GET", "/api/my-servers", kLoopback).body, "{\"serverIds\":null}\n");

  ctx.registry->adoptInternal("beta", 9002, std::nullopt, std::nullopt, false);
  ctx.registry->adoptInternal("alpha", 9001, std::string("A"), 42, false);
  ctx.registry->adoptInternal("vaulted", 9003, std::nullopt, std::nullopt, true);
  auto w = call("GET", "/api/my-servers", kLoopback);
  ASSERT_EQ(w.code, 200u);
  auto ids = json::parse(w.body).value()["serverIds"].get<std::vector<std::string>>();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta"}));

  const std::string client = enroll("client");
  EXPECT_EQ(call("GET", "/api/my-servers", kRemote, "", client).body, "{\"serverIds\":null}\n");
  ASSERT_TRUE(ctx.bindings->Bind("zeta", client).has_value());
  ASSERT_TRUE(ctx.bindings->Bind("beta", client).has_value());
  ASSERT_TRUE(ctx.bindings->Bind("alpha", enroll("client")).has_value());
  EXPECT_EQ(call("GET", "/api/my-servers", kRemote, "", client).body,
            "{\"serverIds\":[\"beta\",\"zeta\"]}\n");
  EXPECT_EQ(call("GET", "/api/my-servers", kRemote).code, 401u);
}

TEST_F(ListingRoutesTest, ToolboxesAnswerAnyoneFromLibraryAndRoot) {
  EXPECT_EQ(call("GET", "/api/toolboxes", kRemote).body, "{\"toolboxes\":[]}\n");

  fs::create_directories(tmp / "instances/toolbox-library");
  testing::ZipWriter()
      .file("toolbox.json", R"({"id":"seed","name":"Seed <One>"})")
      .writeTo(tmp / "instances/toolbox-library/seed.kpak");
  fs::create_directories(tmp / "toolboxes/local-box");
  testing::writeText(tmp / "toolboxes/local-box/toolbox.json", R"({"name":"Local"})");
  auto w = call("GET", "/api/toolboxes", kRemote);
  EXPECT_EQ(w.code, 200u);
  EXPECT_EQ(w.body,
            "{\"toolboxes\":[{\"id\":\"seed\",\"name\":\"Seed \\u003cOne\\u003e\",\"source\":"
            "\"library\"},{\"id\":\"local-box\",\"name\":\"Local\",\"source\":\"root\"}]}\n");
}

TEST_F(ListingRoutesTest, DeleteLibrarySeed) {
  const std::string lib = tmp / "instances/toolbox-library";
  fs::create_directories(lib);
  testing::writeText(lib + "/demo.kpak", "seed");

  struct Case {
    const char* path;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"/api/toolboxes/library/Demo", 404, R"({"error":"invalid toolbox id \"Demo\""})"},
      {"/api/toolboxes/library/", 404, R"({"error":"invalid toolbox id \"\""})"},
      {"/api/toolboxes/library/a%2Fb", 404, R"({"error":"invalid toolbox id \"a/b\""})"},
      {"/api/toolboxes/library/other", 404, R"({"error":"no library seed for other"})"},
      {"/api/toolboxes/library/demo", 200, R"({"ok":true})"},
      {"/api/toolboxes/library/demo", 404, R"({"error":"no library seed for demo"})"},
  };
  for (const auto& c : cases) {
    auto w = call("DELETE", c.path, kLoopback);
    EXPECT_EQ(w.code, c.status) << c.path;
    EXPECT_EQ(w.body, std::string(c.body) + "\n") << c.path;
  }
  EXPECT_FALSE(fs::exists(lib + "/demo.kpak"));
  EXPECT_EQ(call("DELETE", "/api/toolboxes/library/demo", kRemote, "", enroll("ostrel")).code,
            403u);
}

TEST_F(ListingRoutesTest, ProfileIsTheNodeRecord) {
  EXPECT_EQ(call("GET", "/api/profile", kRemote).code, 401u);
  auto w = call("GET", "/api/profile", kRemote, "", enroll("ostrel"));  // observe suffices
  ASSERT_EQ(w.code, 200u) << w.body;
  auto v = json::parse(w.body).value();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "os", "supervised", "runningAsSu", "tunnelReady",
                                      "diskFreeGb", "hostname", "fitForServers"}));
  EXPECT_EQ(v["name"], "route-test");
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["tunnelReady"], false);
}

TEST_F(ListingRoutesTest, ServiceReadsAndSetsTheRunMode) {
  auto w = call("GET", "/api/service", kLoopback);
  ASSERT_EQ(w.code, 200u);
  EXPECT_EQ(w.body, "{\"mode\":\"manual\",\"modes\":" + json::compact(runModeOptions()) +
                        ",\"os\":\"linux\",\"ostrelInstalled\":false}\n");

  w = call("POST", "/api/service", kLoopback, R"({"Mode":"login"})");
  EXPECT_EQ(w.code, 200u);
  EXPECT_EQ(w.body, "{\"mode\":\"login\",\"ok\":true}\n");
  EXPECT_TRUE(platform::autostartRegistered(kLoginEntryName));
  EXPECT_TRUE(fs::exists(tmp / "config/autostart/KessimbarManager.desktop"));

  fs::create_directories(tmp / "local/Kessimbar/Ostrel");
  w = call("GET", "/api/service", kRemote, "", enroll("ostrel"));
  EXPECT_EQ(w.code, 200u);
  auto v = json::parse(w.body).value();
  EXPECT_EQ(v["mode"], "login");
  EXPECT_EQ(v["ostrelInstalled"], true);

  struct Case {
    const char* body;
    unsigned status;
    const char* error;
  };
  const Case cases[] = {
      {R"({"mode":"on-demand"})", 409,
       "mode must be one of manual, with-manager, login, always (on-demand coming soon)"},
      {"", 409, "mode must be one of manual, with-manager, login, always (on-demand coming soon)"},
      {R"({"mode":"always"})", 409,
       "always-on service is macOS-only for now (Windows service / systemd system unit coming "
       "soon)"},
      {R"({"mode":5})", 400, nullptr},
      {"{oops", 400, nullptr},
  };
  for (const auto& c : cases) {
    w = call("POST", "/api/service", kLoopback, c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    if (c.error != nullptr) {
      EXPECT_EQ(json::parse(w.body).value()["error"], c.error) << c.body;
    }
  }
  EXPECT_TRUE(platform::autostartRegistered(kLoginEntryName));  // refusals changed nothing

  EXPECT_EQ(call("POST", "/api/service", kRemote, R"({"mode":"manual"})", enroll("ostrel")).code,
            403u);
  w = call("POST", "/api/service", kRemote, R"({"mode":"with-manager"})", enroll("client"));
  EXPECT_EQ(w.body, "{\"mode\":\"with-manager\",\"ok\":true}\n");
  EXPECT_FALSE(platform::autostartRegistered(kLoginEntryName));
}

}  // namespace
}  // namespace kessimbar::manager
