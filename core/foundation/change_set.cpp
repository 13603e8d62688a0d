#include "foundation/change_set.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <limits>

#include "foundation/utf8.h"

namespace kivo {

namespace {

constexpr std::int64_t kMaxLength = std::numeric_limits<std::int64_t>::max();

std::int64_t utf16Length(std::string_view text) noexcept {
  std::int64_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run = detail::asciiRun(text, pos, text.size() - pos);
    if (run > 0) {
      pos += run;
      units += static_cast<std::int64_t>(run);
      continue;
    }
    auto scalar = detail::decodeUtf8(text, pos);
    pos += scalar.length;
    units += detail::utf16Units(scalar.value);
  }
  return units;
}

struct Lengths {
  std::int64_t base = 0;
  std::int64_t target = 0;
  bool baseOverflows = false;
  bool targetOverflows = false;
  bool hasNegative = false;
};

Lengths measure(const std::vector<ChangeSet::Section>& sections) noexcept {
  Lengths l;
  auto add = [](std::int64_t& sum, std::int64_t value, bool& overflow) {
    if (!overflow && __builtin_add_overflow(sum, value, &sum)) overflow = true;
  };
  for (const auto& section : sections) {
    if (const auto* retain = std::get_if<ChangeSet::Retain>(&section)) {
      l.hasNegative |= retain->count < 0;
      add(l.base, retain->count, l.baseOverflows);
      add(l.target, retain->count, l.targetOverflows);
    } else {
      const auto& replace = std::get<ChangeSet::Replace>(section);
      l.hasNegative |= replace.deleteLength < 0;
      add(l.base, replace.deleteLength, l.baseOverflows);
      add(l.target, utf16Length(replace.insert), l.targetOverflows);
    }
  }
  return l;
}

// Moves through the base text by UTF-16 code units while holding a byte position, so that
// retained ranges are copied as bytes without converting the text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  std::int64_t offset() const noexcept { return units_; }
  std::size_t byte() const noexcept { return pos_; }
  // True when the last advance stopped between the halves of a surrogate pair.
  bool insidePair() const noexcept { return insidePair_; }

  // The caller has checked that the lengths cover the text, so this never runs off its end.
  void advance(std::int64_t count) noexcept {
    const std::int64_t target = units_ + count;
    while (units_ < target) {
      std::size_t run = detail::asciiRun(text_, pos_, static_cast<std::size_t>(target - units_));
      if (run > 0) {
        pos_ += run;
        units_ += static_cast<std::int64_t>(run);
        continue;
      }
      auto scalar = detail::decodeUtf8(text_, pos_);
      int width = detail::utf16Units(scalar.value);
      if (units_ + width > target) {
        insidePair_ = true;
        units_ = target;
        return;
      }
      pos_ += scalar.length;
      units_ += width;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::int64_t units_ = 0;
  bool insidePair_ = false;
};

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  auto normalized = [&](std::string_view s) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
    return nfc->normalize(text, status);
  };
  icu::UnicodeString na = normalized(a);
  icu::UnicodeString nb = normalized(b);
  return U_SUCCESS(status) && na == nb;
}

[[noreturn]] void corrupted(const char* reason) {
  throw ChangeSetDecodeError(ChangeSetDecodeError::Kind::dataCorrupted, reason);
}
[[noreturn]] void typeMismatch(const char* reason) {
  throw ChangeSetDecodeError(ChangeSetDecodeError::Kind::typeMismatch, reason);
}

bool readInteger(const nlohmann::json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxLength)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  return false;
}

ChangeSet::Section decodeSection(const nlohmann::json& value) {
  std::int64_t count = 0;
  if (readInteger(value, count)) {
    if (count < 0) corrupted("negative retain");
    return ChangeSet::Retain{count};
  }
  if (!value.is_array()) typeMismatch("expected an integer or an array for a section");
  if (value.empty()) corrupted("empty section");
  std::int64_t deleteLength = 0;
  if (!readInteger(value[0], deleteLength)) typeMismatch("expected an integer delete length");
  if (deleteLength < 0) corrupted("negative delete");
  std::string insert;
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (!value[i].is_string()) typeMismatch("expected a string line");
    if (i > 1) insert += '\n';
    insert += value[i].get_ref<const std::string&>();
  }
  return ChangeSet::Replace{deleteLength, std::move(insert)};
}

}  // namespace

