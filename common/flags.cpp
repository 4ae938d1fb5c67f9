/*
 * Parses command-line arguments into typed variables and prints usage text, following the rules of
 * Go's flag and strconv packages. Definitions go into formal_, which owns the Flag records, while
 * actual_ points at the records that were set. parse() copies the arguments into args_ and lets
 * parseOne() take flags off the front until it reports something other than a flag, so what stays
 * in args_ is the remainder. Both parseOne() and set() store through setValue(), which picks the
 * text parser from the target's pointer type. Flags must be defined before parsing, since an
 * unknown name is an error.
 */
#include "common/flags.hpp"

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/gotext.hpp"

namespace kessimbar::common {

namespace {

// Setting this one bit turns 'X' into 'x' and leaves lower-case letters and digits alone. Other
// characters may change, but none lands in 'a' to 'z' ('[' becomes '{'), so the range checks on
// the result stay correct.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's strconv.ParseBool.
std::optional<bool> parseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Go's strconv.underscoreOK: "_" only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' for the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1f" through.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore needs a digit just before it, so "_1" fails at once and "1__2" fails at its
      // second underscore.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", has no digit after it.
  return saw != '_';
}

constexpr const char* kParseError = "parse error";
// parseGoInt() tells the two errors apart by comparing pointers, so range failures must return
// this constant and not another string with the same text.
constexpr const char* kRangeError = "value out of range";

// Go's strconv.ParseUint(s, 0, 64) on the text after the sign; the value saturates at the
// maximum on overflow.
std::pair<std::uint64_t, const char*> parseGoUint(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  // The prefix is cut from s below, but the underscore check needs the text with its prefix.
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "017" is 15 and "08" is a parse error. "0" leaves no
      // digits and yields 0 without an error. "0x" is too short for the hex branch, lands here and
      // fails on the 'x'.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = UINT64_MAX;
  // The smallest n for which n * base no longer fits in 64 bits. For base 16 it is 2^60, because
  // 2^60 * 16 is 2^64.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return {0, kParseError};
    }
    if (d >= base) return {0, kParseError};
    // Returns before the rest of the text is looked at, so twenty nines followed by "x" give a
    // range error, not a parse error.
    if (n >= cutoff) return {kMax, kRangeError};
    n *= base;
    const std::uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap: for 18446744073709551616, n is ...610
    // after the multiplication, and adding 6 wraps to 0.
    if (n1 < n) return {kMax, kRangeError};
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return {0, kParseError};
  return {n, nullptr};
}

}  // namespace

// Strips one sign and leaves the digits to parseGoUint(). A sign alone leaves an empty text, which
// is a parse error there.
ParsedInt parseGoInt(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto [un, err] = parseGoUint(s);
  // A range error carries on: its value is UINT64_MAX, which is beyond the limit for either sign,
  // so the checks below clamp it to INT64_MAX or INT64_MIN.
  if (err != nullptr && err != kRangeError) return {0, err};
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && un >= cutoff) return {INT64_MAX, kRangeError};
  if (neg && un > cutoff) return {INT64_MIN, kRangeError};
  // The magnitude 2^63 is valid only for a negative number and does not fit in int64_t before
  // negation, so it maps to INT64_MIN directly.
  if (neg) return {un == cutoff ? INT64_MIN : -static_cast<std::int64_t>(un), nullptr};
  return {static_cast<std::int64_t>(un), nullptr};
}

// ---- FlagSet --------------------------------------------------------------------------------

std::string FlagSet::Flag::value() const {
  // Reads through the target pointer, so it also shows changes the caller made to the variable
  // directly. Integers come out in decimal: a flag given as "0x10" reads "16".
  return std::visit(
      [](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return *p;
        } else if constexpr (std::is_same_v<T, bool>) {
          return *p ? "true" : "false";
        } else {
          return std::to_string(*p);
        }
      },
      target);
}

// Only a reference to the stream is kept, so the stream must outlive the set.
FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}

FlagSet::Flag& FlagSet::define(std::string name, std::string usage, std::string defValue,
                               std::variant<std::string*, bool*, std::int64_t*> target) {
  // parseOne() could never match such names: it cuts the name at the first "=" and rejects one
  // that starts with "-".
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error(fmt::format("flag {} has an invalid name", goQuote(name)));
  }
  if (formal_.contains(name)) {
    throw std::logic_error(name_.empty() ? fmt::format("flag redefined: {}", name)
                                         : fmt::format("{} flag redefined: {}", name_, name));
  }
  Flag flag{name, std::move(usage), std::move(defValue), target};
  // Map nodes keep their address as other flags are added, which the pointers in actual_ and those
  // from lookup() rely on.
  return formal_.emplace(std::move(name), std::move(flag)).first->second;
}

std::string* FlagSet::stringFlag(std::string name, std::string defValue, std::string usage) {
  // Each value has its own heap allocation, so the returned pointer survives growth of the vector.
  auto* p = ownedStrings_.emplace_back(std::make_unique<std::string>()).get();
  stringVar(p, std::move(name), std::move(defValue), std::move(usage));
  return p;
}

bool* FlagSet::boolFlag(std::string name, bool defValue, std::string usage) {
  auto* p = ownedBools_.emplace_back(std::make_unique<bool>()).get();
  boolVar(p, std::move(name), defValue, std::move(usage));
  return p;
}

std::int64_t* FlagSet::intFlag(std::string name, std::int64_t defValue, std::string usage) {
  auto* p = ownedInts_.emplace_back(std::make_unique<std::int64_t>()).get();
  intVar(p, std::move(name), defValue, std::move(usage));
  return p;
}

