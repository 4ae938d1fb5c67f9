#include "desktop/link/strict_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "common/crypto.hpp"
#include "common/gotext.hpp"
#include "common/json.hpp"

namespace kessimbar::desktop::link::json {

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  common::Result<Node> document() {
    skipSpace();
    auto v = value(0);
    if (!v) return v;
    skipSpace();
    if (i_ < s_.size()) {
      advance();
      return common::fail(error_at("trailing characters", pos_));
    }
    return v;
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      advance();
    }
  }
  std::unexpected<common::Error> err(std::string_view message) {
    return common::fail(error_at(message, pos_));
  }
  std::unexpected<common::Error> errAfter(std::string_view message) {
    if (!atEnd()) advance();
    return err(message);
  }

  common::Result<Node> value(int depth) {
    if (atEnd()) return err("EOF while parsing a value");
    Node n;
    const char c = peek();
    if (c == '{' || c == '[') {
      if (depth + 1 > kMaxDepth) return errAfter("recursion limit exceeded");
      advance();
      auto st = c == '{' ? object(n, depth + 1) : array(n, depth + 1);
      if (!st) return std::unexpected(st.error());
    } else if (c == '"') {
      advance();
      n.kind = Node::Kind::String;
      auto st = string(n.text);
      if (!st) return std::unexpected(st.error());
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      n.kind = Node::Kind::Number;
      auto st = number(n.text);
      if (!st) return std::unexpected(st.error());
    } else if (s_.substr(i_, 4) == "true" || s_.substr(i_, 5) == "false" ||
               s_.substr(i_, 4) == "null") {
      const bool t = s_[i_] == 't', f = s_[i_] == 'f';
      for (int k = 0, len = f ? 5 : 4; k < len; ++k) advance();
      n.kind = t || f ? Node::Kind::Bool : Node::Kind::Null;
      n.boolean = t;
    } else if (c == 't' || c == 'f' || c == 'n') {
      // A literal cut short or misspelt.
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      std::size_t k = 0;
      while (k < word.size() && !atEnd() && peek() == word[k]) {
        advance();
        ++k;
      }
      if (atEnd()) return err("EOF while parsing a value");
      return errAfter("expected ident");
    } else {
      return errAfter("expected value");
    }
    n.end = pos_;
    return n;
  }

  common::Status object(Node& n, int depth) {
    n.kind = Node::Kind::Object;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      advance();
      return {};
    }
    for (;;) {
      skipSpace();
      if (atEnd()) return err("EOF while parsing an object");
      if (peek() != '"') return errAfter("key must be a string");
      advance();
      std::string key;
      if (auto st = string(key); !st) return st;
      skipSpace();
      if (atEnd()) return err("EOF while parsing an object");
      if (peek() != ':') return errAfter("expected `:`");
      advance();
      skipSpace();
      auto v = value(depth);
      if (!v) return std::unexpected(v.error());
      n.members.emplace_back(std::move(key), std::move(*v));
      skipSpace();
      if (atEnd()) return err("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skipSpace();
        if (!atEnd() && peek() == '}') return errAfter("trailing comma");
        continue;
      }
      if (peek() == '}') {
        advance();
        return {};
      }
      return errAfter("expected `,` or `}`");
    }
  }

  common::Status array(Node& n, int depth) {
    n.kind = Node::Kind::Array;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      advance();
      return {};
    }
    for (;;) {
      skipSpace();
      auto v = value(depth);
      if (!v) return std::unexpected(v.error());
      n.items.push_back(std::move(*v));
      skipSpace();
      if (atEnd()) return err("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skipSpace();
        if (!atEnd() && peek() == ']') return errAfter("trailing comma");
        continue;
      }
      if (peek() == ']') {
        advance();
        return {};
      }
      return errAfter("expected `,` or `]`");
    }
  }

  common::Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return err("EOF while parsing a string");
      const int d = common::hexDigitValue(peek());
      advance();
      if (d < 0) return err("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  common::Status string(std::string& out) {
    for (;;) {
      if (atEnd()) return err("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return {};
      }
      if (c < 0x20)
        return errAfter("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        // Raw text must be UTF-8: a record read back and written again keeps its bytes.
        const auto r = common::decodeRune(s_, i_);
        if (r.rune == common::kRuneError && r.size == 1) {
          return errAfter("invalid unicode code point");
        }
        for (std::size_t k = 0; k < r.size; ++k) {
          out += peek();
          advance();
        }
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      advance();
      if (atEnd()) return err("EOF while parsing a string");
      const char e = peek();
      advance();
      if (auto plain = common::json::shortEscape(e)) {
        out += *plain;
        continue;
      }
      if (e != 'u') return err("invalid escape");
      auto hi = hex4();
      if (!hi) return std::unexpected(hi.error());
      std::uint32_t cp = *hi;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (s_.substr(i_, 2) != "\\u") return err("unexpected end of hex escape");
        advance();
        advance();
        auto lo = hex4();
        if (!lo) return std::unexpected(lo.error());
        if (*lo < 0xDC00 || *lo > 0xDFFF) return err("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
      }
      common::appendRune(out, cp);
    }
  }

  common::Status number(std::string& out) {
    const std::size_t start = i_;
    if (peek() == '-') advance();
    auto digit = [&] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) return errAfter("invalid number");
    if (peek() == '0') {
      advance();
      if (digit()) return errAfter("invalid number");
    } else {
      while (digit()) advance();
    }
    if (!atEnd() && peek() == '.') {
      advance();
      if (!digit()) return errAfter("invalid number");
      while (digit()) advance();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!atEnd() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return errAfter("invalid number");
      while (digit()) advance();
    }
    out.assign(s_.substr(start, i_ - start));
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Pos pos_;
};

