// The strict readers of the companion link: manifest, announce line, companion events.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "desktop/link/announce.hpp"
#include "desktop/link/helper_event.hpp"
#include "desktop/link/manifest.hpp"

namespace kessimbar::desktop::link {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(Manifest, CompiledInManifestReadsAndWritesBack) {
  auto m = parse_manifest(COMPANION_MANIFEST);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "Kessimbar Manager");
  EXPECT_EQ(m->command, std::nullopt);
  EXPECT_EQ(m->commands, (std::vector<std::string>{
                             "./kessimbar-manager", "~/.local/bin/kessimbar-manager",
                             "/opt/kessimbar/manager/kessimbar-manager", "kessimbar-manager"}));
  EXPECT_EQ(m->args, (std::vector<std::string>{"companion", "--announce-json"}));
  EXPECT_TRUE(COMPANION_MANIFEST.ends_with("}\n"));
  const std::string written = write_manifest(*m);
  EXPECT_TRUE(written.starts_with(R"({"name":"Kessimbar Manager","command":null,"commands":[)"))
      << written;
  EXPECT_TRUE(written.ends_with(R"(],"args":["companion","--announce-json"]})")) << written;
}

TEST(Manifest, ReadingTable) {
  struct Case {
    const char* text;
    std::optional<Manifest> want;  // none: refused
    const char* errorPart = "";
  };
  const Case cases[] = {
      {R"({"name":"N"})", Manifest{"N", std::nullopt, {}, {}}},
      {R"({"name":"N","command":null})", Manifest{"N", std::nullopt, {}, {}}},
      {R"({"name":"N","command":"c","x":{"deep":[1,2]}})", Manifest{"N", "c", {}, {}}},
      {R"({"name":"N","name":"M"})", std::nullopt, "duplicate field `name`"},
      {R"({"commands":[]})", std::nullopt, "missing field `name`"},
      {R"({"name":"N","commands":"c"})", std::nullopt, "expected a sequence"},
      {R"({"name":"N","args":[1]})", std::nullopt, "expected a string"},
      {R"(["N", null, ["c"], ["a"]])", Manifest{"N", std::nullopt, {"c"}, {"a"}}},
      {R"(["N"])", Manifest{"N", std::nullopt, {}, {}}},
      {R"([])", std::nullopt, "invalid length 0, expected struct Manifest with 4 elements"},
      {R"(["N", null, [], [], 5])", std::nullopt, "invalid length 5"},
      {R"({"name":"N"} {})", std::nullopt, "trailing characters"},
      {"\"N\"", std::nullopt, "expected struct Manifest"},
      {"{\"name\":\"N\"}\n\t ", Manifest{"N", std::nullopt, {}, {}}},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.want) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().message();
      EXPECT_EQ(*m, *c.want) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().message().find(c.errorPart), std::string::npos)
          << c.text << ": " << m.error().message();
    }
  }
}

