// The one JSON writer of the project, and the decoding helpers for request bodies and files.
//
// Values are nlohmann::ordered_json (`Value`), which keeps object keys in insertion order.
// Output never goes through nlohmann's dump(): compact(), compactLine() and indented() write
// the bytes the Go-compatible way every reader of our files and answers expects:
//   - strings: `"` and `\` escaped; \n \r \t as two-character escapes; every other control
//     character below 0x20 as \u00XX (lower-case hex, so backspace is \u0008); `<` `>` `&` as
//     \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; each byte that does not start
//     a valid UTF-8 sequence as the escape \ufffd (one per byte, the way a UTF-8 decoder that
//     advances one byte on error sees it); DEL and all other characters as they are. Object
//     keys are escaped the same way.
//   - numbers: integers in decimal; floating-point numbers in the shortest form that reads
//     back to the same double, in plain decimal notation unless the magnitude is below 1e-6
//     or at least 1e21, where exponent form is used ("1e-7", "1.5e+21"); whole values print
//     without a fraction ("2"), negative zero as "-0". NaN and infinities cannot be written:
//     they throw std::invalid_argument (a programming error, like any other unwritable value).
//   - objects are written in the order their keys are stored. A "record" (fixed fields) is
//     built in field order and written as is. A "table" (a map keyed by data) must come out
//     in ascending byte order of its keys: build it from a std::map (already in that order)
//     or call sortKeys() on it before writing.
//   - a default-constructed Value is null; an absent list is written as null and an empty one
//     as [] (see orNull/listOrNull).
//
// Input: parseFirst() reads the first JSON value of a request body and ignores whatever
// follows it; parse() reads a whole document and refuses trailing content. Both accept invalid
// UTF-8 and lone surrogate escapes inside strings (each becomes U+FFFD) and report malformed
// text with the usual texts ("invalid character 'x' looking for beginning of value",
// "unexpected EOF"). Integer literals become integers (unsigned when not negative), others
// doubles. Objects with a repeated key keep the last value, placed where that key last
// appeared. Nesting deeper than 10000 levels is refused.
//
// Request bodies bind to plain C++ fields through ObjectReader and decodeInto():
//   std::string serverId;
//   std::optional<int> port;
//   Status st = json::decodeInto(body, [&](json::ObjectReader& r) {
//     r.get("serverId", serverId);
//     r.get("port", port);
//   });
// An empty body leaves every field untouched and is no error, as is a body holding JSON null.
// Keys match fields without regard to ASCII case (the Kelvin sign and the long s also fold to
// k and s); when several keys of the body match one field, the last one in the body wins.
// Keys that name no field are ignored. A JSON null leaves a plain field unchanged, clears a
// list or map, and resets a std::optional. A value of the wrong type is an error such as
// "json: cannot unmarshal string into Go struct field .port of type int"; the reader still
// binds the remaining fields and reports the error of the member that comes first in the body.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace kessimbar::common::json {

using Value = nlohmann::ordered_json;

// ---- Writing ----

// Compact JSON: no white space at all.
std::string compact(const Value& v);
// compact() followed by one line feed: an API answer or an output line.
std::string compactLine(const Value& v);
// Two-space indented layout: `"key": value`, one element per line, empty containers as {}
// and []. finalNewline appends one line feed after the closing bracket.
std::string indented(const Value& v, bool finalNewline);

// Appends the quoted, escaped form of a string (the same escaping every writer uses).
void appendQuoted(std::string& out, std::string_view s);
// Appends the text of a double (finite only; throws std::invalid_argument otherwise).
void appendFloat(std::string& out, double d);

// Orders object keys in ascending byte order: the top object only, or (deep) every object
// nested inside, arrays included. Non-objects are left as they are (their children too when
// deep).
void sortKeys(Value& v, bool deep = false);
// A copy of v with its keys sorted as sortKeys does.
Value sortedKeys(Value v, bool deep = false);

