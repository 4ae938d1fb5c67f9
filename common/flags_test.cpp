/*
 * Pins down the command-line behaviour of FlagSet and the integer syntax of parseGoInt by
 * comparing exact values, error texts and usage output. Flags are defined first, through pointers
 * the set hands out or variables the caller owns; parse then stores into them and leaves the
 * remaining arguments in args(). Messages and usage go to the string stream given to the
 * constructor, so a test reads back what a user would see. Values and set marks outlast a parse,
 * which is why the table tests build a fresh set for each row.
 */
#include "common/flags.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

using Args = std::vector<std::string>;

// A set with one flag of each kind: -s (text, default "def"), -n (int), -v (bool).
struct Fixture {
  // Members initialise in declaration order, so err must come before fs, which is built with it,
  // and fs before the three pointers, whose initialisers call it.
  std::ostringstream err;
  FlagSet fs{"tool", err};
  std::string* s = fs.stringFlag("s", "def", "a text");
  std::int64_t* n = fs.intFlag("n", 0, "a number");
  bool* v = fs.boolFlag("v", false, "verbose");

  // Flags are listed by name, not in the order of definition (s, n, v). The defaults 0 and false
  // are left out, while "def" is shown in quotes.
  static constexpr const char* kUsage =
      "Usage of tool:\n"
      "  -n int\n    \ta number\n"
      "  -s string\n    \ta text (default \"def\")\n"
      "  -v\tverbose\n";
};

TEST(Flags, SyntaxForms) {
  struct Case {
    Args args;
    std::string s;
    std::int64_t n;
    bool v;
    Args rest;
  };
  // For -n the prefix picks the base: 0x1f is 1*16+15 = 31, while 0o17 and a bare leading zero,
  // 017, are both octal, 1*8+7 = 15. Text values split at the first "=", so -s=a=b stores "a=b".
  const Case cases[] = {
      {{}, "def", 0, false, {}},
      {{"-s", "x"}, "x", 0, false, {}},
      {{"-s=x"}, "x", 0, false, {}},
      {{"--s", "x"}, "x", 0, false, {}},
      {{"--s=x"}, "x", 0, false, {}},
      {{"-s=a=b"}, "a=b", 0, false, {}},
      {{"-s="}, "", 0, false, {}},
      {{"-s", "-v"}, "-v", 0, false, {}},  // a text flag takes the next argument whatever it is
      {{"-s", ""}, "", 0, false, {}},
      {{"-n", "42"}, "def", 42, false, {}},
      {{"-n", "-5"}, "def", -5, false, {}},
      {{"-n=0x1f"}, "def", 31, false, {}},
      {{"-n=0X1F"}, "def", 31, false, {}},
      {{"-n=0o17"}, "def", 15, false, {}},
      {{"-n=017"}, "def", 15, false, {}},
      {{"-n=0b101"}, "def", 5, false, {}},
      {{"-n=1_000"}, "def", 1000, false, {}},
      {{"-n=+7"}, "def", 7, false, {}},
      {{"-v"}, "def", 0, true, {}},
      {{"--v"}, "def", 0, true, {}},
      {{"-v=true"}, "def", 0, true, {}},
      {{"-v=T"}, "def", 0, true, {}},
      {{"-v=1"}, "def", 0, true, {}},
      {{"-v", "-v=false"}, "def", 0, false, {}},
      {{"--v=0"}, "def", 0, false, {}},
      // A bool flag never takes the next argument.
      {{"-v", "false"}, "def", 0, true, {"false"}},
      // Parsing stops at the first non-flag argument ...
      {{"host", "-v"}, "def", 0, false, {"host", "-v"}},
      {{"-v", "host", "-s", "x"}, "def", 0, true, {"host", "-s", "x"}},
      // ... at "-" alone, which stays ...
      {{"-v", "-", "-s", "x"}, "def", 0, true, {"-", "-s", "x"}},
      // ... and after "--", which is consumed.
      {{"-v", "--", "-s", "x"}, "def", 0, true, {"-s", "x"}},
      {{"--"}, "def", 0, false, {}},
      {{"--", "--"}, "def", 0, false, {"--"}},
      {{"-s", "--", "a"}, "--", 0, false, {"a"}},
      {{"-s", "a", "-n", "3", "b", "c"}, "a", 3, false, {"b", "c"}},
  };
  for (const auto& c : cases) {
    // A new set for each row keeps a value stored by one row from showing up as the default of the
    // next.
    Fixture f;
    auto r = f.fs.parse(c.args);
    const auto label = ::testing::PrintToString(c.args);
    // A failed parse ends the whole test here, since the values checked below would mean nothing;
    // the label tells which row it was.
    ASSERT_TRUE(r.ok()) << label << ": " << r.message;
    EXPECT_EQ(*f.s, c.s) << label;
    EXPECT_EQ(*f.n, c.n) << label;
    EXPECT_EQ(*f.v, c.v) << label;
    EXPECT_EQ(f.fs.args(), c.rest) << label;
    // A successful parse must write nothing to the output stream.
    EXPECT_EQ(f.err.str(), "") << label;
  }
}

