#include "desktop/shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop/app_context.hpp"
#include "desktop/link/manifest.hpp"
#include "desktop/link/state.hpp"

namespace kessimbar::desktop {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fw = framework;

struct Answer {
  bool ok = false;
  fw::Value value;
};

// One call through the handler as the framework makes it; `answeredInline` tells whether the
// answer came before the handler returned.
struct Call {
  std::promise<Answer> promise;
  std::future<Answer> future = promise.get_future();
  bool answeredInline = false;

  Call(fw::App app, const std::string& name) {
    fw::Invoke call{name, fw::Value::object(), "main", std::move(app),
                    fw::InvokeResolver(name, [this](bool ok, fw::Value v) {
                      promise.set_value(Answer{ok, std::move(v)});
                    })};
    fw::dispatchInvoke(dispatch_command, call);
    answeredInline = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  Answer get() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
};

std::string notManaged(const std::string& field, const std::string& command) {
  return "state not managed for field `" + field + "` on command `" + command +
         "`; it must be managed before the command is used";
}

TEST(Shell, OnlyTheFourExactNamesAreHandled) {
  fw::App app = fw::App::create(build_app_context(), 1);
  for (std::string name : {"Exit_app", "exit_app ", " exit_app", "exit", "COMPANION_INFO",
                           "companion_info\n", "app_identity2", "start_companion_surface ",
                           "Start_Companion_Surface", ""}) {
    Call c(app, name);
    ASSERT_TRUE(c.answeredInline) << name;
    Answer a = c.get();
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, fw::Value("command " + name + " not found"));
  }
  EXPECT_FALSE(app.exitRequested());
}

TEST(Shell, SyncCommandsAnswerBeforeReturning) {
  fw::App app = fw::App::create(build_app_context(), 1);
  {
    // No manifest kept and no identity made: both answer null.
    Call info(app, "companion_info");
    Call identity(app, "app_identity");
    ASSERT_TRUE(info.answeredInline && identity.answeredInline);
    Answer i = info.get(), d = identity.get();
    EXPECT_TRUE(i.ok && i.value.is_null());
    EXPECT_TRUE(d.ok && d.value.is_null());
  }
  auto manifest = link::parse_manifest(link::COMPANION_MANIFEST);
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(app.manage(std::optional<link::Manifest>(*manifest)));
  Call info(app, "companion_info");
  ASSERT_TRUE(info.answeredInline);
  Answer i = info.get();
  EXPECT_TRUE(i.ok);
  EXPECT_EQ(i.value, fw::Value::parse(link::write_manifest(*manifest)));
  EXPECT_EQ(i.value["name"], fw::Value("Kessimbar Manager"));

  EXPECT_FALSE(app.exitRequested());
  Call exit(app, "exit_app");
  ASSERT_TRUE(exit.answeredInline);
  Answer e = exit.get();
  EXPECT_TRUE(e.ok && e.value.is_null());
  EXPECT_TRUE(app.exitRequested());
}

// The injected values are taken in the order app, state, companion: the first one missing
// names the rejection and the body (which would answer "no companion bundled with this app")
// does not run.
TEST(Shell, StartCompanionSurfaceTakesItsStatesInOrder) {
  fw::App app = fw::App::create(build_app_context(), 1);
  {
    Answer a = Call(app, "start_companion_surface").get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, fw::Value(notManaged("state", "start_companion_surface")));
  }
  ASSERT_TRUE(app.manageShared(std::make_shared<link::AppState>()));
  {
    Answer a = Call(app, "start_companion_surface").get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, fw::Value(notManaged("companion", "start_companion_surface")));
  }
  ASSERT_TRUE(app.manageShared(std::make_shared<link::CompanionState>()));
  Call c(app, "start_companion_surface");
  Answer a = c.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, fw::Value("no companion bundled with this app"));
  EXPECT_FALSE(app.exitRequested());
}

}  // namespace
}  // namespace kessimbar::desktop
