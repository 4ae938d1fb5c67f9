#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/gotext.hpp"

namespace kessimbar::common::json {
namespace {

// ---- UTF-8 ----

struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};

// Decodes the UTF-8 sequence at s[i]. An invalid or cut-short sequence, an encoded surrogate
// or an overlong form is reported as invalid with size 1, so the caller moves on by one byte.
Rune decodeRune(std::string_view s, std::size_t i) {
  const DecodedRune d = common::decodeRune(s, i);
  return {d.rune, d.size, !(d.rune == kRuneError && d.size == 1)};
}

void appendUtf8(std::string& out, char32_t r) { common::appendRune(out, r); }

constexpr char kHex[] = "0123456789abcdef";

// ---- Writing ----

void appendInteger(std::string& out, auto n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void writeValue(std::string& out, const Value& v, int indent);

void newlineIndent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// indent < 0: compact; otherwise the nesting level of v in the two-space layout.
void writeValue(std::string& out, const Value& v, int indent) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      appendInteger(out, v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      appendInteger(out, v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      appendFloat(out, v.get<double>());
      return;
    case Value::value_t::string:
      appendQuoted(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newlineIndent(out, indent + 1);
        writeValue(out, item, indent >= 0 ? indent + 1 : -1);
      }
      if (indent >= 0) newlineIndent(out, indent);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newlineIndent(out, indent + 1);
        appendQuoted(out, key);
        out += indent >= 0 ? ": " : ":";
        writeValue(out, item, indent >= 0 ? indent + 1 : -1);
      }
      if (indent >= 0) newlineIndent(out, indent);
      out += '}';
      return;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  throw std::invalid_argument("json: unsupported type: " + std::string(v.type_name()));
}

// ---- Reading ----

constexpr std::size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The byte c shown in an error text: the character with that code point, quoted the way Go's
// strconv.Quote does, between single quotes.
std::string quoteChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\\':
      s += "\\\\";
      break;
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += fmt::format("\\x{:02x}", c);
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        s += fmt::format("\\u{:04x}", c);
      } else {
        appendUtf8(s, c);
      }
  }
  s += '\'';
  return s;
}

// Parses one JSON value. First mode: the value ends the work, whatever follows. Strict mode:
// only white space may follow.
class Parser {
 public:
  Parser(std::string_view text, bool strict) : text_(text), strict_(strict) {}

  Result<Value> run();

 private:
  struct Frame {
    explicit Frame(bool object) : isObject(object) {
      if (!object) array = Value::array();
    }
    bool isObject;
    Value array;
    // Object members in the order their keys last appeared; a repeated key marks its earlier
    // member dead.
    std::vector<std::pair<std::string, Value>> members;
    std::vector<bool> dead;
    std::unordered_map<std::string, std::size_t> index;
    std::string key;

    void add(Value v) {
      if (!isObject) {
        array.push_back(std::move(v));
        return;
      }
      auto [it, inserted] = index.try_emplace(key, members.size());
      if (!inserted) {
        dead[it->second] = true;
        it->second = members.size();
      }
      members.emplace_back(std::move(key), std::move(v));
      dead.push_back(false);
      key.clear();
    }

    Value take() {
      if (!isObject) return std::move(array);
      Value obj = Value::object();
      auto& o = obj.get_ref<Value::object_t&>();
      o.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        // Keys are unique here, so the underlying vector is filled directly.
        if (!dead[i]) o.emplace_back(std::move(members[i].first), std::move(members[i].second));
      }
      return obj;
    }
  };

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  // The text ran out inside a value. A whole-document read reports what a blank in place of
  // the missing byte would have met: nothing within or between tokens, a bad character in
  // the middle of a literal, a number or an escape (context names which).
  std::unexpected<Error> eof(std::string_view context = {}) const {
    if (!strict_) return fail("unexpected EOF");
    if (!context.empty()) return syntax(' ', context);
    return fail("unexpected end of JSON input");
  }
  static std::unexpected<Error> syntax(char c, std::string_view context) {
    return failf("invalid character {} {}", quoteChar(c), context);
  }

  Status readKey(Frame& f);
  Status readString(std::string& out);
  Status readNumber(Value& out);
  Status readLiteral(std::string_view word, Value literal, Value& out);
  Result<char32_t> readHex4();

  std::string_view text_;
  bool strict_;
  std::size_t pos_ = 0;
};

