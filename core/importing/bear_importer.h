#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "importing/bear_cli_client.h"
#include "store/import_records.h"

namespace kivo {

class NoteStore;
struct Note;

struct BearImportReport {
  std::int64_t total = 0;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t unchanged = 0;
  std::int64_t conflicts = 0;
  std::int64_t lockedStubs = 0;
  std::int64_t attachmentsCopied = 0;
  std::int64_t missingInBear = 0;
  std::int64_t deletedInKivoNotes = 0;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool wasCancelled = false;

  bool operator==(const BearImportReport&) const = default;
};

// Brings a Bear library into the notes library and keeps it in step: the first import and
// every later pull are one operation. Each Bear note is tied to its library note by an external
// reference; nothing is ever written to Bear, and nothing here is deleted because it left Bear.
class BearImporter {
 public:
  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

  class ImportError : public Error {
   public:
    enum class Kind { noContent };
    static ImportError noContent() { return ImportError(); }
    Kind kind() const noexcept { return Kind::noContent; }

   private:
    ImportError() : Error("bearcli returned no content for an unlocked note") {}
  };

  static constexpr std::string_view source = "bear";
  static constexpr std::string_view conflictLabel = "Bear conflict";
  static constexpr std::string_view lockedText =
      "This note is locked in Bear and could not be imported.";

  BearImporter(NoteStore& store, AppPaths paths, BearCLIClient& cli,
               std::function<Timestamp()> now = {});

  // Throws only when the library folders, the note list, the read-only search or the
  // references cannot be had; a failed note is a line of the report.
  BearImportReport pull(const Progress& progress, const std::function<bool()>& isCancelled);

  // "# " + the title with "#" escaped, a blank line and the locked sentence.
  static std::string lockedStub(std::string_view title);
  static SourceMetadata sourceMetadata(const BearNoteRecord& record, bool readOnly);
  // The SHA-256 of everything read from Bear for the note, as sorted-key JSON.
  static std::string inputHash(const BearNoteRecord& record, bool readOnly);
  static bool pinsChanged(const std::optional<SourceMetadata>& lastSeen,
                          const std::vector<std::string>& newPins);

 private:
  struct Pull;
  void importRecord(const BearNoteRecord& record, bool readOnly,
                    const std::optional<ExternalRef>& reference, Pull& pull);
  ImportedNoteDraft makeDraft(const BearNoteRecord& record, const std::string& text,
                              const SourceMetadata& meta, bool withAttachments) const;
  void pinWarnings(const BearNoteRecord& record, const std::vector<std::string>& pins,
                   std::string_view text, Pull& pull) const;

  NoteStore& store_;
  AppPaths paths_;
  BearCLIClient& cli_;
  std::function<Timestamp()> now_;
};

}  // namespace kivo