ChangeSetError::ChangeSetError(Kind kind, std::string message)
    : Error(std::move(message)), kind_(kind) {}

ChangeSetError ChangeSetError::lengthMismatch(std::int64_t expected, std::int64_t actual) {
  ChangeSetError e(Kind::lengthMismatch, "The change set expects a text of " +
                                             std::to_string(expected) + " UTF-16 units, not " +
                                             std::to_string(actual) + ".");
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

ChangeSetError ChangeSetError::splitsSurrogatePair(std::int64_t offset) {
  ChangeSetError e(Kind::splitsSurrogatePair, "The change set cuts a surrogate pair at offset " +
                                                  std::to_string(offset) + ".");
  e.offset_ = offset;
  return e;
}

ChangeSetError ChangeSetError::lengthOverflow() {
  return ChangeSetError(Kind::lengthOverflow, "The change set's length overflows.");
}

bool ChangeSet::Replace::operator==(const Replace& other) const {
  if (deleteLength != other.deleteLength) return false;
  return insert == other.insert || canonicallyEquivalent(insert, other.insert);
}

std::int64_t ChangeSet::baseLength() const noexcept {
  Lengths l = measure(sections);
  return l.baseOverflows ? kMaxLength : l.base;
}

std::int64_t ChangeSet::targetLength() const noexcept {
  Lengths l = measure(sections);
  return l.targetOverflows ? kMaxLength : l.target;
}

std::string ChangeSet::apply(std::string_view given) const {
  // Retained ranges are copied as bytes while the cursor counts a stray byte as one unit; on
  // the replaced text the two agree, so deleting between stray bytes cannot splice a scalar.
  std::string repaired;
  std::string_view text = given;
  if (!detail::isValidUtf8(given)) text = repaired = detail::repairedUtf8(given);
  const Lengths lengths = measure(sections);
  if (lengths.baseOverflows || lengths.targetOverflows) throw ChangeSetError::lengthOverflow();
  const std::int64_t textLength = utf16Length(text);
  // A negative count could sum to the right base length and then walk outside the text.
  if (lengths.hasNegative || lengths.base != textLength) {
    throw ChangeSetError::lengthMismatch(lengths.base, textLength);
  }

  std::size_t insertedBytes = 0;
  for (const auto& section : sections) {
    if (const auto* replace = std::get_if<Replace>(&section))
      insertedBytes += replace->insert.size();
  }
  std::string result;
  result.reserve(text.size() + insertedBytes);

  Cursor cursor(text);
  for (const auto& section : sections) {
    if (cursor.insidePair()) throw ChangeSetError::splitsSurrogatePair(cursor.offset());
    const std::size_t start = cursor.byte();
    if (const auto* retain = std::get_if<Retain>(&section)) {
      cursor.advance(retain->count);
      if (!cursor.insidePair()) result.append(text.substr(start, cursor.byte() - start));
    } else {
      const auto& replace = std::get<Replace>(section);
      result.append(replace.insert);
      cursor.advance(replace.deleteLength);
    }
  }
  return result;
}

nlohmann::json ChangeSet::toJson() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& section : sections) {
    if (const auto* retain = std::get_if<Retain>(&section)) {
      out.push_back(retain->count);
      continue;
    }
    const auto& replace = std::get<Replace>(section);
    nlohmann::json item = nlohmann::json::array();
    item.push_back(replace.deleteLength);
    if (!replace.insert.empty()) {
      std::string_view rest = replace.insert;
      while (true) {
        std::size_t newline = rest.find('\n');
        item.push_back(std::string(rest.substr(0, newline)));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

ChangeSet ChangeSet::fromJson(const nlohmann::json& json) {
  if (!json.is_array()) typeMismatch("expected an array of sections");
  ChangeSet changeSet;
  changeSet.sections.reserve(json.size());
  for (const auto& value : json) changeSet.sections.push_back(decodeSection(value));
  Lengths lengths = measure(changeSet.sections);
  if (lengths.baseOverflows || lengths.targetOverflows) corrupted("changeset length overflows Int");
  return changeSet;
}

// Ill-formed UTF-8 in an insert is written as U+FFFD rather than failing the whole write.
std::string ChangeSet::encode() const {
  return toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ChangeSet ChangeSet::decode(std::string_view jsonText) {
  nlohmann::json json = nlohmann::json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) corrupted("not valid JSON");
  return fromJson(json);
}

}  // namespace kivo
