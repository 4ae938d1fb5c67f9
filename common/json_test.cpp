/*
 * Checks the JSON writer, parser and binder against exact bytes and exact error texts, so a change
 * of a single character in either fails here. The writing tests build Values in code and compare
 * the text of compact() and indented(); the parsing tests feed text to parseFirst() and parse();
 * the binding tests run decodeInto() with a callable that asks an ObjectReader for fields. Several
 * parsing and binding tests write their result back with compact(), so a broken writer can make
 * them fail too. Tables of cases stream the row's name or text into the assertion, which is how a
 * failure tells its row. Tests share no data and can run in any order.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kessimbar::common::json {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::string_literals;

// One row of the writer table. value is filled by implicit conversion, so the C++ type of the
// literal picks the JSON type: 2.0 is stored as a double and must still print as 2, while 0 is
// stored as an integer.
struct WriteCase {
  const char* name;
  Value value;
  std::string expected;
};

TEST(JsonWrite, CompactCases) {
  const WriteCase cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"newline return tab", "\n\r\t", R"("\n\r\t")"},
      {"other controls as \\u00XX", "\b\f\x01\x1f"s + '\0', R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"DEL and slash as is", "\x7f/", "\"\x7f/\""},
      {"other unicode as is", "é€😀", "\"é€😀\""},
      {"invalid byte", "\xff", R"("\ufffd")"},
      {"cut-short sequence, one per byte", "a\xe2\x82z", R"("a\ufffd\ufffdz")"},
      {"encoded surrogate, one per byte", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"truncated at end", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
      {"keys escaped too", Value{{"<k>\n", 1}}, R"({"\u003ck\u003e\n":1})"},
      {"null", Value(), "null"},
      {"booleans", Value::array({true, false}), "[true,false]"},
      {"empty list", Value::array(), "[]"},
      {"empty object", Value::object(), "{}"},
      {"integers",
       Value::array({0, -42, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::uint64_t>::max()}),
       "[0,-42,-9223372036854775808,18446744073709551615]"},
      {"whole float", 2.0, "2"},
      {"float 1", 1.0, "1"},
      {"float 1.5", 1.5, "1.5"},
      {"float 0.1", 0.1, "0.1"},
      {"float -2.5", -2.5, "-2.5"},
      {"float 1e21", 1e21, "1e+21"},
      {"float just below 1e21", 1e20, "100000000000000000000"},
      {"float large, shortest digits padded", 1.2345678901234568e20, "123456789012345680000"},
      {"float 1e-7", 1e-7, "1e-7"},
      {"float 1.5e-10", 1.5e-10, "1.5e-10"},
      {"float 1e-6 stays plain", 1e-6, "0.000001"},
      {"float 123456789012", 123456789012.0, "123456789012"},
      {"float fraction", 12345678.9, "12345678.9"},
      {"float negative zero", -0.0, "-0"},
      {"float positive zero", 0.0, "0"},
      {"float smallest", 5e-324, "5e-324"},
      {"float largest", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"float negative exponent form", -1.25e-100, "-1.25e-100"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows each
  // row that a writer change affects.
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.value), c.expected) << c.name;
  }
}

TEST(JsonWrite, RecordsKeepFieldOrderTablesSortByBytes) {
  // A null Value turns into an object at the first assignment by key, and ordered_json then keeps
  // the keys in the order they were added.
  Value record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  record["Mid"] = 3;
  EXPECT_EQ(compact(record), R"({"zeta":1,"alpha":2,"Mid":3})");

  // Bytes must compare as unsigned: B is 0x42, a is 0x61 and é starts with 0xC3. Compared as
  // signed char, é would be negative and come before B. The empty key comes first, and a precedes
  // ab because a prefix sorts before the longer key.
  Value table;
  table["é"] = 1;
  table["a"] = 2;
  table["B"] = 3;
  table["ab"] = 4;
  table[""] = 5;
  table["a"] = 6;  // replacing keeps one entry
  EXPECT_EQ(compact(sortedKeys(table)), R"({"":5,"B":3,"a":6,"ab":4,"é":1})");

  // Shallow sorting leaves nested objects alone; deep sorting reaches into arrays too.
  Value nested = {{"b", {{"y", 1}, {"x", 2}}}, {"a", Value::array({Value{{"d", 1}, {"c", 2}}})}};
  // sortedKeys() takes its argument by value, so nested itself is still unsorted here and the deep
  // sort below starts from the original order.
  EXPECT_EQ(compact(sortedKeys(nested)), R"({"a":[{"d":1,"c":2}],"b":{"y":1,"x":2}})");
  sortKeys(nested, true);
  EXPECT_EQ(compact(nested), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");

  // A table built from std::map is already in byte order.
  std::map<std::string, int> m{{"é", 1}, {"a", 2}, {"B", 3}};
  // std::map<std::string, int> iterates in byte order, so the Value built from it needs no
  // sortKeys() call.
  EXPECT_EQ(compact(Value(m)), R"({"B":3,"a":2,"é":1})");
}

TEST(JsonWrite, AbsentAndEmptyLists) {
  std::optional<std::vector<std::string>> absent;
  // The optional is engaged and holds an empty vector. Writing = {} instead would leave it
  // disengaged, and the absent case would be tested twice.
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  std::optional<std::vector<int>> some = std::vector<int>{1, 2};
  Value v;
  v["absent"] = listOrNull(absent);
  v["empty"] = listOrNull(empty);
  v["some"] = listOrNull(some);
  // list() takes a plain vector and has no way to say absent, so an empty one comes out as [] and
  // not as null.
  v["always"] = list(std::vector<std::string>{});
  v["name"] = orNull(std::optional<std::string>());
  v["pid"] = orNull(std::optional<int>(7));
  EXPECT_EQ(compact(v),
            R"({"absent":null,"empty":[],"some":[1,2],"always":[],"name":null,"pid":7})");
}

TEST(JsonWrite, IndentedLayout) {
  Value v;
  v["name"] = "x<y";
  // Mixes a scalar, both kinds of empty container and a filled list, because empty containers stay
  // on one line while a filled one opens a new indentation level, even with a single element.
  v["list"] = Value::array({1, Value::array(), Value::object(), Value::array({true})});
  v["empty"] = Value::object();
  v["none"] = Value::array();
  // Each inner brace list is a pair that starts with a string, which nlohmann turns into an object
  // member; a list with any other kind of element would become an array.
  v["obj"] = {{"k", nullptr}, {"inner", {{"z", 1.5}}}};
  const std::string expected = R"({
  "name": "x\u003cy",
  "list": [
    1,
    [],
    {},
    [
      true
    ]
  ],
  "empty": {},
  "none": [],
  "obj": {
    "k": null,
    "inner": {
      "z": 1.5
    }
  }
})";
  EXPECT_EQ(indented(v, false), expected);
  EXPECT_EQ(indented(v, true), expected + "\n");
  EXPECT_EQ(indented(Value::object(), true), "{}\n");
  // A scalar at the top level has no brackets to lay out, so the indented form is the same as the
  // compact one.
  EXPECT_EQ(indented(Value("a"), false), R"("a")");
  EXPECT_EQ(compactLine(Value{{"ok", true}}), "{\"ok\":true}\n");
}

// nlohmann's own dump() writes null for these values. The exception keeps such a number from
// reaching a reader as a silent null.
TEST(JsonWrite, NonFiniteFloatsAreProgrammingErrors) {
  EXPECT_THROW(compact(Value(std::nan(""))), std::invalid_argument);
  // The bad number sits inside a container here and in the next check, so the exception has to
  // come out of the nested write as well.
  EXPECT_THROW(compact(Value::array({std::numeric_limits<double>::infinity()})),
               std::invalid_argument);
  EXPECT_THROW(indented(Value{{"x", -std::numeric_limits<double>::infinity()}}, true),
               std::invalid_argument);
}

// ---- Parsing ----

TEST(JsonParse, FirstValueOnly) {
  struct Case {
    std::string text;
    std::string compactValue;
  };
  // What follows the value may even touch it: 01 reads as 0 because a leading zero ends the
  // number, and truex reads as true. The unmatched bracket after [1,2] is never looked at.
  const Case cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {" [1,2]]", "[1,2]"},
      {"123abc", "123"},
      {"truex", "true"},
      {"01", "0"},
      {R"("x"y)", R"("x")"},
      {"null\n{", "null"},
      {"\t-7", "-7"},
  };
  for (const auto& c : cases) {
    auto v = parseFirst(c.text);
    // ASSERT leaves the test before a failed result is dereferenced. The streamed operands are
    // evaluated only when the assertion fails, so error() is not called on a success.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(compact(*v), c.compactValue) << c.text;
  }
}

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string first;   // parseFirst's error
    // Empty when parse() reports the same text as parseFirst(); the loop then compares with first.
    std::string strict;  // parse's error
  };
  const std::string eof = "unexpected EOF";
  const std::string end = "unexpected end of JSON input";
  const Case cases[] = {
      {"", "EOF", end},
      {" \n\t", "EOF", end},
      {"{", eof, end},
      {R"({"a":)", eof, end},
      {R"({"a")", eof, end},
      {"[1,", eof, end},
      {R"("abc)", eof, end},
      // A whole-document read names the character a cut-short token is missing.
      {"tru", eof, "invalid character ' ' in literal true (expecting 'e')"},
      {"fals", eof, "invalid character ' ' in literal false (expecting 'e')"},
      {"-", eof, "invalid character ' ' in numeric literal"},
      {"1.", eof, "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", eof, "invalid character ' ' in exponent of numeric literal"},
      {R"("\u12)", eof, R"(invalid character ' ' in \u hexadecimal character escape)"},
      {R"("\)", eof, "invalid character ' ' in string escape code"},
      {"x", "invalid character 'x' looking for beginning of value", ""},
      {"'a'", R"(invalid character '\'' looking for beginning of value)", ""},
      {"\xff", "invalid character 'ÿ' looking for beginning of value", ""},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)", ""},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)", ""},
      {"\x7f", R"(invalid character '\x7f' looking for beginning of value)", ""},
      {"\\", R"(invalid character '\\' looking for beginning of value)", ""},
      {R"({"a" 1})", "invalid character '1' after object key", ""},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)", ""},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", ""},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", ""},
      {"[1,]", "invalid character ']' looking for beginning of value", ""},
      {"[1 2]", "invalid character '2' after array element", ""},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)", ""},
      {R"("\x")", "invalid character 'x' in string escape code", ""},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)", ""},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", ""},
      {"1ex", "invalid character 'x' in exponent of numeric literal", ""},
      {"-x", "invalid character 'x' in numeric literal", ""},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", ""},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", ""},
  };
  // Each row goes through both readers and must fail in both. A text that is wrong only because of
  // trailing content does not belong in this table, since parseFirst() accepts it.
  for (const auto& c : cases) {
    auto first = parseFirst(c.text);
    ASSERT_FALSE(first.has_value()) << c.text;
    EXPECT_EQ(first.error().message(), c.first) << c.text;
    auto strict = parse(c.text);
    ASSERT_FALSE(strict.has_value()) << c.text;
    EXPECT_EQ(strict.error().message(), c.strict.empty() ? c.first : c.strict) << c.text;
  }
}

TEST(JsonParse, StrictRefusesTrailingContent) {
  EXPECT_EQ(parse("{} x").error().message(), "invalid character 'x' after top-level value");
  // The same text gives 123 through parseFirst(). Here the number is complete before a is met, so
  // the error speaks of content after the value and not of a bad numeric literal.
  EXPECT_EQ(parse("123abc").error().message(), "invalid character 'a' after top-level value");
  EXPECT_EQ(parse("[1][2]").error().message(), "invalid character '[' after top-level value");
  auto ok = parse(" \r\n[1] \n\t");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(compact(*ok), "[1]");
}

TEST(JsonParse, NestingLimit) {
  // Must equal the depth limit of the parser: exactly this many levels pass, and one more is
  // refused.
  const std::size_t limit = 10000;
  std::string deep = std::string(limit, '[') + std::string(limit, ']');
  auto ok = parse(deep);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Writing the value back also shows that the writer copes with the deepest value the parser lets
  // through.
  EXPECT_EQ(compact(*ok), deep);

  std::string tooDeep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_EQ(parseFirst(tooDeep).error().message(), "invalid character '[' exceeded max depth");
  std::string tooDeepObjects;
  // The loop runs to i <= limit and so opens 10001 objects, none of them closed. The depth error
  // has to come at the last brace, before the end of the text could be reported as unexpected EOF.
  for (std::size_t i = 0; i <= limit; ++i) tooDeepObjects += R"({"a":)";
  EXPECT_EQ(parseFirst(tooDeepObjects).error().message(),
            "invalid character '{' exceeded max depth");
}

TEST(JsonParse, Strings) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "é€😀"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"a\xff\xe2\x82z\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\"raw é\x7f\"", "raw é\x7f"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    ASSERT_TRUE(v->is_string()) << c.text;
    // Compares the decoded bytes directly instead of going through compact(), whose escaping would
    // add a second step to the check.
    EXPECT_EQ(v->get<std::string>(), c.decoded) << c.text;
  }
}

TEST(JsonParse, Numbers) {
  // The literals sit at the edges of the integer types. Those that fit stay integers, and the ones
  // just past the largest uint64 and the smallest int64 become doubles. The checks below address
  // them by position, so a new literal belongs at the end.
  auto v = parse(
      "[0, -0, 10, -3, 18446744073709551615, 18446744073709551616,"
      " -9223372036854775808, -9223372036854775809, 1.5, 1e2, 1E-2, 1e-400, -1e-400]");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Value& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  // nlohmann's is_number_integer() is true for signed and unsigned integers alike, so this only
  // rules out a double. The sign of -0 is lost, as an integer has no negative zero.
  EXPECT_TRUE(a[1].is_number_integer());
  EXPECT_EQ(a[1].get<std::int64_t>(), 0);
  EXPECT_EQ(a[2].get<std::uint64_t>(), 10u);
  EXPECT_EQ(a[3].get<std::int64_t>(), -3);
  EXPECT_EQ(a[4].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(a[5].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(a[6].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_EQ(a[8].get<double>(), 1.5);
  // An exponent makes the literal a double even when the value is whole. The binder relies on this
  // to refuse 1e2 for an integer field.
  EXPECT_TRUE(a[9].is_number_float());
  EXPECT_EQ(a[9].get<double>(), 100.0);
  EXPECT_EQ(a[10].get<double>(), 0.01);
  EXPECT_EQ(a[11].get<double>(), 0.0);
  // -0.0 == 0.0 holds, so an equality check could not show that the sign survived the underflow;
  // signbit() can.
  EXPECT_TRUE(std::signbit(a[12].get<double>()));

  // Overflow is judged by the value and not by the exponent alone: 123456789e303 is about 1.2e311,
  // past the largest double of about 1.8e308, although 1e303 would fit. The error quotes the
  // literal as it was written.
  for (const char* big : {"1e400", "-1e400", "123456789e303", "0.0000001e320"}) {
    auto r = parse(big);
    ASSERT_FALSE(r.has_value()) << big;
    EXPECT_EQ(r.error().message(),
              "json: cannot unmarshal number "s + big + " into Go value of type float64");
  }
  // 1e-320 alone can still be held as a denormal; the leading zeros push the value below the
  // smallest double. Underflow gives zero and is no error, unlike overflow.
  auto tiny = parse("0.00000000000000000001e-320");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->get<double>(), 0.0);
}

TEST(JsonParse, RepeatedKeysKeepTheLastValueWhereItLastAppeared) {
  // The first a is dropped and the last one stands after b. Plain assignment by key would have
  // kept a in its first place, with b behind it.
  auto v = parse(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":2}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v), R"({"b":2,"a":3,"c":{"x":2}})");
}

TEST(JsonParse, RoundTripKeepsOrder) {
  // The keys are deliberately not in alphabetical order, so any sorting on the way in or out would
  // show.
  const std::string text = R"({"z":[1,2.5,"s",null,true,{}],"a":{"k":[]},"m":-1})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v), text);
}

// ---- Binding ----

TEST(JsonBind, KeysMatchWithoutRegardToCase) {
  EXPECT_TRUE(keyMatchesField("serverId", "serverId"));
  EXPECT_TRUE(keyMatchesField("SERVERID", "serverId"));
  // The Kelvin sign takes three bytes in UTF-8 and k takes one, so key and field can match
  // although their byte lengths differ.
  EXPECT_TRUE(keyMatchesField("\u212Aey", "key"));            // Kelvin sign
  EXPECT_TRUE(keyMatchesField("\u017FerverId", "serverId"));  // long s
  EXPECT_FALSE(keyMatchesField("server_id", "serverId"));
  // A match must use up both texts: neither a longer key nor one that is only the start of the
  // field name counts.
  EXPECT_FALSE(keyMatchesField("serverIds", "serverId"));
  EXPECT_FALSE(keyMatchesField("serverI", "serverId"));
  // A byte that is not valid UTF-8 must not be taken for a substitute character such as the
  // question mark.
  EXPECT_FALSE(keyMatchesField("s\xff", "s?"));

  struct Case {
    const char* body;
    const char* expected;
  };
  // The row with a, b and c needs the parser's rule for repeated keys: serverId moves to its last
  // place, giving SERVERID:b, serverId:c, and the last match is c. Had the parser kept serverId in
  // its first place, the answer would be b.
  const Case cases[] = {
      {R"({"SERVERID":"upper"})", "upper"},
      {R"({"serverid":"lower","other":1})", "lower"},
      // When several keys match the field, the last one in the body wins, exact or not.
      {R"({"serverId":"exact","SERVERID":"folded"})", "folded"},
      {R"({"SERVERID":"folded","serverId":"exact"})", "exact"},
      {R"({"serverId":"a","SERVERID":"b","serverId":"c"})", "c"},
      {R"({"server_id":"no match"})", "unchanged"},
  };
  for (const auto& c : cases) {
    // Starts with a text that no body holds, so a key that matched nothing can be told from one
    // that bound an empty string.
    std::string serverId = "unchanged";
    auto st = decodeInto(c.body, [&](ObjectReader& r) { r.get("serverId", serverId); });
    ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().message();
    EXPECT_EQ(serverId, c.expected) << c.body;
  }
}

// One field for each kind of target. The fields other than tri start with values that differ from
// their type's empty value, so the tests can tell a field left alone from one that was reset or
// cleared.
struct Target {
  std::string name = "keep";
  bool flag = true;
  int port = 7;
  std::uint16_t small = 9;
  std::int64_t big = 1;
  std::uint64_t ubig = 1;
  double ratio = 0.5;
  std::vector<std::string> tags{"t"};
  std::map<std::string, std::string> env{{"OLD", "1"}};
  Value any = "keep";
  std::optional<int> maybe = 3;
  Nullable<std::string> tri;

  // The Status of each get() may be dropped because the reader remembers the error and
  // decodeInto() returns it. A failing field therefore does not stop the ones after it. flag is
  // asked for before port, and the test of the first bad member depends on that order.
  void bind(ObjectReader& r) {
    r.get("name", name);
    r.get("flag", flag);
    r.get("port", port);
    r.get("small", small);
    r.get("big", big);
    r.get("ubig", ubig);
    r.get("ratio", ratio);
    r.get("tags", tags);
    r.get("env", env);
    r.get("any", any);
    r.get("maybe", maybe);
    r.get("tri", tri);
  }
};

TEST(JsonBind, EveryTargetKind) {
  Target t;
  auto st = decodeInto(
      R"({"Name":"n","flag":false,"port":-5,"small":65535,"big":-9223372036854775808,
          "ubig":18446744073709551615,"ratio":2,"tags":["a","b"],"env":{"NEW":"2"},
          "any":{"x":[1]},"maybe":4,"tri":"v","ignored":[1,2,3]})",
      [&](ObjectReader& r) { t.bind(r); });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(t.name, "n");
  EXPECT_FALSE(t.flag);
  EXPECT_EQ(t.port, -5);
  EXPECT_EQ(t.small, 65535);
  EXPECT_EQ(t.big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(t.ubig, std::numeric_limits<std::uint64_t>::max());
  // The body holds the integer literal 2; a double field takes integers as well as floats.
  EXPECT_EQ(t.ratio, 2.0);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b"}));
  // Decoding into a map keeps the entries it already had.
  EXPECT_EQ(t.env, (std::map<std::string, std::string>{{"NEW", "2"}, {"OLD", "1"}}));
  EXPECT_EQ(compact(t.any), R"({"x":[1]})");
  EXPECT_EQ(t.maybe, 4);
  EXPECT_TRUE(t.tri.present());
  EXPECT_EQ(t.tri.value, "v");
}

TEST(JsonBind, AbsentNullAndPresent) {
  // Absent: everything untouched.
  Target absent;
  ASSERT_TRUE(decodeInto("{}", [&](ObjectReader& r) { absent.bind(r); }).has_value());
  // Fails if an absent key were treated like null or like an empty value, because the starting
  // values would then be gone.
  EXPECT_EQ(absent.name, "keep");
  EXPECT_EQ(absent.maybe, 3);
  EXPECT_TRUE(absent.tri.absent());
  EXPECT_EQ(absent.tags, std::vector<std::string>{"t"});

  // Null: plain fields unchanged, lists and maps cleared, optionals reset, Value null.
  Target nulls;
  const char* body = R"({"name":null,"flag":null,"port":null,"ratio":null,"tags":null,
                         "env":null,"any":null,"maybe":null,"tri":null})";
  ASSERT_TRUE(decodeInto(body, [&](ObjectReader& r) { nulls.bind(r); }).has_value());
  EXPECT_EQ(nulls.name, "keep");
  EXPECT_TRUE(nulls.flag);
  EXPECT_EQ(nulls.port, 7);
  EXPECT_EQ(nulls.ratio, 0.5);
  EXPECT_TRUE(nulls.tags.empty());
  EXPECT_TRUE(nulls.env.empty());
  // For a Value target null is a value like any other and is stored, whereas the plain fields
  // above ignore it.
  EXPECT_TRUE(nulls.any.is_null());
  EXPECT_FALSE(nulls.maybe.has_value());
  EXPECT_TRUE(nulls.tri.isNull());
  // get() sets only the presence on null and does not touch value, which is empty here because it
  // was never assigned.
  EXPECT_EQ(nulls.tri.value, "");

  // Null elements of lists and maps are empty texts.
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  ASSERT_TRUE(decodeInto(R"({"l":["a",null],"m":{"k":null}})", [&](ObjectReader& r) {
                r.get("l", list);
                r.get("m", map);
              }).has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"k", ""}}));

  // The reader keeps a pointer to the object, so obj has to be a variable that outlives it and not
  // a temporary.
  Value obj = {{"a", nullptr}, {"B", 1}};
  ObjectReader r(obj);
  EXPECT_EQ(r.presence("a"), Presence::Null);
  EXPECT_EQ(r.presence("b"), Presence::Present);
  EXPECT_EQ(r.presence("c"), Presence::Absent);
}

TEST(JsonBind, WrongTypes) {
  struct Case {
    const char* body;
    std::string error;
  };
  const std::string pre = "json: cannot unmarshal ";
  // Only number errors of integer fields carry the value: 70000 is past 65535 and is quoted, while
  // a value of another kind is named by kind alone. 1e2 shows up as 100 because the parsed double
  // is printed and not the literal. A bad element in tags or env is reported against the element
  // type string, under the name of the whole field. Without a type name the field starts with a
  // bare dot.
  const Case cases[] = {
      {R"({"port":"80"})", pre + "string into Go struct field .port of type int"},
      {R"({"port":1.5})", pre + "number 1.5 into Go struct field .port of type int"},
      {R"({"port":1e2})", pre + "number 100 into Go struct field .port of type int"},
      {R"({"port":true})", pre + "bool into Go struct field .port of type int"},
      {R"({"port":3000000000})", pre + "number 3000000000 into Go struct field .port of type int"},
      {R"({"small":70000})", pre + "number 70000 into Go struct field .small of type uint16"},
      {R"({"small":-1})", pre + "number -1 into Go struct field .small of type uint16"},
      {R"({"ubig":-1})", pre + "number -1 into Go struct field .ubig of type uint64"},
      {R"({"big":9223372036854775808})",
       pre + "number 9223372036854775808 into Go struct field .big of type int64"},
      {R"({"name":5})", pre + "number into Go struct field .name of type string"},
      {R"({"name":{}})", pre + "object into Go struct field .name of type string"},
      {R"({"flag":"true"})", pre + "string into Go struct field .flag of type bool"},
      {R"({"ratio":"1"})", pre + "string into Go struct field .ratio of type float64"},
      {R"({"tags":"a"})", pre + "string into Go struct field .tags of type []string"},
      {R"({"tags":["a",1]})", pre + "number into Go struct field .tags of type string"},
      {R"({"env":[]})", pre + "array into Go struct field .env of type map[string]string"},
      {R"({"env":{"A":true}})", pre + "bool into Go struct field .env of type string"},
      {R"({"maybe":"x"})", pre + "string into Go struct field .maybe of type int"},
      {R"({"tri":1})", pre + "number into Go struct field .tri of type string"},
  };
  for (const auto& c : cases) {
    // A new Target for each row keeps a value bound by one row from reaching the next.
    Target t;
    auto st = decodeInto(c.body, [&](ObjectReader& r) { t.bind(r); });
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().message(), c.error) << c.body;
  }
}

TEST(JsonBind, ErrorOfTheFirstBadMemberInTheBodyAndOtherFieldsStillBound) {
  Target t;
  // The binder asks for flag before port; the body has port first.
  auto st = decodeInto(R"({"port":"x","flag":"y","name":"bound"})",
                       [&](ObjectReader& r) { t.bind(r); }, "launchRequest");
  ASSERT_FALSE(st.has_value());
  // flag fails first and is noted at index 1; port fails later at index 0, and the lower index
  // replaces the noted error. The result follows the body and not the order of the get() calls.
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into Go struct field launchRequest.port of type int");
  EXPECT_EQ(t.name, "bound");
  // The failed conversion left the starting value in place.
  EXPECT_EQ(t.port, 7);
}

TEST(JsonBind, WholeValueTypeErrorsNameTheValueKind) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("x")", "string"}, {"5", "number"},  {"-2.5", "number"}, {"true", "bool"},
      {"[1]", "array"},     {"{}", "object"}, {"null", "null"},
  };
  for (const auto& [text, kind] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    // The type name goes into the text unchanged, so any Go type can be named. null counts as a
    // kind here, although decodeInto() takes a null body as nothing to bind.
    EXPECT_EQ(unmarshalTypeError(*v, "[]AuthorizedKey").message(),
              "json: cannot unmarshal "s + kind + " into Go value of type []AuthorizedKey")
        << text;
  }
}

TEST(JsonBind, DecodeIntoBodies) {
  struct Case {
    std::string body;
    std::string error;     // empty: success
    std::string serverId;  // after decoding
  };
  // An empty body is success, but one of blanks only is the error EOF. Trailing content is ignored
  // as in parseFirst(), so the second object with s2 has no effect. With no type name given, the
  // error calls the target struct.
  const Case cases[] = {
      {"", "", "unchanged"},
      {"null", "", "unchanged"},
      {"  ", "EOF", "unchanged"},
      {R"({"serverId":"s1"} {"serverId":"s2"})", "", "s1"},
      {R"({"serverId":"s1"}garbage)", "", "s1"},
      {"[]", "json: cannot unmarshal array into Go value of type struct", "unchanged"},
      {R"("x")", "json: cannot unmarshal string into Go value of type struct", "unchanged"},
      {"5", "json: cannot unmarshal number into Go value of type struct", "unchanged"},
      {R"({"serverId":)", "unexpected EOF", "unchanged"},
      {"{bad}", "invalid character 'b' looking for beginning of object key string", "unchanged"},
  };
  for (const auto& c : cases) {
    std::string serverId = "unchanged";
    bool called = false;
    auto st = decodeInto(c.body, [&](ObjectReader& r) {
      called = true;
      r.get("serverId", serverId);
    });
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.body << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_EQ(st.error().message(), c.error) << c.body;
      // The binder must not run at all when the body cannot be decoded. The success branch leaves
      // called unchecked because the empty and null bodies succeed without reaching the binder.
      EXPECT_FALSE(called) << c.body;
    }
    EXPECT_EQ(serverId, c.serverId) << c.body;
  }
}

TEST(JsonBind, BinderStatusAndNestedRecords) {
  // A binder may return its own error, e.g. a required field.
  auto st = decodeInto(R"({"name":""})", [&](ObjectReader& r) -> Status {
    std::string name;
    r.get("name", name);
    // An empty string binds without a type error, so the reader has nothing to report and
    // decodeInto() returns this Status.
    if (name.empty()) return fail("name is required");
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "name is required");

  // A type error met before the binder's own check wins.
  st = decodeInto(R"({"name":1})", [&](ObjectReader& r) -> Status {
    std::string name;
    r.get("name", name);
    // Fails whatever was read. decodeInto() returns the binder's Status only if the reader noted
    // no error, so the type error of name comes out instead.
    return fail("name is required");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number into Go struct field .name of type string");

  std::string host = "none";
  int port = 0;
  // Returns nothing and drops the Status of record(): an error in the inner reader is noted in the
  // outer one, at the position of the upstream key, and reaches decodeInto() that way.
  auto bindNested = [&](ObjectReader& r) {
    r.record("Upstream", [&](ObjectReader& u) {
      u.get("host", host);
      u.get("port", port);
    });
  };
  ASSERT_TRUE(decodeInto(R"({"upstream":{"HOST":"h","port":8}})", bindNested).has_value());
  EXPECT_EQ(host, "h");
  EXPECT_EQ(port, 8);
  ASSERT_TRUE(decodeInto(R"({"upstream":null})", bindNested).has_value());
  // host still holds the value of the previous decode, which shows that a null record never runs
  // the inner binder.
  EXPECT_EQ(host, "h");

  // The type name is handed on to the inner reader and the record's name becomes a prefix. The
  // path uses the name the binder asked for, Upstream, and not the spelling in the body.
  st = decodeInto(R"({"upstream":{"port":"x"}})", bindNested, "peerRequest");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().message(),
      "json: cannot unmarshal string into Go struct field peerRequest.Upstream.port of type int");
  st = decodeInto(R"({"upstream":[1]})", bindNested);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal array into Go struct field .Upstream of type struct");
}

}  // namespace
}  // namespace kessimbar::common::json
