#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "journal/journal_recovery_files.h"
#include "session/note_session_registry.h"

namespace kivo {

class NoteStore;

// Moves journal files that can be neither replayed nor recovered, byte for byte and under their
// own names, out of "Journal" into a new folder under "Recovery/Quarantine". Nothing is deleted
// or rewritten. A move is planned (a Selection of file identities), confirmed by a receipt on
// disk, carried out one exclusive rename at a time and completed by a marker, so that a move
// cut short is finished from its receipt at the next journal replay, and a move whose files
// changed meanwhile is refused rather than carried out on other files.
struct JournalQuarantine {
  JournalQuarantine() = delete;

  class Failure : public Error {
   public:
    enum class Kind {
      invalidPath,  // a name, folder, file or receipt not of the required form or kind
      changed,      // the files are no longer as planned
      io,           // a system call failed for another reason than a missing file
    };
    explicit Failure(Kind kind);
    Kind kind() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  using Identity = JournalFileIdentity;

  // One file of a selection; also a receipt member.
  struct Entry {
    std::string name;  // bare name in "Journal"
    Identity identity;
    std::optional<bool> damagedMarker;  // a marker selected because it is damaged
    std::optional<bool> boundMarker;    // a marker of a confirmed variant group
    bool operator==(const Entry&) const = default;
    bool isDamagedMarker() const noexcept { return damagedMarker.value_or(false); }
    bool isBoundMarker() const noexcept { return boundMarker.value_or(false); }
  };

  // The variant group a confirmed-variant selection moves.
  struct VariantBinding {
    std::string sourceID;
    std::string markerName;
    bool movedAside = false;
    std::vector<std::string> sources;
    std::optional<std::string> aborted;
    bool operator==(const VariantBinding&) const = default;
  };

  struct Selection {
    std::filesystem::path root;  // the library folder, standardized
    std::vector<Entry> entries;  // in move order
    std::optional<VariantBinding> variant;
    std::optional<NoteSessionFence> variantFence;  // exactly when `variant` is present
    std::set<std::string> abortedNoteIDs;
    bool operator==(const Selection&) const = default;
  };

  // A confirmed quarantine folder.
  struct Confirmation {
    std::filesystem::path root;
    std::filesystem::path directory;
    std::optional<NoteSessionFence> variantFence;  // only within one moveToQuarantine
    bool operator==(const Confirmation&) const = default;
  };

  // ".confirmation.json": compact JSON, members version, entries, variant (when present).
  // Decoding throws JournalVariantRecovery::DecodingError.
  struct Receipt {
    std::int64_t version = 1;
    std::vector<Entry> entries;
    std::optional<VariantBinding> variant;
    bool operator==(const Receipt&) const = default;
    std::string encode() const;
    static Receipt decode(std::string_view json);
    // invalidPath unless the receipt may be acted on as a variant (or plain) receipt.
    void validate(bool expectVariant) const;
  };

  static constexpr std::string_view kReceiptName = ".confirmation.json";
  static constexpr std::string_view kCompletedName = ".completed";
  static constexpr std::string_view kCompletedBytes = "complete-v1";

  // Not empty, not "." or "..", no "/" or "\", no leading ".", and ".jsonl" or ".base" in it.
  static bool isJournalFileName(std::string_view name) noexcept;
  // A known marker prefix, 64 lower-case hexadecimal digits, ".json".
  static bool isMarkerName(std::string_view name) noexcept;

  // ---- planning (nothing on disk changes)

  // The named journal files of one note, in the given order.
  static Selection planVariant(const std::filesystem::path& root,
                               const std::vector<std::string>& names);
  // A confirmed variant group that cannot be finished, a damaged marker alone, or an aborted
  // group with every journal file of its notes.
  static Selection makeSelection(const NoteStore& store, const std::string& markerName);
  // Whether the marker at `path` is damaged; invalidPath unless it is a regular file of at most
  // 64 MiB. Read errors pass through.
  static bool isDamagedMarker(const std::filesystem::path& path);

  // ---- moving

  static std::filesystem::path moveToQuarantine(const Selection& selection, const NoteStore& store);
  // Creates the quarantine folder and writes the receipt; a selection with a variant is
  // invalidPath.
  static Confirmation confirm(const Selection& selection);
  static Confirmation confirmVariant(const Selection& selection, const NoteStore& store);
  static void complete(const Confirmation& confirmation);
  // Called with an entry's position after it was moved and both folders synchronised.
  using Observer = std::function<void(std::size_t position)>;
  static void completeVariant(const Confirmation& confirmation, const NoteStore& store,
                              bool resuming, const Observer& observer = {});
  static Confirmation openConfirmation(const std::filesystem::path& root,
                                       const std::filesystem::path& directory);
  static void resumeConfirmation(const Confirmation& confirmation, const NoteStore& store);

  // "<yyyyMMdd>T<HHmmss>Z-<8 lower-case hex digits>" for `now` in UTC.
  static std::string stampName(Timestamp now);
  // Whether a quarantine folder may carry `name`: a stamp (ASCII digits, lower-case hex) or a
  // UUID.
  static bool isQuarantineFolderName(std::string_view name) noexcept;
  // The notice shown before a move, told when the plan holds files whose key is not at hand.
  static std::string moveNotice(std::string notice, bool keyUnavailable);

  // Test hook, called after each durable step of a move ("receipt" once the receipt is written,
  // "moved" after each rename and its folder syncs) with the file concerned. A hook that throws
  // stops the move there, as a crash would.
  using StepHook = std::function<void(std::string_view step, const std::filesystem::path&)>;
  static void setStepHook(StepHook hook);
};

}  // namespace kivo
