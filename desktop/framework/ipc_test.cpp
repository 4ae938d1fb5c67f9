#include "desktop/framework/ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kessimbar::desktop::framework {
namespace KESSIMBAR_TEST_FILE_NS {

struct Answer {
  bool ok = false;
  Value value;
};

// A call whose answer lands in a future.
struct Call {
  std::promise<Answer> promise;
  std::future<Answer> future = promise.get_future();
  Invoke invoke;

  Call(App app, std::string command, Value args)
      : invoke{command, std::move(args), "main", std::move(app),
               InvokeResolver(command, [this](bool ok, Value v) {
                 promise.set_value(Answer{ok, std::move(v)});
               })} {}

  Answer wait() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
};

struct Counter {
  int value = 0;
};

CommandTable makeTable() {
  CommandTable t;
  t.sync("companion_info", [](Invoke&) -> CommandResult { return Value("info"); });
  t.sync("greet", [](Invoke& call) -> CommandResult {
    auto name = call.arg<std::string>("name");
    if (!name) return commandError(name.error().message());
    auto times = call.arg<std::optional<int>>("times");
    if (!times) return commandError(times.error().message());
    return Value(*name + " x" + std::to_string(times->value_or(1)));
  });
  t.sync("bump", [](Invoke& call) -> CommandResult {
    auto counter = call.state<Counter>("counter");
    if (!counter) return commandError(counter.error().message());
    return Value(++(*counter)->value);
  });
  t.async("slow_echo", [](Invoke call) -> asio::awaitable<CommandResult> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    auto text = call.arg<std::string>("text");
    if (!text) co_return commandError(text.error().message());
    co_return Value(*text);
  });
  t.async("throws", [](Invoke) -> asio::awaitable<CommandResult> {
    throw std::runtime_error("boom");
    co_return Value();
  });
  return t;
}

TEST(Dispatcher, ExactNamesOnly) {
  App app = App::create(Context{});
  InvokeHandler handler = makeTable().handler();
  {
    Call c(app, "companion_info", Value::object());
    dispatchInvoke(handler, c.invoke);
    Answer a = c.wait();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, Value("info"));
  }
  for (std::string name : {"Companion_info", "companion_info ", "companion_inf", ""}) {
    Call c(app, name, Value::object());
    dispatchInvoke(handler, c.invoke);
    Answer a = c.wait();
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, Value("command " + name + " not found"));
  }
}

TEST(Dispatcher, DecodesNamedArguments) {
  App app = App::create(Context{});
  InvokeHandler handler = makeTable().handler();
  struct Case {
    Value args;
    bool ok;
    std::string text;
  };
  std::vector<Case> cases = {
      {{{"name", "ada"}, {"times", 3}}, true, "ada x3"},
      {{{"name", "ada"}}, true, "ada x1"},
      {{{"name", "ada"}, {"times", nullptr}}, true, "ada x1"},
      {Value::object(), false, "command greet missing required key name"},
      {{{"name", 7}}, false, "invalid args `name` for command `greet`: expected a string"},
      {{{"name", "ada"}, {"times", "3"}},
       false,
       "invalid args `times` for command `greet`: expected an integer"},
      {{{"name", "ada"}, {"times", 1.5}},
       false,
       "invalid args `times` for command `greet`: expected an integer"},
      {{{"name", "ada"}, {"times", 4294967296LL}},
       false,
       "invalid args `times` for command `greet`: integer out of range"},
  };
  for (const auto& tc : cases) {
    Call c(app, "greet", tc.args);
    dispatchInvoke(handler, c.invoke);
    Answer a = c.wait();
    EXPECT_EQ(a.ok, tc.ok) << common::json::compact(tc.args);
    EXPECT_EQ(a.value, Value(tc.text)) << common::json::compact(tc.args);
  }
}

TEST(Dispatcher, MissingManagedStateIsRejectedWithText) {
  App app = App::create(Context{});
  InvokeHandler handler = makeTable().handler();
  {
    Call c(app, "bump", Value::object());
    dispatchInvoke(handler, c.invoke);
    Answer a = c.wait();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Value("state not managed for field `counter` on command `bump`; it must "
                             "be managed before the command is used"));
  }
  EXPECT_TRUE(app.manage(Counter{41}));
  EXPECT_FALSE(app.manage(Counter{0}));  // one value per type: the first stays
  Call c(app, "bump", Value::object());
  dispatchInvoke(handler, c.invoke);
  Answer a = c.wait();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, Value(42));
  EXPECT_EQ(app.state<Counter>()->value, 42);
}

TEST(Dispatcher, PanickingAccessorNamesTheType) {
  App app = App::create(Context{});
  try {
    app.state<Counter>();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    // The type's full name: this file's namespace inside kessimbar::desktop::framework.
    EXPECT_THAT(e.what(), ::testing::MatchesRegex(
                              "state\\(\\) called before manage\\(\\) for given type "
                              "`kessimbar::desktop::framework::[A-Za-z0-9_]+::Counter`"));
  }
  EXPECT_EQ(app.tryState<Counter>(), nullptr);
}

TEST(Dispatcher, AsyncCommandsCompleteOnTheRuntime) {
  App app = App::create(Context{});
  InvokeHandler handler = makeTable().handler();
  Call ok(app, "slow_echo", Value{{"text", "later"}});
  Call bad(app, "slow_echo", Value::object());
  Call boom(app, "throws", Value::object());
  dispatchInvoke(handler, ok.invoke);
  dispatchInvoke(handler, bad.invoke);
  dispatchInvoke(handler, boom.invoke);
  Answer a = ok.wait();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, Value("later"));
  Answer b = bad.wait();
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.value, Value("command slow_echo missing required key text"));
  Answer c = boom.wait();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.value, Value("command throws failed: boom"));
}

