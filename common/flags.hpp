// Command-line flags with the rules and texts of Go's flag package (a FlagSet with
// ContinueOnError), returning the outcome instead of exiting so that command handlers can be
// tested in-process.
//
// Syntax: a flag is "-name" or "--name"; a text or integer flag takes "-name value",
// "-name=value" or "--name=value"; a bool flag takes "-name" (true) or "-name=value" and never
// the next argument. Parsing stops at the first argument that is not a flag, at "-" alone (which
// stays an argument) and after "--" (which is consumed); args() holds what is left.
//
// Failures print their line, then the usage, to the set's output stream:
//   flag provided but not defined: -x
//   flag needs an argument: -x
//   invalid value "abc" for flag -n: parse error
//   invalid boolean value "maybe" for -v: parse error
//   bad flag syntax: ---x
// "-h", "-help" (and "--" forms) print only the usage and give Outcome::Help, unless the set
// defines such a flag. Callers exit 2 for Help and Error.
//
// The default usage is "Usage of <name>:" followed by printDefaults(), which lists the flags in
// byte order exactly as Go's PrintDefaults does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::common {

class FlagSet {
 public:
  // One defined flag.
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // the default as text ("", "false", "0", or the given value)
    std::variant<std::string*, bool*, std::int64_t*> target;

    // The current value as text.
    std::string value() const;
    bool isBool() const { return std::holds_alternative<bool*>(target); }
  };

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string message;  // the error line for Outcome::Error ("flag needs an argument: -x")
    bool ok() const { return outcome == Outcome::Ok; }
  };

  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Flag definitions. The returned pointers stay valid for the life of the set. Defining a
  // name twice, or a name that is empty, begins with "-" or holds "=", is a programming error
  // (std::logic_error).
  std::string* stringFlag(std::string name, std::string defValue, std::string usage);
  bool* boolFlag(std::string name, bool defValue, std::string usage);
  // Go's int: decimal, "0x"/"0o"/"0b"/leading-"0" prefixes and "_" separators, 64 bits.
  std::int64_t* intFlag(std::string name, std::int64_t defValue, std::string usage);
  // The same, storing into the caller's variable (which receives the default now).
  void stringVar(std::string* target, std::string name, std::string defValue, std::string usage);
  void boolVar(bool* target, std::string name, bool defValue, std::string usage);
  void intVar(std::int64_t* target, std::string name, std::int64_t defValue, std::string usage);

  // Parses `arguments` (without the program or command word). May be called again; flags set
  // by earlier calls stay set.
  ParseResult parse(const std::vector<std::string>& arguments);

  bool parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return args_; }
  std::size_t nArg() const { return args_.size(); }
  // The i-th remaining argument, "" when there is none.
  std::string arg(std::size_t i) const;

  // Whether the flag was given on the command line (or through set()).
  bool isSet(std::string_view name) const;
  std::size_t nFlag() const { return actual_.size(); }
  const Flag* lookup(std::string_view name) const;
  // Sets a flag by name as if it was given; errors "no such flag -x" or the parse error.
  Status set(std::string_view name, std::string_view value);
  // The flags that were set / all flags, in byte order of their names.
  void visit(const std::function<void(const Flag&)>& fn) const;
  void visitAll(const std::function<void(const Flag&)>& fn) const;

  // Replaces the usage printer that failures and help requests call.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Prints the usage: the custom printer, or "Usage of <name>:" ("Usage:" for an empty name)
  // and printDefaults().
  void usage();
  // One entry per flag, in byte order of names, laid out as Go's PrintDefaults.
  void printDefaults() const;

  std::ostream& output() const { return out_; }
  const std::string& name() const { return name_; }

 private:
  enum class Step { Flag, Done, Failed };
  Flag& define(std::string name, std::string usage, std::string defValue,
               std::variant<std::string*, bool*, std::int64_t*> target);
  Step parseOne(ParseResult& result);
  Step failf(ParseResult& result, std::string message);

  std::string name_;
  std::ostream& out_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::unique_ptr<std::string>> ownedStrings_;
  std::vector<std::unique_ptr<bool>> ownedBools_;
  std::vector<std::unique_ptr<std::int64_t>> ownedInts_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// Go's strconv.ParseInt(s, 0, 64): the value, or the error text "parse error" /
// "value out of range" (with the clamped value, as Go returns it).
struct ParsedInt {
  std::int64_t value = 0;
  const char* error = nullptr;  // nullptr when the text parsed
};
ParsedInt parseGoInt(std::string_view s);

}  // namespace kessimbar::common
