#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// Failure to apply a change set to a text. Callers treat every kind as "does not fit".
class ChangeSetError : public Error {
 public:
  enum class Kind {
    lengthMismatch,       // expected(), actual()
    splitsSurrogatePair,  // offset()
    lengthOverflow,
  };
  static ChangeSetError lengthMismatch(std::int64_t expected, std::int64_t actual);
  static ChangeSetError splitsSurrogatePair(std::int64_t offset);
  static ChangeSetError lengthOverflow();

  Kind kind() const noexcept { return kind_; }
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t actual() const noexcept { return actual_; }
  std::int64_t offset() const noexcept { return offset_; }
  bool operator==(const ChangeSetError& other) const noexcept {
    return kind_ == other.kind_ && expected_ == other.expected_ && actual_ == other.actual_ &&
           offset_ == other.offset_;
  }

 private:
  ChangeSetError(Kind kind, std::string message);
  Kind kind_;
  std::int64_t expected_ = 0;
  std::int64_t actual_ = 0;
  std::int64_t offset_ = 0;
};

// A change set's JSON form was refused; what() is the short reason ("empty section", ...).
class ChangeSetDecodeError : public Error {
 public:
  enum class Kind { dataCorrupted, typeMismatch };
  ChangeSetDecodeError(Kind kind, std::string reason) : Error(std::move(reason)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// One edit against one exact base text, counted in UTF-16 code units as the editor counts them.
struct ChangeSet {
  // Keep the next `count` code units of the base text.
  struct Retain {
    std::int64_t count = 0;
    bool operator==(const Retain&) const = default;
  };
  // Drop the next `deleteLength` code units and put `insert` in their place.
  struct Replace {
    std::int64_t deleteLength = 0;
    std::string insert;
    // Inserts compare as text: canonically equivalent spellings are equal.
    bool operator==(const Replace& other) const;
  };
  using Section = std::variant<Retain, Replace>;

  std::vector<Section> sections;

  bool operator==(const ChangeSet&) const = default;

  // Sum of retain counts and delete lengths: the UTF-16 length the base text must have.
  // INT64_MAX when the sum overflows.
  std::int64_t baseLength() const noexcept;
  // Sum of retain counts and the UTF-16 lengths of the inserts. INT64_MAX on overflow.
  std::int64_t targetLength() const noexcept;

  // The edited text; throws ChangeSetError, leaving nothing half-done, when the set does not fit.
  std::string apply(std::string_view text) const;

  // JSON form: an array of sections; a retain is its count, a replace is
  // [deleteLength, line, line, ...] with the insert split at line feeds.
  nlohmann::json toJson() const;
  static ChangeSet fromJson(const nlohmann::json& json);  // throws ChangeSetDecodeError
  std::string encode() const;
  static ChangeSet decode(std::string_view jsonText);  // throws ChangeSetDecodeError
};

// Lets a ChangeSet sit inside any nlohmann document (json or ordered_json).
template <typename BasicJson>
void to_json(BasicJson& json, const ChangeSet& changeSet) {
  json = BasicJson(changeSet.toJson());
}
template <typename BasicJson>
void from_json(const BasicJson& json, ChangeSet& changeSet) {
  if constexpr (std::is_same_v<BasicJson, nlohmann::json>) {
    changeSet = ChangeSet::fromJson(json);
  } else {
    changeSet = ChangeSet::fromJson(nlohmann::json(json));
  }
}

}  // namespace kivo
