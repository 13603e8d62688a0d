#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/note.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace kivo {

// Where a Bear note is pinned: in a tag (its name without "#") or in the whole library.
struct BearPin {
  enum class Kind { tag, global };
  Kind kind = Kind::global;
  std::string tag;  // only for Kind::tag

  static BearPin inTag(std::string name) { return {Kind::tag, std::move(name)}; }
  static BearPin global() { return {Kind::global, {}}; }

  bool operator==(const BearPin&) const = default;
};

// One Bear note as the list command reports it.
struct BearNoteRecord {
  std::string id;
  std::string title;
  bool locked = false;
  std::vector<std::string> tags;
  Timestamp created;
  Timestamp modified;
  std::vector<BearPin> pins;
  NoteLocation location = NoteLocation::notes;
  std::int64_t todos = 0;
  std::int64_t done = 0;
  std::vector<std::string> attachments;
  std::optional<std::string> content;

  bool operator==(const BearNoteRecord&) const = default;

  // One list element read on its own.
  struct LenientEntry;
};

// One list element read on its own: the record, or its id (when readable) and why not.
struct BearNoteRecord::LenientEntry {
  struct Failure {
    std::optional<std::string> id;
    std::string message;
    bool operator==(const Failure&) const = default;
  };
  std::variant<BearNoteRecord, Failure> result;

  // `element` is the list's element at `index`; decoding errors never escape.
  static LenientEntry read(const nlohmann::json& element, std::size_t index);
};

// The list command's output: the entries that were read and a line for each one that was not.
struct BearNoteList {
  std::vector<BearNoteRecord> records;
  std::vector<std::string> errors;        // "<id or #position>: <reason>"
  std::vector<std::string> undecodedIDs;  // ids of the entries that could not be read

  bool operator==(const BearNoteList&) const = default;

  // Throws the JSON reader's error when the output is not a JSON array.
  static BearNoteList decoding(std::string_view bytes);
};

class BearCLIError : public Error {
 public:
  enum class Kind { failed, bear, forbiddenSubcommand, notInstalled, timedOut, unsafeArgument };

  static BearCLIError failed(std::int32_t code, std::string stderrText);
  static BearCLIError bear(std::string code, std::string message);
  static BearCLIError forbiddenSubcommand(std::string subcommand);
  static BearCLIError notInstalled();
  static BearCLIError timedOut();
  // An id or file name from the tool's own output that would read as an option.
  static BearCLIError unsafeArgument(std::string argument);

  Kind kind() const noexcept { return kind_; }
  std::int32_t code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& detail() const noexcept { return detail_; }

  bool operator==(const BearCLIError& other) const noexcept {
    return kind_ == other.kind_ && code_ == other.code_ && text_ == other.text_ &&
           detail_ == other.detail_;
  }

 private:
  BearCLIError(Kind kind, std::int32_t code, std::string text, std::string detail);
  Kind kind_;
  std::int32_t code_ = 0;
  std::string text_;    // failed: standard error; bear: the code; others: the argument
  std::string detail_;  // bear: the message
};

// The way the importer reads Bear. Each call blocks until the tool has ended and throws
// BearCLIError or the JSON reader's error.
class BearCLIClient {
 public:
  virtual ~BearCLIClient() = default;
  virtual BearNoteList listNotes() = 0;
  virtual std::set<std::string> readOnlyNoteIDs() = 0;
  virtual std::string attachmentData(const std::string& noteID, const std::string& filename) = 0;
};

// Runs Bear's command-line tool with fixed, read-only argument lists.
class ProcessBearCLI : public BearCLIClient {
 public:
  static const std::filesystem::path& defaultExecutable();

  explicit ProcessBearCLI(std::filesystem::path executable = defaultExecutable(),
                          double listTimeout = 120, double attachmentTimeout = 60);

  BearNoteList listNotes() override;
  std::set<std::string> readOnlyNoteIDs() override;
  std::string attachmentData(const std::string& noteID, const std::string& filename) override;

  std::int64_t count(const std::string& location);
  std::map<std::string, std::int64_t> attachmentSizes(const std::string& noteID);

  // Standard output of one run; a non-zero status is thrown as the tool's error.
  std::string run(const std::vector<std::string>& arguments,
                  std::optional<double> timeout = std::nullopt) const;
  static bool isAllowed(const std::vector<std::string>& arguments);

  const std::filesystem::path executable;
  const double listTimeout;
  const double attachmentTimeout;
};

}  // namespace kivo
