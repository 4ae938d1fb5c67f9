// The strict JSON reader of the companion link's records (manifest, announce line, companion
// events, the two desktop stores), pure over text so that it can be fuzzed.
//
// parse_strict reads exactly one JSON value with only JSON white space (space, tab, CR, LF)
// around it. Objects keep every member in order, repeated keys included, so that the record
// readers can refuse duplicates; numbers keep their literal text, so that integer fields can
// refuse fractions and exponents. Nesting deeper than 128 levels is refused, and so is a string
// whose raw bytes are not UTF-8 ("invalid unicode code point"). Every error text
// ends with " at line L column C": the line (from 1) and column (bytes from the line's start)
// at which reading stopped.
//
// The record reader (read_record) accepts a record as an object (listed keys matched exactly,
// others skipped with their values, a listed key twice is "duplicate field `k`", a missing
// required key "missing field `k`", checked in field order) or as an array of the field values
// in declaration order ("invalid length N, expected struct X with K elements" when a field that
// the array form requires is left off; more elements than fields is an error too). Any other
// value is "invalid type: <what>, expected struct X".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::desktop::link::json {

struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's literal
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  Pos end;  // just after the value
};

common::Result<Node> parse_strict(std::string_view text);

// "<message> at line L column C".
common::Error error_at(std::string_view message, const Pos& pos);

// How a value reads in a type error: `string "x"`, `integer `5``, `floating point `1.5``,
// `boolean `true``, `null`, `sequence`, `map`.
std::string unexpected(const Node& n);
common::Error invalid_type(const Node& n, std::string_view expected);

// Field readers: a wrong type is an error naming the expectation ("a string", "i64", "u16",
// "a boolean", "a sequence").
common::Result<std::string> as_string(const Node& n);
common::Result<std::optional<std::string>> as_optional_string(const Node& n);  // null: none
common::Result<std::int64_t> as_i64(const Node& n);
common::Result<std::optional<std::int64_t>> as_optional_i64(const Node& n);
common::Result<std::uint16_t> as_u16(const Node& n);
common::Result<bool> as_bool(const Node& n);
common::Result<std::vector<std::string>> as_string_list(const Node& n);

struct Field {
  std::string_view key;
  bool requiredInObject;
  bool requiredInArray;
  std::function<common::Status(const Node&)> read;
};

// Reads a record into the fields' readers (see the file comment).
common::Status read_record(const Node& n, std::string_view structName,
                           std::span<const Field> fields);

}  // namespace kessimbar::desktop::link::json
