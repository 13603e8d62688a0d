#include "automation/base/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "foundation/json_string.h"
#include "foundation/text_normalization.h"
#include "foundation/utf8.h"
#include "parser/scalar_text.h"

namespace kivo {

JSONValue::ParseError::ParseError(std::size_t offset, std::string_view reason)
    : Error("Invalid JSON at byte " + std::to_string(offset) + ": " + std::string(reason)) {}

namespace {

// Containers deeper than this are refused, so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 127;

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class Parser {
 public:
  explicit Parser(std::string_view input) : in_(input) {}

  JSONValue document() {
    skipWhitespace();
    JSONValue value = readValue(0);
    skipWhitespace();
    if (pos_ < in_.size()) fail(pos_, "unexpected trailing data");
    return value;
  }

 private:
  [[noreturn]] static void fail(std::size_t offset, std::string_view reason) {
    throw JSONValue::ParseError(offset, reason);
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  void skipWhitespace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  JSONValue readValue(int depth) {
    if (atEnd()) fail(pos_, "unexpected end");
    switch (peek()) {
      case '"':
        return JSONValue(readString());
      case '[':
        return readArray(depth);
      case '{':
        return readObject(depth);
      case 't':
        readLiteral("true");
        return JSONValue(true);
      case 'f':
        readLiteral("false");
        return JSONValue(false);
      case 'n':
        readLiteral("null");
        return JSONValue();
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return readNumber();
        fail(pos_, "unexpected character");
    }
  }

  void readLiteral(std::string_view literal) {
    if (in_.substr(pos_, literal.size()) != literal) fail(pos_, "invalid literal");
    pos_ += literal.size();
  }

  JSONValue readArray(int depth) {
    if (depth > kMaxDepth) fail(pos_, "nesting too deep");
    ++pos_;
    skipWhitespace();
    JSONValue::Array elements;
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return JSONValue(std::move(elements));
    }
    while (true) {
      skipWhitespace();
      elements.push_back(readValue(depth + 1));
      skipWhitespace();
      if (atEnd()) fail(pos_, "unterminated array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return JSONValue(std::move(elements));
      }
      fail(pos_, "expected , or ]");
    }
  }

  JSONValue readObject(int depth) {
    if (depth > kMaxDepth) fail(pos_, "nesting too deep");
    ++pos_;
    skipWhitespace();
    JSONValue::Object members;
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return JSONValue(std::move(members));
    }
    skipWhitespace();
    if (atEnd()) fail(pos_, "expected a key");
    // Key bytes to member position: a repeated key replaces the earlier value in place.
    std::unordered_map<std::string, std::size_t> positions;
    while (true) {
      if (peek() != '"') fail(pos_, "expected a key");
      std::string key = readString();
      skipWhitespace();
      if (atEnd() || peek() != ':') fail(pos_, "expected :");
      ++pos_;
      skipWhitespace();
      JSONValue value = readValue(depth + 1);
      const auto [it, inserted] = positions.try_emplace(key, members.size());
      if (inserted) {
        members.emplace_back(std::move(key), std::move(value));
      } else {
        members[it->second].second = std::move(value);
      }
      skipWhitespace();
      if (atEnd()) fail(pos_, "unterminated object");
      if (peek() == ',') {
        ++pos_;
        skipWhitespace();
        if (atEnd()) fail(pos_, "expected a key");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return JSONValue(std::move(members));
      }
      fail(pos_, "expected , or }");
    }
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four digits at pos_ and steps past them.
  unsigned readHexUnit() {
    if (in_.size() - pos_ < 4) fail(pos_, "invalid \\u escape");
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigit(in_[pos_]);
      if (digit < 0) fail(pos_, "invalid \\u escape");
      unit = unit * 16 + static_cast<unsigned>(digit);
      ++pos_;
    }
    return unit;
  }

  void readUnicodeEscape(std::string& out) {
    const unsigned unit = readHexUnit();
    char32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail(pos_, "lone surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
        fail(pos_, "lone surrogate");
      pos_ += 2;
      const unsigned low = readHexUnit();
      if (low < 0xDC00 || low > 0xDFFF) fail(pos_, "lone surrogate");
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp > 0x10FFFF) fail(pos_, "invalid code point");
    appendUtf8(out, cp);
  }

  std::string readString() {
    ++pos_;
    std::string out;
    while (true) {
      // Copy the run of plain bytes in one go.
      std::size_t run = pos_;
      while (run < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(in_.data() + pos_, run - pos_);
      pos_ = run;
      if (atEnd()) fail(pos_, "unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        if (!detail::isValidUtf8(out)) fail(pos_, "invalid UTF-8");
        return out;
      }
      if (c < 0x20) fail(pos_ + 1, "unescaped control character");
      // A backslash.
      ++pos_;
      if (atEnd()) fail(pos_, "unterminated string");
      const char letter = in_[pos_++];
      switch (letter) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          readUnicodeEscape(out);
          break;
        default:
          fail(pos_, "invalid escape");
      }
    }
  }