// null when absent, else the value.
template <class T>
Value orNull(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}
// An always-present list: [] when empty.
template <class T>
Value list(const std::vector<T>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(Value(item));
  return out;
}
// null for an absent list, [] for an empty one.
template <class T>
Value listOrNull(const std::optional<std::vector<T>>& items) {
  return items ? list(*items) : Value();
}

// ---- Reading ----

// The first JSON value of text; anything after it is not looked at. Text holding only white
// space (or nothing) is the error "EOF"; a value cut short is "unexpected EOF".
Result<Value> parseFirst(std::string_view text);
// A whole JSON document, white space allowed around it. A value cut short between tokens (or
// an empty text) is "unexpected end of JSON input", one cut inside a literal, a number or an
// escape names the missing character as a blank ("invalid character ' ' in literal true
// (expecting 'e')"); other content after the value is
// "invalid character 'x' after top-level value".
Result<Value> parse(std::string_view text);

// The string under `key` of an object; "" when the key is missing or its value is not a string.
std::string stringField(const Value& obj, const char* key);

// Whether a key of a body was there, and whether it held null.
enum class Presence { Absent, Null, Present };

// A field that distinguishes an absent key, an explicit null and a value.
template <class T>
struct Nullable {
  Presence presence = Presence::Absent;
  T value{};

  bool absent() const { return presence == Presence::Absent; }
  bool isNull() const { return presence == Presence::Null; }
  bool present() const { return presence == Presence::Present; }
};

// Whether key names field: equal without regard to ASCII case, where the Kelvin sign (U+212A)
// also matches k and the long s (U+017F) also matches s.
bool keyMatchesField(std::string_view key, std::string_view field);

// Binds the members of one JSON object to C++ fields (see the contract at the top).
// Supported targets: std::string, bool, integer types (range-checked; a number with a
// fraction or an exponent is refused), double, std::vector<std::string>,
// std::map<std::string, std::string>, Value (anything), std::optional<T> and Nullable<T> of
// those.
class ObjectReader {
 public:
  // obj must be a JSON object (anything else reads as an object without keys) and outlive the
  // reader. typeName
  // appears in error texts ("Go struct field <typeName>.<field>"); prefix is prepended to
  // field names there (for nested records: "outer.").
  explicit ObjectReader(const Value& obj, std::string typeName = {}, std::string prefix = {});

  const Value& object() const { return *obj_; }

  // The value whose key matches field (the last matching key of the body), or nullptr.
  const Value* find(std::string_view field) const { return locate(field).value; }
  Presence presence(std::string_view field) const;

  // Decodes the member matching field into out. An absent key leaves out untouched.
  template <class T>
  Status get(std::string_view field, T& out) {
    const Member m = locate(field);
    if (m.value == nullptr) return {};
    return note(assign(*m.value, out, field), m.index);
  }

  template <class T>
  Status get(std::string_view field, Nullable<T>& out) {
    const Member m = locate(field);
    if (m.value == nullptr) return {};
    if (m.value->is_null()) {
      out.presence = Presence::Null;
      return {};
    }
    out.presence = Presence::Present;
    return note(assign(*m.value, out.value, field), m.index);
  }

  // A nested record: bind(ObjectReader&) runs on the member's object. Absent or null leaves
  // everything untouched; a non-object is a type error.
  template <class Bind>
  Status record(std::string_view field, Bind&& bind) {
    const Member m = locate(field);
    if (m.value == nullptr || m.value->is_null()) return {};
    if (!m.value->is_object()) return note(typeError(*m.value, field, "struct"), m.index);
    ObjectReader inner(*m.value, typeName_, prefix_ + std::string(field) + ".");
    Status st;
    if constexpr (std::is_void_v<std::invoke_result_t<Bind&, ObjectReader&>>) {
      bind(inner);
    } else {
      st = bind(inner);
    }
    if (!inner.status()) return note(inner.status(), m.index);
    return note(std::move(st), m.index);
  }

  // The type error of the member that comes first in the body among those the binder asked
  // for (whatever order it asked in), or success.
  const Status& status() const { return status_; }

