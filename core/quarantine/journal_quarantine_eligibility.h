#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace kivo {

class LockedNoteAccess;

// Whether the journal and base files of one note may be moved aside into the quarantine, or
// must stay because recovery can still replay them or only the notes key can tell. Reads the
// folder and the files, writes nothing, keeps nothing; what it cannot read is an error, never
// an answer.
struct JournalQuarantineEligibility {
  JournalQuarantineEligibility() = delete;

  // The reading failures of an assessment.
  class ReadError : public Error {
   public:
    enum class Kind {
      invalidFileName,  // a bad note identifier or a bad expected file name
      unknown,          // the note's files differ from the expected names
      noSuchFile,       // a file of the note is missing or no regular file
      tooLarge,         // a file of the note is larger than 64 MiB
    };
    explicit ReadError(Kind kind);
    Kind kind() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  enum class Reason {
    damaged,    // one pair that replays neither plain nor, when sealed, with the key at hand
    mixed,      // one pair mixing sealed and plain values
    ambiguous,  // no single reading of several files (or of none) can be chosen
  };

  struct Assessment {
    enum class Kind { eligible, none, recoverablePlain, requiresKey };
    Kind kind = Kind::none;
    Reason reason = Reason::damaged;  // eligible only
    std::vector<std::string> names;   // eligible only: every file of the note, ascending
    bool operator==(const Assessment&) const = default;

    static Assessment eligible(Reason reason, std::vector<std::string> names) {
      return {Kind::eligible, reason, std::move(names)};
    }
    static Assessment of(Kind kind) { return {kind, Reason::damaged, {}}; }
  };

  // Lists the folder and assesses all its entries.
  static Assessment assess(const std::string& noteId, const std::filesystem::path& directory,
                           const LockedNoteAccess* access);
  // Assesses exactly `expected`, and only while the folder holds no other file of the note
  // (unknown otherwise; nothing is read before that comparison).
  static Assessment assessFiles(const std::string& noteId, const std::filesystem::path& directory,
                                const std::vector<std::string>& expected,
                                const LockedNoteAccess* access);
  // The note's files among `entries` (names in the folder).
  static Assessment assessEntries(const std::string& noteId, const std::filesystem::path& directory,
                                  const LockedNoteAccess* access,
                                  const std::vector<std::string>& entries);

  // The suffix of `name` when it is a journal (".jsonl") or base (".base") file of the note,
  // with a known suffix.
  static std::optional<std::string> fileSuffix(std::string_view name, std::string_view noteId,
                                               std::string_view extension);
};

}  // namespace kivo