  bool digitAt(std::size_t at) const { return at < in_.size() && in_[at] >= '0' && in_[at] <= '9'; }

  JSONValue readNumber() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!digitAt(pos_)) fail(pos_, "invalid number");
    const std::size_t intStart = pos_;
    while (digitAt(pos_)) ++pos_;
    if (pos_ - intStart > 1 && in_[intStart] == '0') fail(pos_, "leading zero");
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digitAt(pos_)) fail(pos_, "digits expected after .");
      while (digitAt(pos_)) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digitAt(pos_)) fail(pos_, "digits expected in exponent");
      while (digitAt(pos_)) ++pos_;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    std::int64_t integer = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), integer);
    // Canonical only: "-0" reads as 0 but is not its canonical form.
    if (ec == std::errc() && end == text.data() + text.size() && text != "-0")
      return JSONValue(integer);
    return JSONValue::number(std::string(text));
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

bool jsonKeysEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;
  return TextNormalization::composed(a) == TextNormalization::composed(b);
}

JSONValue JSONValue::parse(std::string_view bytes) { return Parser(bytes).document(); }

void JSONValue::write(std::string& out, bool sortKeys) const {
  switch (kind()) {
    case Kind::boolean:
      out += std::get<bool>(storage_) ? "true" : "false";
      return;
    case Kind::integer: {
      char buffer[24];
      const auto result =
          std::to_chars(buffer, buffer + sizeof buffer, std::get<std::int64_t>(storage_));
      out.append(buffer, result.ptr);
      return;
    }
    case Kind::number:
      out += std::get<Number>(storage_).text;
      return;
    case Kind::string:
      appendJsonStringKeepingSolidus(out, std::get<std::string>(storage_));
      return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const JSONValue& element : std::get<Array>(storage_)) {
        if (!first) out.push_back(',');
        first = false;
        element.write(out, sortKeys);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      const Object& members = std::get<Object>(storage_);
      std::vector<std::size_t> order(members.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // UTF-8 byte order is code point order.
      if (sortKeys)
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
          return members[a].first < members[b].first;
        });
      out.push_back('{');
      bool first = true;
      for (const std::size_t index : order) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonStringKeepingSolidus(out, members[index].first);
        out.push_back(':');
        members[index].second.write(out, sortKeys);
      }
      out.push_back('}');
      return;
    }
    case Kind::null:
      out += "null";
      return;
  }
}

std::string JSONValue::compactText(bool sortKeys) const {
  std::string out;
  write(out, sortKeys);
  return out;
}

std::optional<bool> JSONValue::boolValue() const noexcept {
  if (const bool* value = std::get_if<bool>(&storage_)) return *value;
  return std::nullopt;
}

const JSONValue* JSONValue::member(std::string_view key) const {
  const Object* members = objectValue();
  if (!members) return nullptr;
  for (const Member& m : *members)
    if (jsonKeysEqual(m.first, key)) return &m.second;
  return nullptr;
}

const JSONValue* JSONValue::exactMember(std::string_view key) const {
  const Object* members = objectValue();
  if (!members) return nullptr;
  for (const Member& m : *members)
    if (m.first == key) return &m.second;
  return nullptr;
}

std::vector<std::string> JSONValue::keys() const {
  std::vector<std::string> result;
  if (const Object* members = objectValue())
    for (const Member& m : *members) result.push_back(m.first);
  return result;
}

std::optional<std::string> JSONValue::stringValue() const {
  if (const std::string* text = std::get_if<std::string>(&storage_)) return *text;
  return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const noexcept {
  if (const std::int64_t* value = std::get_if<std::int64_t>(&storage_)) return *value;
  const Number* number = numberValue();
  if (!number) return std::nullopt;
  const std::string& text = number->text;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  if (!std::isfinite(value) || std::fabs(value) > kLimit || std::trunc(value) != value)
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

JSONValue JSONValue::removingKey(std::string_view key) const {
  if (const Array* elements = arrayValue()) {
    Array rebuilt;
    rebuilt.reserve(elements->size());
    for (const JSONValue& element : *elements) rebuilt.push_back(element.removingKey(key));
    return JSONValue(std::move(rebuilt));
  }
  if (const Object* members = objectValue()) {
    Object rebuilt;
    for (const Member& m : *members)
      if (!jsonKeysEqual(m.first, key)) rebuilt.emplace_back(m.first, m.second.removingKey(key));
    return JSONValue(std::move(rebuilt));
  }
  return *this;
}

bool JSONValue::operator==(const JSONValue& other) const {
  if (kind() != other.kind()) return false;
  if (const Object* members = objectValue()) {
    const Object& others = std::get<Object>(other.storage_);
    if (members->size() != others.size()) return false;
    for (std::size_t i = 0; i < members->size(); ++i)
      if (!jsonKeysEqual((*members)[i].first, others[i].first) ||
          !((*members)[i].second == others[i].second))
        return false;
    return true;
  }
  return storage_ == other.storage_;
}

}  // namespace kivo