bool isIntegerLiteral(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

common::Result<Node> parse_strict(std::string_view text) { return Parser(text).document(); }

common::Error error_at(std::string_view message, const Pos& pos) {
  return common::Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Kind::Number:
      return isIntegerLiteral(n.text) ? fmt::format("integer `{}`", n.text)
                                      : fmt::format("floating point `{}`", n.text);
    case Node::Kind::String:
      return fmt::format("string \"{}\"", n.text);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

common::Error invalid_type(const Node& n, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", unexpected(n), expected), n.end);
}

common::Result<std::string> as_string(const Node& n) {
  if (n.kind != Node::Kind::String) return common::fail(invalid_type(n, "a string"));
  return n.text;
}

common::Result<std::optional<std::string>> as_optional_string(const Node& n) {
  if (n.kind == Node::Kind::Null) return std::optional<std::string>();
  auto s = as_string(n);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

common::Result<std::int64_t> as_i64(const Node& n) {
  if (n.kind != Node::Kind::Number || !isIntegerLiteral(n.text)) {
    return common::fail(invalid_type(n, "i64"));
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || p != n.text.data() + n.text.size()) {
    return common::fail(
        error_at(fmt::format("invalid value: integer `{}`, expected i64", n.text), n.end));
  }
  return v;
}

common::Result<std::optional<std::int64_t>> as_optional_i64(const Node& n) {
  if (n.kind == Node::Kind::Null) return std::optional<std::int64_t>();
  auto v = as_i64(n);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

common::Result<std::uint16_t> as_u16(const Node& n) {
  if (n.kind != Node::Kind::Number || !isIntegerLiteral(n.text)) {
    return common::fail(invalid_type(n, "u16"));
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || p != n.text.data() + n.text.size() || v < 0 ||
      v > std::numeric_limits<std::uint16_t>::max()) {
    return common::fail(
        error_at(fmt::format("invalid value: integer `{}`, expected u16", n.text), n.end));
  }
  return static_cast<std::uint16_t>(v);
}

common::Result<bool> as_bool(const Node& n) {
  if (n.kind != Node::Kind::Bool) return common::fail(invalid_type(n, "a boolean"));
  return n.boolean;
}

common::Result<std::vector<std::string>> as_string_list(const Node& n) {
  if (n.kind != Node::Kind::Array) return common::fail(invalid_type(n, "a sequence"));
  std::vector<std::string> out;
  for (const Node& item : n.items) {
    auto s = as_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

common::Status read_record(const Node& n, std::string_view structName,
                           std::span<const Field> fields) {
  if (n.kind == Node::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : n.members) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].key != key) continue;
        if (seen[f]) {
          return common::fail(error_at(fmt::format("duplicate field `{}`", key), value.end));
        }
        seen[f] = true;
        if (auto st = fields[f].read(value); !st) return st;
        break;
      }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!seen[f] && fields[f].requiredInObject) {
        return common::fail(error_at(fmt::format("missing field `{}`", fields[f].key), n.end));
      }
    }
    return {};
  }
  if (n.kind == Node::Kind::Array) {
    if (n.items.size() > fields.size()) {
      return common::fail(error_at(
          fmt::format("invalid length {}, expected fewer elements in array", n.items.size()),
          n.end));
    }
    for (std::size_t f = n.items.size(); f < fields.size(); ++f) {
      if (fields[f].requiredInArray) {
        return common::fail(error_at(
            fmt::format("invalid length {}, expected struct {} with {} element{}", n.items.size(),
                        structName, fields.size(), fields.size() == 1 ? "" : "s"),
            n.end));
      }
    }
    for (std::size_t f = 0; f < n.items.size(); ++f) {
      if (auto st = fields[f].read(n.items[f]); !st) return st;
    }
    return {};
  }
  return common::fail(invalid_type(n, fmt::format("struct {}", structName)));
}

}  // namespace kessimbar::desktop::link::json