Result<Value> Parser::run() {
  skipSpace();
  if (atEnd()) return fail(strict_ ? "unexpected end of JSON input" : "EOF");

  std::vector<Frame> stack;
  for (;;) {
    // A value starts here.
    skipSpace();
    if (atEnd()) return eof();
    const char c = peek();
    Value v;
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxDepth) return syntax(c, "exceeded max depth");
      ++pos_;
      const bool object = c == '{';
      stack.emplace_back(object);
      skipSpace();
      if (atEnd()) return eof();
      const char close = object ? '}' : ']';
      if (peek() != close) {
        if (object) {
          if (auto st = readKey(stack.back()); !st) return fail(st.error());
        }
        continue;
      }
      ++pos_;
      v = stack.back().take();
      stack.pop_back();
    } else if (c == '"') {
      std::string s;
      if (auto st = readString(s); !st) return fail(st.error());
      v = std::move(s);
    } else if (c == '-' || isDigit(c)) {
      if (auto st = readNumber(v); !st) return fail(st.error());
    } else if (c == 't') {
      if (auto st = readLiteral("true", Value(true), v); !st) return fail(st.error());
    } else if (c == 'f') {
      if (auto st = readLiteral("false", Value(false), v); !st) return fail(st.error());
    } else if (c == 'n') {
      if (auto st = readLiteral("null", Value(), v); !st) return fail(st.error());
    } else {
      return syntax(c, "looking for beginning of value");
    }

    // A value is complete: put it into its container, closing containers as they end.
    for (;;) {
      if (stack.empty()) {
        if (strict_) {
          skipSpace();
          if (!atEnd()) return syntax(peek(), "after top-level value");
        }
        return v;
      }
      Frame& f = stack.back();
      f.add(std::move(v));
      skipSpace();
      if (atEnd()) return eof();
      const char d = peek();
      if (d == ',') {
        ++pos_;
        if (f.isObject) {
          skipSpace();
          if (atEnd()) return eof();
          if (auto st = readKey(f); !st) return fail(st.error());
        }
        break;
      }
      if (d == (f.isObject ? '}' : ']')) {
        ++pos_;
        v = f.take();
        stack.pop_back();
        continue;
      }
      return syntax(d, f.isObject ? "after object key:value pair" : "after array element");
    }
  }
}

Status Parser::readKey(Frame& f) {
  if (peek() != '"') return syntax(peek(), "looking for beginning of object key string");
  if (auto st = readString(f.key); !st) return st;
  skipSpace();
  if (atEnd()) return eof();
  if (peek() != ':') return syntax(peek(), "after object key");
  ++pos_;
  return {};
}

Result<char32_t> Parser::readHex4() {
  char32_t r = 0;
  for (int k = 0; k < 4; ++k) {
    if (atEnd()) return eof("in \\u hexadecimal character escape");
    const int h = hexDigitValue(peek());
    if (h < 0) return syntax(peek(), "in \\u hexadecimal character escape");
    r = (r << 4) | static_cast<char32_t>(h);
    ++pos_;
  }
  return r;
}