void FlagSet::stringVar(std::string* target, std::string name, std::string defValue,
                        std::string usage) {
  // define() runs first, so a rejected name throws before the caller's variable is touched. It
  // gets a copy of the default because the original is moved afterwards.
  define(std::move(name), std::move(usage), defValue, target);
  *target = std::move(defValue);
}

void FlagSet::boolVar(bool* target, std::string name, bool defValue, std::string usage) {
  define(std::move(name), std::move(usage), defValue ? "true" : "false", target);
  *target = defValue;
}

void FlagSet::intVar(std::int64_t* target, std::string name, std::int64_t defValue,
                     std::string usage) {
  define(std::move(name), std::move(usage), std::to_string(defValue), target);
  *target = defValue;
}

std::string FlagSet::arg(std::size_t i) const { return i < args_.size() ? args_[i] : ""; }

bool FlagSet::isSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

const FlagSet::Flag* FlagSet::lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

namespace {

// Stores a value into a flag the way Go's flag.Value.Set does; nullptr or the error text. Like
// Go, a failed bool or int parse still stores what the parse produced.
const char* setValue(const FlagSet::Flag& flag, std::string_view value) {
  return std::visit(
      [&](auto* p) -> const char* {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *p = std::string(value);
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto b = parseGoBool(value);
          *p = b.value_or(false);
          return b ? nullptr : kParseError;
        } else {
          auto parsed = parseGoInt(value);
          *p = parsed.value;
          return parsed.error;
        }
      },
      flag.target);
}

}  // namespace

Status FlagSet::set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  // The qualifier is needed: inside the class, plain failf would find the member function that
  // prints usage.
  if (it == formal_.end()) return common::failf("no such flag -{}", name);
  // On a parse error the flag is not marked as set, although its variable may already hold the
  // fallback or clamped value.
  if (const char* err = setValue(it->second, value)) return fail(std::string(err));
  actual_[it->first] = &it->second;
  return {};
}

void FlagSet::visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::visitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::usage() {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    out_ << "Usage:\n";
  } else {
    out_ << "Usage of " << name_ << ":\n";
  }
  printDefaults();
}

void FlagSet::printDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;

    // A back-quoted word in the usage names the value (and loses its quotes); otherwise the
    // type does. Bool flags have no value name.
    std::string valueName;
    std::string usage = flag.usage;
    bool quoted = false;
    // With "write to `file` now" the value name becomes "file" and the usage "write to file now".
    // A lone back-quote is left in the text.
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        valueName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      valueName = std::visit(
          [](auto* p) -> std::string {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::string>) return "string";
            if constexpr (std::is_same_v<T, bool>) return "";
            return "int";
          },
          flag.target);
    }
    // This also decides the layout below: "  -v" for a bool is 4 bytes and keeps its usage on the
    // line, while "  -n int" is 8 and moves it to the next.
    if (!valueName.empty()) line += " " + valueName;

    // A short entry ("  -x") keeps its usage on the same line; four spaces before the tab
    // align for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }

    // The default only when it differs from the type's zero value.
    if (std::holds_alternative<std::string*>(flag.target)) {
      if (!flag.defValue.empty()) line += " (default " + goQuote(flag.defValue) + ")";
    } else {
      const char* zero = flag.isBool() ? "false" : "0";
      if (flag.defValue != zero) line += " (default " + flag.defValue + ")";
    }
    out_ << line << '\n';
  }
}

// Returns Step::Failed so that parseOne() can report and stop in one return statement.
FlagSet::Step FlagSet::failf(ParseResult& result, std::string message) {
  out_ << message << '\n';
  usage();
  result.outcome = Outcome::Error;
  result.message = std::move(message);
  return Step::Failed;
}

FlagSet::Step FlagSet::parseOne(ParseResult& result) {
  if (args_.empty()) return Step::Done;
  // A copy, because erasing the front of args_ would invalidate a reference.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return Step::Done;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return Step::Done;
    }
  }
  std::string name = s.substr(minuses);
  // "---x" and "-=3" end here. The argument has not been erased yet, so it stays first in args(),
  // unlike with the later failures.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return failf(result, "bad flag syntax: " + s);
  }

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first "=" only: "-n=a=b" gives name "n" and value "a=b". hasValue keeps "-n="
  // (an empty value) distinct from "-n".
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      usage();
      result.outcome = Outcome::Help;
      return Step::Failed;
    }
    return failf(result, "flag provided but not defined: -" + name);
  }
  Flag& flag = it->second;

  if (flag.isBool()) {
    // A bool flag never takes the next argument: "-v false" is -v followed by "false".
    if (hasValue) {
      if (setValue(flag, value) != nullptr) {
        return failf(result, fmt::format("invalid boolean value {} for -{}: {}", goQuote(value),
                                         name, kParseError));
      }
    } else {
      setValue(flag, "true");
    }
  } else {
    // The next argument is taken even if it looks like a flag, so "-n -5" stores -5.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return failf(result, "flag needs an argument: -" + name);
    if (const char* err = setValue(flag, value)) {
      return failf(result,
                   fmt::format("invalid value {} for flag -{}: {}", goQuote(value), name, err));
    }
  }
  // Reached only after the value was stored without error. Repeating a flag keeps a single entry,
  // so nFlag() counts distinct names.
  actual_[it->first] = &flag;
  return Step::Flag;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  args_ = arguments;
  ParseResult result;
  // The loop ends because each Step::Flag has consumed at least one argument. Step::Done leaves
  // the outcome at Ok, and failures and help requests have already filled in result.
  for (;;) {
    Step step = parseOne(result);
    if (step != Step::Flag) break;
  }
  return result;
}

}  // namespace kessimbar::common