TEST(Flags, ErrorsPrintTheLineThenTheUsage) {
  struct Case {
    Args args;
    std::string message;
  };
  // Messages name the flag with a single dash even when two were typed, but a syntax error repeats
  // the argument as given. One-letter flags are not bundled: -hello is looked up as a single name.
  // A leading zero makes 08 octal, where 8 is no digit, and the quoted value is escaped, so a tab
  // reads as \t.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-v", "-hello"}, "flag provided but not defined: -hello"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"--n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n", "a\tb"}, "invalid value \"a\\tb\" for flag -n: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"--v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.parse(c.args);
    const auto label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Error) << label;
    EXPECT_EQ(r.message, c.message) << label;
    // The stream gets the message, a newline and the usage, while r.message holds the message
    // alone.
    EXPECT_EQ(f.err.str(), c.message + "\n" + Fixture::kUsage) << label;
  }
}

TEST(Flags, HelpPrintsOnlyTheUsage) {
  // Help wins as soon as it is met: in the last row the undefined -x after -h is not reported. A
  // value attached to it, as in --h=1, makes no difference.
  for (const Args& args :
       {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h=1"}, Args{"-v", "-h", "-x"}}) {
    Fixture f;
    auto r = f.fs.parse(args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Help) << ::testing::PrintToString(args);
    EXPECT_EQ(f.err.str(), Fixture::kUsage);
  }

  // A set that defines -h gets it as an ordinary flag.
  std::ostringstream err;
  FlagSet fs("tool", err);
  bool* h = fs.boolFlag("h", false, "host mode");
  ASSERT_TRUE(fs.parse({"-h"}).ok());
  EXPECT_TRUE(*h);
  // Defining h takes over that name alone; -help still asks for the usage.
  EXPECT_EQ(fs.parse({"-help"}).outcome, FlagSet::Outcome::Help);
}

TEST(Flags, CustomUsageReplacesTheDefault) {
  Fixture f;
  // The callback captures f by reference, so f has to outlive the parse calls that run it. It
  // writes through output(), which reaches the same stream as the error line.
  f.fs.setUsage([&] { f.fs.output() << "usage: tool [-v] <host>\n"; });
  EXPECT_EQ(f.fs.parse({"-h"}).outcome, FlagSet::Outcome::Help);
  EXPECT_EQ(f.err.str(), "usage: tool [-v] <host>\n");

  // Drops the help text so that the next comparison sees just what the second parse writes.
  f.err.str("");
  EXPECT_EQ(f.fs.parse({"-zz"}).outcome, FlagSet::Outcome::Error);
  EXPECT_EQ(f.err.str(), "flag provided but not defined: -zz\nusage: tool [-v] <host>\n");
}

TEST(Flags, PrintDefaultsLayout) {
  std::ostringstream err;
  FlagSet fs("setup", err);
  fs.stringFlag("auth", "", "auth mode: open | sessions");
  fs.stringFlag("network", "lan-only", "network: lan-only | localhost-only | any");
  fs.intFlag("api", 0, "manager API port (default: auto-detect via /api/info)");
  // The back-quoted word replaces the type name after the flag and loses its quotes: "-retries
  // count" instead of "-retries int".
  fs.intFlag("retries", 3, "retry `count` times before giving up");
  fs.intFlag("z", -1, "a short int");
  fs.boolFlag("yes", false, "non-interactive");
  fs.boolFlag("x", true, "a short bool");
  // An empty usage text still leaves the tab after the name.
  fs.boolFlag("b", false, "");
  // A bool flag normally shows no value name, but a back-quoted word gives it one.
  fs.boolFlag("quiet", false, "print `nothing`");
  fs.stringFlag("multi", "", "line one\nline two");
  // The default is printed escaped, so the quote, the newline and the invalid byte stay on one
  // line as \", \n and \xff.
  fs.stringFlag("q", "a\"b\n\xff", "quoted default");
  fs.stringFlag("tick", "", "a lone ` stays");
  fs.stringFlag("s", "", "one letter");
  fs.usage();
  // The usage text shares the line just for a one-letter flag without a value name (-b, -x); -s
  // and -z carry one, so theirs moves to the next line. A default appears when it differs from the
  // empty string, 0 or false: -1 and true are shown, the empty default of -auth is not.
  EXPECT_EQ(err.str(),
            "Usage of setup:\n"
            "  -api int\n    \tmanager API port (default: auto-detect via /api/info)\n"
            "  -auth string\n    \tauth mode: open | sessions\n"
            "  -b\t\n"
            "  -multi string\n    \tline one\n    \tline two\n"
            "  -network string\n    \tnetwork: lan-only | localhost-only | any (default "
            "\"lan-only\")\n"
            "  -q string\n    \tquoted default (default \"a\\\"b\\n\\xff\")\n"
            "  -quiet nothing\n    \tprint nothing\n"
            "  -retries count\n    \tretry count times before giving up (default 3)\n"
            "  -s string\n    \tone letter\n"
            "  -tick string\n    \ta lone ` stays\n"
            "  -x\ta short bool (default true)\n"
            "  -yes\n    \tnon-interactive\n"
            "  -z int\n    \ta short int (default -1)\n");

  std::ostringstream unnamed;
  FlagSet anon("", unnamed);
  anon.boolFlag("v", false, "verbose");
  anon.usage();
  EXPECT_EQ(unnamed.str(), "Usage:\n  -v\tverbose\n");
}

TEST(Flags, SetFlagsAreVisibleAndSurviveAReparse) {
  Fixture f;
  // Flags before a positional argument, then the rest parsed again (flags on both sides).
  ASSERT_TRUE(f.fs.parse({"-s", "x", "host", "--v"}).ok());
  ASSERT_EQ(f.fs.args(), (Args{"host", "--v"}));
  EXPECT_EQ(f.fs.arg(0), "host");
  // An index past the end gives an empty string instead of failing.
  EXPECT_EQ(f.fs.arg(5), "");
  // Copies what follows "host" before parsing again, because parse replaces the list that args()
  // returns.
  Args rest(f.fs.args().begin() + 1, f.fs.args().end());
  ASSERT_TRUE(f.fs.parse(rest).ok());
  EXPECT_TRUE(f.fs.parsed());
  EXPECT_EQ(f.fs.nArg(), 0u);
  // Set marks add up over both calls: s comes from the first parse and v from the second, hence a
  // count of 2.
  EXPECT_TRUE(f.fs.isSet("s"));
  EXPECT_TRUE(f.fs.isSet("v"));
  EXPECT_FALSE(f.fs.isSet("n"));
  EXPECT_EQ(f.fs.nFlag(), 2u);

  std::vector<std::string> seen;
  // visit passes over n, which was not given, and value() renders the current value as text.
  f.fs.visit([&](const FlagSet::Flag& fl) { seen.push_back(fl.name + "=" + fl.value()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"s=x", "v=true"}));
  seen.clear();
  // visitAll includes flags that were not given, in name order, and defValue keeps the original
  // default: s still shows "def" although its value is now "x".
  f.fs.visitAll([&](const FlagSet::Flag& fl) { seen.push_back(fl.name + "=" + fl.defValue); });
  EXPECT_EQ(seen, (std::vector<std::string>{"n=0", "s=def", "v=false"}));

  // A flag given with its default value still counts as set.
  Fixture g;
  ASSERT_TRUE(g.fs.parse({"-n", "0"}).ok());
  EXPECT_TRUE(g.fs.isSet("n"));
}

TEST(Flags, SetByName) {
  Fixture f;
  // set reads numbers by the same rules as the command line: 0x10 is 16.
  ASSERT_TRUE(f.fs.set("n", "0x10"));
  EXPECT_EQ(*f.n, 16);
  EXPECT_TRUE(f.fs.isSet("n"));
  EXPECT_EQ(f.fs.set("zz", "1").error().message(), "no such flag -zz");
  // The error is the bare reason, without the "invalid boolean value" wording that parse adds, and
  // a rejected value does not mark the flag as set.
  EXPECT_EQ(f.fs.set("v", "perhaps").error().message(), "parse error");
  EXPECT_FALSE(f.fs.isSet("v"));
  ASSERT_NE(f.fs.lookup("s"), nullptr);
  EXPECT_EQ(f.fs.lookup("s")->usage, "a text");
  EXPECT_EQ(f.fs.lookup("nope"), nullptr);
}

TEST(Flags, VarFormsWriteTheCallersVariable) {
  std::ostringstream err;
  FlagSet fs("t", err);
  // The starting values differ from the defaults given below, so the checks before parse prove
  // that defining a flag already writes its default into the variable.
  std::string dir = "stale";
  std::int64_t port = 99;
  bool yes = true;
  fs.stringVar(&dir, "dir", "", "destination");
  fs.intVar(&port, "port", 8080, "port");
  fs.boolVar(&yes, "yes", false, "yes");
  EXPECT_EQ(dir, "");
  EXPECT_EQ(port, 8080);
  EXPECT_FALSE(yes);
  ASSERT_TRUE(fs.parse({"--dir=/x", "-port", "1", "-yes"}).ok());
  EXPECT_EQ(dir, "/x");
  EXPECT_EQ(port, 1);
  EXPECT_TRUE(yes);
}

TEST(Flags, DefiningAFlagTwiceIsAProgrammingError) {
  std::ostringstream err;
  FlagSet fs("t", err);
  fs.boolFlag("v", false, "");
  // A name can be taken once per set, even when the second definition is of another kind.
  EXPECT_THROW(fs.stringFlag("v", "", ""), std::logic_error);
  // A name starting with "-" or containing "=" would clash with the argument syntax, where dashes
  // introduce the name and the first "=" ends it.
  EXPECT_THROW(fs.stringFlag("-x", "", ""), std::logic_error);
  EXPECT_THROW(fs.stringFlag("a=b", "", ""), std::logic_error);
}

TEST(ParseGoInt, MatchesStrconv) {
  struct Case {
    std::string in;
    std::int64_t value;
    const char* error;
  };
  // A value out of range comes back as the nearest limit together with the error, whereas a syntax
  // error gives 0. Underscores may stand between digits or right after a base prefix, so 0x_1f is
  // 31 and 0_7 is octal 7, but not at either end.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", INT64_MAX, "value out of range"},
      {"-9223372036854775809", INT64_MIN, "value out of range"},
      {"99999999999999999999999", INT64_MAX, "value out of range"},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"-0x8000000000000000", INT64_MIN, nullptr},
      {"0_7", 7, nullptr},
      {"0x_1f", 31, nullptr},
      {"1_2_3", 123, nullptr},
      {"0B11", 3, nullptr},
      {"0O7", 7, nullptr},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"12a", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"--1", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = parseGoInt(c.in);
    // The value is compared for failing input too, as the limit or 0 is part of the result.
    EXPECT_EQ(got.value, c.value) << c.in;
    if (c.error == nullptr) {
      EXPECT_EQ(got.error, nullptr) << c.in;
    } else {
      // Stops on a null pointer before the text comparison; the texts are C strings, so EXPECT_EQ
      // would compare addresses rather than characters.
      ASSERT_NE(got.error, nullptr) << c.in;
      EXPECT_STREQ(got.error, c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace kessimbar::common