// The string starting at the opening quote. Invalid UTF-8 bytes and unpaired surrogate
// escapes become U+FFFD.
Status Parser::readString(std::string& out) {
  out.clear();
  ++pos_;  // opening quote
  for (;;) {
    if (atEnd()) return eof();
    const char c = peek();
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (u < 0x20) return syntax(c, "in string literal");
    if (u >= 0x80) {
      const Rune r = decodeRune(text_, pos_);
      if (r.valid) {
        out.append(text_.substr(pos_, r.size));
      } else {
        appendUtf8(out, 0xFFFD);
      }
      pos_ += r.size;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++pos_;
      continue;
    }
    ++pos_;
    if (atEnd()) return eof("in string escape code");
    const char e = peek();
    ++pos_;
    if (auto plain = shortEscape(e)) {
      out += *plain;
      continue;
    }
    if (e != 'u') return syntax(e, "in string escape code");
    auto r = readHex4();
    if (!r) return fail(r.error());
    char32_t rune = *r;
    if (rune >= 0xD800 && rune <= 0xDFFF) {
      // A high surrogate followed by a low one makes one character; anything else is
      // U+FFFD, and a following escape is read on its own.
      bool paired = false;
      if (rune <= 0xDBFF && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
          text_[pos_ + 1] == 'u') {
        char32_t low = 0;
        bool hex = true;
        for (std::size_t k = 2; k < 6; ++k) {
          const int h = hexDigitValue(text_[pos_ + k]);
          if (h < 0) {
            hex = false;
            break;
          }
          low = (low << 4) | static_cast<char32_t>(h);
        }
        if (hex && low >= 0xDC00 && low <= 0xDFFF) {
          rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
          paired = true;
        }
      }
      if (!paired) rune = 0xFFFD;
    }
    appendUtf8(out, rune);
  }
}

