#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// A JSON value as the automation surfaces read and write it: object members keep their order,
// numbers keep the exact text they were read from, and parse errors name the byte where reading
// stopped. Plain value semantics; copies never affect each other.
class JSONValue {
 public:
  // A number that is not exactly a 64-bit integer in canonical form, kept as its text.
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  using Array = std::vector<JSONValue>;
  using Member = std::pair<std::string, JSONValue>;
  using Object = std::vector<Member>;
  struct Null {
    bool operator==(const Null&) const = default;
  };

  enum class Kind { boolean, integer, number, string, array, object, null };

  // "Invalid JSON at byte <n>: <reason>".
  class ParseError : public Error {
   public:
    ParseError(std::size_t offset, std::string_view reason);
    const std::string& description() const noexcept { return message(); }
    bool operator==(const ParseError& other) const { return message() == other.message(); }
  };

  JSONValue() : storage_(Null{}) {}
  JSONValue(std::nullptr_t) : storage_(Null{}) {}
  JSONValue(bool value) : storage_(value) {}
  JSONValue(std::int64_t value) : storage_(value) {}
  JSONValue(int value) : storage_(static_cast<std::int64_t>(value)) {}
  JSONValue(Number number) : storage_(std::move(number)) {}
  JSONValue(std::string text) : storage_(std::move(text)) {}
  JSONValue(std::string_view text) : storage_(std::string(text)) {}
  JSONValue(const char* text) : storage_(std::string(text)) {}
  JSONValue(Array elements) : storage_(std::move(elements)) {}
  // Members in the order given; duplicates are not merged.
  JSONValue(Object members) : storage_(std::move(members)) {}

  static JSONValue number(std::string text) { return JSONValue(Number{std::move(text)}); }
  static JSONValue array(Array elements = {}) { return JSONValue(std::move(elements)); }
  static JSONValue object(Object members = {}) { return JSONValue(std::move(members)); }

  // Throws ParseError; nothing partial is returned.
  static JSONValue parse(std::string_view bytes);

  // Compact text (no whitespace); with sortKeys every object's members in code point order of
  // their keys (stable), without it in stored order.
  void write(std::string& out, bool sortKeys) const;
  std::string compactText(bool sortKeys) const;

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool isNull() const noexcept { return kind() == Kind::null; }
  std::optional<bool> boolValue() const noexcept;
  const Number* numberValue() const noexcept { return std::get_if<Number>(&storage_); }
  const Object* objectValue() const noexcept { return std::get_if<Object>(&storage_); }

  // Keys of `member` and `removingKey` compare under canonical equivalence.
  const JSONValue* member(std::string_view key) const;
  // The first member whose key has exactly these bytes; none for a value that is not an object.
  const JSONValue* exactMember(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::optional<std::string> stringValue() const;
  const Array* arrayValue() const noexcept { return std::get_if<Array>(&storage_); }
  // An int, or a number whose value is integral and at most 2^53 in magnitude.
  std::optional<std::int64_t> intValue() const noexcept;
  JSONValue removingKey(std::string_view key) const;

  // Same kind and payload; object members position by position, keys canonically equal.
  bool operator==(const JSONValue& other) const;

 private:
  // Index order matches Kind.
  std::variant<bool, std::int64_t, Number, std::string, Array, Object, Null> storage_;
};

// Whether two keys are equal under canonical equivalence.
bool jsonKeysEqual(std::string_view a, std::string_view b);

}  // namespace kivo