TEST(Resolver, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<std::pair<bool, Value>> got;
  {
    InvokeResolver r("x", [&](bool ok, Value v) { got.emplace_back(ok, std::move(v)); });
    r.resolve(Value(1));
    r.reject(Value("late"));
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].first);
  {
    InvokeResolver r("forgotten", [&](bool ok, Value v) { got.emplace_back(ok, std::move(v)); });
    InvokeResolver copy = r;  // copies share the channel
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].first);
  EXPECT_EQ(got[1].second, Value("command forgotten ended without an answer"));
}

TEST(Bridge, ParsesMessages) {
  auto m = parseBridgeMessage(
      R"({"kind":"invoke","token":"t","origin":"http://127.0.0.1:5","cmd":"x","args":{"a":1}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, BridgeMessage::Kind::Invoke);
  EXPECT_EQ(m->command, "x");
  EXPECT_EQ(m->args, (Value{{"a", 1}}));
  auto l = parseBridgeMessage(R"({"kind":"listen","token":"t","origin":"o","event":"e"})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kind, BridgeMessage::Kind::Listen);
  EXPECT_EQ(l->event, "e");
  auto noArgs = parseBridgeMessage(R"({"kind":"invoke","token":"t","origin":"o","cmd":"x"})");
  ASSERT_TRUE(noArgs);
  EXPECT_TRUE(noArgs->args.is_object());
  for (std::string bad : {"", "[]", "{\"kind\":\"invoke\"}",
                          R"({"kind":"invoke","token":"t","origin":"o","cmd":"x","args":[1]})",
                          R"({"kind":"eval","token":"t","origin":"o"})",
                          R"({"kind":"invoke","token":1,"origin":"o","cmd":"x"})"}) {
    auto r = parseBridgeMessage(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid ipc message: ")) << bad;
  }
}

TEST(Bridge, UrlOrigin) {
  EXPECT_EQ(urlOrigin("http://127.0.0.1:4000/index.html?x=1"), "http://127.0.0.1:4000");
  EXPECT_EQ(urlOrigin("HTTP://LocalHost:1"), "http://localhost:1");
  EXPECT_EQ(urlOrigin("https://a.example/"), "https://a.example");
  EXPECT_EQ(urlOrigin("file:///etc/passwd"), "");
  EXPECT_EQ(urlOrigin("http://user@127.0.0.1:4000/"), "");
  EXPECT_EQ(urlOrigin("about:blank"), "");
}

TEST(Bridge, OnlyTheAssetOriginInANamedWindowMayCall) {
  Config config;
  config.capabilities = {Capability{"default", {"main"}, true, {"event:default"}},
                         Capability{"remote", {"other"}, false, {"event:default"}}};
  const std::string origin = "http://127.0.0.1:4000";
  const std::string page = origin + "/index.html";
  const std::string token(64, 'a');
  auto msg = [&](std::string tok, std::string claimed) {
    BridgeMessage m;
    m.command = "companion_info";
    m.token = std::move(tok);
    m.origin = std::move(claimed);
    return m;
  };
  EXPECT_TRUE(checkCaller(config, "main", page, origin, msg(token, origin), token, ""));
  EXPECT_TRUE(
      checkCaller(config, "main", page, origin, msg(token, origin), token, "event:default"));
  struct Case {
    const char* what;
    std::string window, pageUrl;
    BridgeMessage m;
    std::string permission;
  };
  std::vector<Case> refused = {
      {"wrong token", "main", page, msg(std::string(64, 'b'), origin), ""},
      {"short token", "main", page, msg("a", origin), ""},
      {"no token", "main", page, msg("", origin), ""},
      {"foreign top page", "main", "http://127.0.0.1:4001/", msg(token, origin), ""},
      {"foreign claimed origin", "main", page, msg(token, "http://127.0.0.1:4001"), ""},
      {"file page", "main", "file:///x.html", msg(token, origin), ""},
      {"window without capability", "second", page, msg(token, origin), ""},
      {"remote-only capability", "other", page, msg(token, origin), ""},
      {"permission not granted", "main", page, msg(token, origin), "window:default"},
  };
  for (const auto& c : refused) {
    auto st = checkCaller(config, c.window, c.pageUrl, origin, c.m, token, c.permission);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), "companion_info not allowed on window " + c.window) << c.what;
  }
  // No expected token (bridge not set up): nothing is allowed.
  EXPECT_FALSE(checkCaller(config, "main", page, origin, msg("", origin), "", ""));
}

TEST(Bridge, ScriptsEmbedValuesAsJsonLiterals) {
  std::string s = bridgeScript("tok</script>", "kessimbar");
  EXPECT_NE(s.find("var TOKEN = \"tok\\u003c/script\\u003e\";"), std::string::npos);
  EXPECT_EQ(eventDispatchScript("companion-handoff", Value{{"url", "<u>"}}),
            "window.__KESSIMBAR__&&window.__KESSIMBAR__._dispatch(\"companion-handoff\","
            "{\"url\":\"\\u003cu\\u003e\"});");
  EXPECT_EQ(bridgeReply(true, Value()), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridgeReply(false, Value("no")), R"({"ok":false,"error":"no"})");
}

}  // namespace
}  // namespace kessimbar::desktop::framework