// Whether a decimal literal (digits, optional fraction and exponent) that the double parser
// reported out of range is too large rather than too small: the decimal exponent of its
// leading significant digit, exponent part included, is then positive.
bool literalOverflows(std::string_view lit) {
  std::size_t i = lit.front() == '-' ? 1 : 0;
  const std::size_t mantissaEnd = std::min(lit.find_first_of("eE"), lit.size());
  const std::string_view mantissa = lit.substr(i, mantissaEnd - i);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  long long lead = 0;
  bool found = false;
  for (std::size_t k = 0; k < mantissa.size() && !found; ++k) {
    if (mantissa[k] == '.' || mantissa[k] == '0') continue;
    found = true;
    lead = k < point ? static_cast<long long>(point - 1 - k) : -static_cast<long long>(k - point);
  }
  if (!found) return false;
  long long exp = 0;
  bool negative = false;
  i = mantissaEnd + 1;
  if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative = lit[i++] == '-';
  for (; i < lit.size(); ++i) exp = std::min(exp * 10 + (lit[i] - '0'), 1'000'000'000LL);
  return lead + (negative ? -exp : exp) > 0;
}

Status Parser::readNumber(Value& out) {
  const std::size_t start = pos_;
  bool integer = true;
  if (peek() == '-') {
    ++pos_;
    if (atEnd()) return eof("in numeric literal");
    if (!isDigit(peek())) return syntax(peek(), "in numeric literal");
  }
  if (peek() == '0') {
    ++pos_;
  } else {
    while (!atEnd() && isDigit(peek())) ++pos_;
  }
  if (!atEnd() && peek() == '.') {
    integer = false;
    ++pos_;
    if (atEnd()) return eof("after decimal point in numeric literal");
    if (!isDigit(peek())) return syntax(peek(), "after decimal point in numeric literal");
    while (!atEnd() && isDigit(peek())) ++pos_;
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    integer = false;
    ++pos_;
    if (atEnd()) return eof("in exponent of numeric literal");
    if (peek() == '+' || peek() == '-') {
      ++pos_;
      if (atEnd()) return eof("in exponent of numeric literal");
    }
    if (!isDigit(peek())) return syntax(peek(), "in exponent of numeric literal");
    while (!atEnd() && isDigit(peek())) ++pos_;
  }
  // In first mode a number at the very end of the text is complete; any other byte after it
  // ends it too and is looked at by whoever reads on.
  const std::string_view lit = text_.substr(start, pos_ - start);
  const char* b = lit.data();
  const char* e = lit.data() + lit.size();
  if (integer) {
    if (lit.front() == '-') {
      std::int64_t n = 0;
      if (auto r = std::from_chars(b, e, n); r.ec == std::errc() && r.ptr == e) {
        out = n;
        return {};
      }
    } else {
      std::uint64_t n = 0;
      if (auto r = std::from_chars(b, e, n); r.ec == std::errc() && r.ptr == e) {
        out = n;
        return {};
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (literalOverflows(lit)) {
      return failf("json: cannot unmarshal number {} into Go value of type float64", lit);
    }
    d = lit.front() == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != e) {
    return failf("json: invalid number literal {}", lit);
  }
  out = d;
  return {};
}

Status Parser::readLiteral(std::string_view word, Value literal, Value& out) {
  ++pos_;  // first letter, already checked
  for (std::size_t k = 1; k < word.size(); ++k) {
    const std::string context = fmt::format("in literal {} (expecting '{}')", word, word[k]);
    if (atEnd()) return eof(context);
    if (peek() != word[k]) return syntax(peek(), context);
    ++pos_;
  }
  out = std::move(literal);
  return {};
}

}  // namespace

std::optional<char> shortEscape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

std::string_view kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error unmarshalTypeError(const Value& v, std::string_view goType) {
  return Error(
      fmt::format("json: cannot unmarshal {} into Go value of type {}", kindName(v), goType));
}

// ---- Writing ----

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush();
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush();
  out += '"';
}

void appendFloat(std::string& out, double d) {
  if (std::isnan(d)) throw std::invalid_argument("json: unsupported value: NaN");
  if (std::isinf(d)) {
    throw std::invalid_argument(d > 0 ? "json: unsupported value: +Inf"
                                      : "json: unsupported value: -Inf");
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back to d, as d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double abs = std::fabs(d);
  if (abs < 1e-6 || abs >= 1e21) {
    // Exponent form, with a negative exponent's leading zero dropped ("1e-07" -> "1e-7").
    std::string e(sci);
    const std::size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') {
      e[n - 2] = e[n - 1];
      e.pop_back();
    }
    out += e;
    return;
  }
  const std::size_t ePos = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (isDigit(c)) digits += c;
  }
  if (d < 0) out += '-';
  const auto nd = static_cast<int>(digits.size());
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (nd <= exp10 + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 + 1 - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp10 + 1));
  }
}

std::string compact(const Value& v) {
  std::string out;
  writeValue(out, v, -1);
  return out;
}

std::string compactLine(const Value& v) {
  std::string out = compact(v);
  out += '\n';
  return out;
}

std::string indented(const Value& v, bool finalNewline) {
  std::string out;
  writeValue(out, v, 0);
  if (finalNewline) out += '\n';
  return out;
}

void sortKeys(Value& v, bool deep) {
  if (v.is_array()) {
    if (deep) {
      for (auto& item : v) sortKeys(item, true);
    }
    return;
  }
  if (!v.is_object()) return;
  std::vector<std::pair<std::string, Value>> items;
  items.reserve(v.size());
  for (auto& [key, item] : v.get_ref<Value::object_t&>()) {
    items.emplace_back(key, std::move(item));
  }
  // std::string's ordering compares bytes as unsigned values: "B" < "a" < "é".
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Value sorted = Value::object();
  auto& o = sorted.get_ref<Value::object_t&>();
  o.reserve(items.size());
  for (auto& [key, item] : items) {
    if (deep) sortKeys(item, true);
    o.emplace_back(std::move(key), std::move(item));
  }
  v = std::move(sorted);
}

Value sortedKeys(Value v, bool deep) {
  sortKeys(v, deep);
  return v;
}

// ---- Reading ----