TEST(Announce, ReadingTable) {
  struct Case {
    std::string line;
    bool ok;
    std::string hostOrError;  // the host when accepted, an expected part of the error otherwise
    std::uint16_t port = 0;
    std::string token = {};
  };
  const Case cases[] = {
      {R"({"host":"127.0.0.1","port":41999,"token":"t"})", true, "127.0.0.1", 41999, "t"},
      {"{\"host\":\"h\",\"port\":1} \t", true, "h", 1, ""},
      {R"({"host":"h","port":1} x)", false, "trailing characters at line 1 column 23"},
      {R"({"host":"h","port":65535,"extra":[null]})", true, "h", 65535, ""},
      {R"({"host":"h","port":0})", true, "h", 0, ""},
      {R"({"host":"h","port":65536})", false, "expected u16"},
      {R"({"host":"h","port":-1})", false, "expected u16"},
      {R"({"host":"h","port":1.0})", false, "invalid type: floating point `1.0`, expected u16"},
      {R"({"host":"h","port":1e3})", false, "expected u16"},
      {R"({"host":"h","port":"1"})", false, "invalid type: string \"1\", expected u16"},
      {R"({"host":"h","port":1,"port":2})", false, "duplicate field `port`"},
      {R"({"port":1})", false, "missing field `host`"},
      {R"({"token":"t"})", false, "missing field `host`"},
      {R"({"host":"h"})", false, "missing field `port`"},
      {R"({"host":null,"port":1})", false, "invalid type: null, expected a string"},
      {R"({"host":"h","port":1,"token":null})", false, "expected a string"},
      {R"(["h",2])", true, "h", 2, ""},
      {R"(["h",2,"t"])", true, "h", 2, "t"},
      {R"([])", false, "invalid length 0, expected struct Announce with 3 elements"},
      {R"(["h"])", false, "invalid length 1, expected struct Announce with 3 elements"},
      {R"(["h",2,"t",4])", false, "invalid length 4"},
      {"7", false, "invalid type: integer `7`, expected struct Announce"},
      {"", false, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto a = parse_announce(c.line);
    if (c.ok) {
      ASSERT_TRUE(a) << c.line << ": " << a.error().message();
      EXPECT_EQ(a->host, c.hostOrError);
      EXPECT_EQ(a->port, c.port);
      EXPECT_EQ(a->token, c.token);
    } else {
      ASSERT_FALSE(a) << c.line;
      EXPECT_NE(a.error().message().find(c.hostOrError), std::string::npos)
          << c.line << ": " << a.error().message();
      EXPECT_NE(a.error().message().find(" at line "), std::string::npos) << a.error().message();
    }
  }
}

TEST(Announce, DebugFormOfALine) {
  EXPECT_EQ(debug_line(""), "\"\"");
  EXPECT_EQ(debug_line("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_line(std::string("\t\r\n\0x", 5)), "\"\\t\\r\\n\\0x\"");
  EXPECT_EQ(debug_line("\x1b[1m"), "\"\\u{1b}[1m\"");
  EXPECT_EQ(debug_line("\x7f"), "\"\\u{7f}\"");
  EXPECT_EQ(debug_line("caf\xc3\xa9 \xe2\x80\x8b"), "\"caf\xc3\xa9 \\u{200b}\"");
}

TEST(HelperEvent, ReadingTable) {
  struct Case {
    std::string line;
    bool ok;
    HelperEvent want{};
  };
  const Case cases[] = {
      {R"({"event":"handoff","fingerprint":"ab","url":"https://127.0.0.1:41250"})",
       true,
       {"handoff", "https://127.0.0.1:41250", "ab"}},
      {R"({"event":"route"})", true, {"route", "", ""}},
      {R"({"event":"route","other":{"x":[1,{}]}})", true, {"route", "", ""}},
      {R"(["handoff","u","f"])", true, {"handoff", "u", "f"}},
      {R"(["handoff"])", true, {"handoff", "", ""}},
      {R"([])", false},
      {R"(["a","b","c","d"])", false},
      {R"(["a",1])", false},
      {"", false},
      {R"({"event":"handoff","url":null})", false},
      {R"({"event":"a","event":"b"})", false},
      {R"({"event":"a"}x)", false},
      {R"({"url":"u"})", false},
      {"\"handoff\"", false},
  };
  for (const auto& c : cases) {
    auto e = parse_helper_event(c.line);
    ASSERT_EQ(e.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(e->event, c.want.event) << c.line;
    EXPECT_EQ(e->url, c.want.url) << c.line;
    EXPECT_EQ(e->fingerprint, c.want.fingerprint) << c.line;
  }
}

TEST(StrictJson, EscapesNestingAndPositions) {
  auto a = parse_announce(R"({"host":"\u00e9\ud83d\ude00\/","port":1})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->host, "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_FALSE(parse_announce(R"({"host":"\udc00","port":1})"));
  auto escapes = parse_announce(R"({"host":"\"\\\/\b\f\n\r\t","port":1})");
  ASSERT_TRUE(escapes) << escapes.error().message();
  EXPECT_EQ(escapes->host, "\"\\/\b\f\n\r\t");
  // A bad escape letter or hex digit names the position just past it.
  for (const auto& [text, at] : {std::pair{R"({"host":"\x","port":1})", "column 11"},
                                 std::pair{R"({"host":"\u12g4","port":1})", "column 14"}}) {
    auto bad = parse_announce(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_NE(bad.error().message().find(std::string("invalid escape at line 1 ") + at),
              std::string::npos)
        << bad.error().message();
  }
  EXPECT_FALSE(parse_announce("{\"host\":\"a\nb\",\"port\":1}"));
  // Raw bytes in a string must be UTF-8; well-formed multi-byte text passes unchanged.
  auto bad = parse_announce("{\"host\":\"h\",\"port\":1,\"token\":\"t\xbb\"}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid unicode code point at line 1 column"),
            std::string::npos)
      << bad.error().message();
  EXPECT_FALSE(parse_manifest("{\"name\":\"N\",\"args\":[\"\xce" "companion\"]}"));
  auto utf8 = parse_announce("{\"host\":\"\xc3\xa9\xef\xbf\xbd\",\"port\":1}");
  ASSERT_TRUE(utf8) << utf8.error().message();
  EXPECT_EQ(utf8->host, "\xc3\xa9\xef\xbf\xbd");
  std::string deep(200, '[');
  auto d = parse_announce(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("recursion limit exceeded"), std::string::npos);
  auto e = parse_announce("{\n  \"host\": \"h\",\n  \"port\": 1,\n}");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("at line 4 column 1"), std::string::npos)
      << e.error().message();
}

}  // namespace
}  // namespace kessimbar::desktop::link