 private:
  struct Member {
    const Value* value = nullptr;
    std::size_t index = 0;  // position of its key in the body
  };
  Member locate(std::string_view field) const;

  Status note(Status st, std::size_t index) {
    if (!st && (status_ || index < errorIndex_)) {
      status_ = st;
      errorIndex_ = index;
    }
    return st;
  }
  Error typeErrorText(std::string_view what, std::string_view field, std::string_view goType) const;
  Status typeError(const Value& v, std::string_view field, std::string_view goType) const;
  Status numberError(const Value& v, std::string_view field, std::string_view goType) const;

  Status assign(const Value& v, std::string& out, std::string_view field) const;
  Status assign(const Value& v, bool& out, std::string_view field) const;
  Status assign(const Value& v, double& out, std::string_view field) const;
  Status assign(const Value& v, Value& out, std::string_view field) const;
  Status assign(const Value& v, std::vector<std::string>& out, std::string_view field) const;
  Status assign(const Value& v, std::map<std::string, std::string>& out,
                std::string_view field) const;

  template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>) Status
      assign(const Value& v, I& out, std::string_view field)
  const {
    if (v.is_null()) return {};
    if (!v.is_number()) return typeError(v, field, integerTypeName<I>());
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (!std::in_range<I>(u)) return numberError(v, field, integerTypeName<I>());
      out = static_cast<I>(u);
      return {};
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (!std::in_range<I>(i)) return numberError(v, field, integerTypeName<I>());
      out = static_cast<I>(i);
      return {};
    }
    return numberError(v, field, integerTypeName<I>());
  }

  template <class T>
  Status assign(const Value& v, std::optional<T>& out, std::string_view field) const {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return assign(v, *out, field);
  }

  template <class I>
  static constexpr std::string_view integerTypeName() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
      case 1:
        return s ? "int8" : "uint8";
      case 2:
        return s ? "int16" : "uint16";
      case 4:
        return s ? "int" : "uint";
      default:
        return s ? "int64" : "uint64";
    }
  }

  const Value* obj_;
  std::string typeName_;
  std::string prefix_;
  Status status_;
  std::size_t errorIndex_ = 0;
};

// The character a one-letter escape of a JSON string stands for (\" \\ \/ \b \f \n \r \t);
// nullopt for any other letter, \u included: every reader of JSON text shares this table.
std::optional<char> shortEscape(char letter);

// The kind of a JSON value as type errors name it: "string", "bool", "array", "object", "null"
// or "number" ("json: cannot unmarshal <kind> into Go value of type T").
std::string_view kindName(const Value& v);

// The error of a whole value `v` that does not fit the Go type `goType`:
// "json: cannot unmarshal <kindName(v)> into Go value of type <goType>".
Error unmarshalTypeError(const Value& v, std::string_view goType);

// The first step of decodeInto: nullopt when the body is empty or holds JSON null (nothing to
// bind), the object otherwise; malformed text or a non-object value is an error.
Result<std::optional<Value>> decodeBody(std::string_view body, std::string_view typeName = {});

// Decodes a request body into fields: an empty body (or JSON null) leaves them untouched and
// is no error; otherwise the first JSON value of the body must be an object, and bind — a
// callable taking ObjectReader& and returning void or Status — binds its members. Returns the
// first error: malformed text, a non-object value, a type error met by the reader, or the
// error bind returned.
template <class Bind>
Status decodeInto(std::string_view body, Bind&& bind, std::string_view typeName = {}) {
  auto obj = decodeBody(body, typeName);
  if (!obj) return fail(obj.error());
  if (!*obj) return {};
  ObjectReader reader(**obj, std::string(typeName));
  if constexpr (std::is_void_v<std::invoke_result_t<Bind&, ObjectReader&>>) {
    bind(reader);
  } else {
    Status st = bind(reader);
    if (reader.status()) return st;
  }
  return reader.status();
}

}  // namespace kessimbar::common::json