Result<Value> parseFirst(std::string_view text) { return Parser(text, false).run(); }

Result<Value> parse(std::string_view text) { return Parser(text, true).run(); }

std::string stringField(const Value& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool keyMatchesField(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < field.size()) {
    const Rune r = decodeRune(key, i);
    char folded;
    if (r.valid && r.value < 0x80) {
      folded = asciiLower(static_cast<char>(r.value));
    } else if (r.valid && r.value == 0x212A) {  // Kelvin sign
      folded = 'k';
    } else if (r.valid && r.value == 0x017F) {  // long s
      folded = 's';
    } else {
      return false;
    }
    if (folded != asciiLower(field[j])) return false;
    i += r.size;
    ++j;
  }
  return i == key.size() && j == field.size();
}

ObjectReader::ObjectReader(const Value& obj, std::string typeName, std::string prefix)
    : obj_(&obj), typeName_(std::move(typeName)), prefix_(std::move(prefix)) {}

ObjectReader::Member ObjectReader::locate(std::string_view field) const {
  Member found;
  if (!obj_->is_object()) return found;
  std::size_t index = 0;
  for (const auto& [key, item] : obj_->get_ref<const Value::object_t&>()) {
    if (key == field || keyMatchesField(key, field)) found = {&item, index};
    ++index;
  }
  return found;
}

Presence ObjectReader::presence(std::string_view field) const {
  const Value* v = find(field);
  if (v == nullptr) return Presence::Absent;
  return v->is_null() ? Presence::Null : Presence::Present;
}

Error ObjectReader::typeErrorText(std::string_view what, std::string_view field,
                                  std::string_view goType) const {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{}{} of type {}",
                           what, typeName_, prefix_, field, goType));
}

Status ObjectReader::typeError(const Value& v, std::string_view field,
                               std::string_view goType) const {
  return fail(typeErrorText(kindName(v), field, goType));
}

Status ObjectReader::numberError(const Value& v, std::string_view field,
                                 std::string_view goType) const {
  return fail(typeErrorText("number " + compact(v), field, goType));
}

Status ObjectReader::assign(const Value& v, std::string& out, std::string_view field) const {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

Status ObjectReader::assign(const Value& v, bool& out, std::string_view field) const {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, field, "bool");
  out = v.get<bool>();
  return {};
}

Status ObjectReader::assign(const Value& v, double& out, std::string_view field) const {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError(v, field, "float64");
  out = v.get<double>();
  return {};
}

Status ObjectReader::assign(const Value& v, Value& out, std::string_view) const {
  out = v;
  return {};
}

Status ObjectReader::assign(const Value& v, std::vector<std::string>& out,
                            std::string_view field) const {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, field, "[]string");
  Status first;
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    items.emplace_back();
    if (item.is_string()) {
      items.back() = item.get<std::string>();
    } else if (!item.is_null() && first) {
      first = typeError(item, field, "string");
    }
  }
  out = std::move(items);
  return first;
}

Status ObjectReader::assign(const Value& v, std::map<std::string, std::string>& out,
                            std::string_view field) const {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return typeError(v, field, "map[string]string");
  Status first;
  for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
    std::string& slot = out[key];
    slot.clear();
    if (item.is_string()) {
      slot = item.get<std::string>();
    } else if (!item.is_null() && first) {
      first = typeError(item, field, "string");
    }
  }
  return first;
}

Result<std::optional<Value>> decodeBody(std::string_view body, std::string_view typeName) {
  if (body.empty()) return std::optional<Value>();
  auto v = parseFirst(body);
  if (!v) return fail(v.error());
  if (v->is_null()) return std::optional<Value>();
  if (!v->is_object()) {
    return fail(unmarshalTypeError(*v, typeName.empty() ? std::string_view("struct") : typeName));
  }
  return std::optional<Value>(std::move(*v));
}

}  // namespace kessimbar::common::json
