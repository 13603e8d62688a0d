#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/symmetric_key.h"
#include "journal/journal_entry.h"
#include "journal/journal_error.h"
#include "journal/journal_file_system.h"

namespace kivo {

// The step of an append, rollback or reset that a fault injector is told about; the step
// follows the hook.
struct JournalOperation {
  enum class Kind { write, synchronize, truncate, synchronizeTruncation };
  Kind kind;
  std::string_view bytes;  // write: the line, line feed included
};

// Whether a note identifier may name journal files: also refuses "\" and a leading dot, so
// that no identifier names a hidden file, a marker or a path.
bool isSafeJournalNoteId(std::string_view noteId) noexcept;
// Whether a name holds "/", "\" or NUL, and so could reach past the one file it names.
bool hasPathCharacters(std::string_view name) noexcept;

// Owns one note's journal pair: "<noteId>.jsonl" (one entry per line) and "<noteId>.base".
// An append reaches storage whole or leaves the file as it was; when even the undoing fails the
// journal says so through isPoisoned() and leaves the decision to its owner. With a key every
// line and the base are sealed and chained by digests. Files are opened without following
// symbolic links, as regular files of at most kMaxWholeFileBytes. Used by one owner at a time.
class EditJournal {
 public:
  using FaultInjector = std::function<void(const JournalOperation&, const JournalFileHandle&)>;
  using BeforeBaseWrite = std::function<void(const std::filesystem::path& temporaryBase)>;

  // Opens the note's live journal for writing, creating folder and file when needed, and cuts
  // off a torn last line. A journal or base that is no regular file of at most
  // kMaxWholeFileBytes is moved aside (logged); the temporary base of a failed write, and a base
  // beside an empty journal, are removed.
  EditJournal(std::filesystem::path directory, std::string noteId,
              std::optional<SymmetricKey> encryptionKey = std::nullopt,
              std::optional<JournalFileAttributes> creationAttributes = std::nullopt,
              JournalFileSystem& files = JournalFileSystem::live());

  // Opens an existing pair read-only, named "<noteId>.jsonl<suffix>" and
  // "<noteId>.base<baseSuffix or suffix>"; never creates, changes or cuts anything.
  static std::unique_ptr<EditJournal> openExisting(
      std::filesystem::path directory, std::string noteId, std::string suffix,
      std::optional<SymmetricKey> encryptionKey, bool baseOnly,
      std::optional<std::string> baseSuffix = std::nullopt,
      JournalFileSystem& files = JournalFileSystem::live());

  // Moves the note's journal and base aside (".unreplayed", then ".unreplayed.1", ...).
  static void setAsideJournal(const std::string& noteId, const std::filesystem::path& directory,
                              JournalFileSystem& files = JournalFileSystem::live());

  // The text a plain base and a plain journal rebuild, or nullopt unless every step works: the
  // journal ends with a line feed, the base is version 1, and every line is a version 1 entry
  // whose change set applies. Sealed data, an empty line or no entry at all give nullopt.
  static std::optional<std::string> replayText(std::string_view baseBytes,
                                               std::string_view journalBytes) noexcept;

  EditJournal(const EditJournal&) = delete;
  EditJournal& operator=(const EditJournal&) = delete;
  ~EditJournal();

  const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
  const std::filesystem::path& baseURL() const noexcept { return baseURL_; }
  bool isPoisoned() const noexcept { return isPoisoned_; }

  // Called before each write and synchronisation step of appends, rollbacks and resets, and of
  // blanking a refused line that could not be cut; may throw.
  FaultInjector faultInjector;
  // Called with the temporary base file before the base bytes are written; may throw.
  BeforeBaseWrite beforeBaseWrite;

  std::optional<JournalBase> loadBase();
  std::vector<JournalEntry> readEntries();
  void append(const JournalEntry& entry);
  void writeBase(const JournalBase& base);
  // Cuts the journal to zero length and removes the base, after the text was committed. When the
  // cut or its sync fails the journal is poisoned, and refuses every append and base write
  // (JournalError resetFailed), until a reset succeeds or the journal is opened again.
  void reset();
  // Moves the pair aside and starts a new, empty journal.
  void setAside();
  bool isEmpty();
  // Whether the base file is there; says nothing of what it holds.
  bool hasBase();
  void close();

 private:
  struct ExistingTag {};
  EditJournal(ExistingTag, std::filesystem::path directory, std::string noteId,
              std::optional<SymmetricKey> encryptionKey, JournalFileSystem& files);

  void ensureOpen() const;
  void ensureWritable() const;
  void openHandle();
  void checkProtection();
  void restoreProtectedState();
  void dropTornTrailingLine();
  void removeLeftovers();
  void syncFolderIfPending();
  std::filesystem::path temporaryBaseURL() const;
  void writeAndSync(std::uint64_t offset, std::string_view bytes, bool atOffset);
  void rollback(std::uint64_t offset);
  void cutBack(std::uint64_t offset);
  void synchronizeCut();
  void blankRefusedLine(std::uint64_t offset, std::size_t length);
  std::string unseal(std::string_view stored, std::string_view magic,
                     std::string_view contextTag) const;
  std::string fileName() const { return fileURL_.filename().string(); }

  JournalFileSystem* files_;
  std::filesystem::path fileURL_;
  std::filesystem::path baseURL_;
  bool isPoisoned_ = false;
  // A reset failed: the file may hold the old lines, none, or part of them, and the chain state
  // kept here may not match it.
  bool resetFailed_ = false;
  std::filesystem::path directory_;
  JournalFileHandle handle_;
  bool closed_ = false;
  // The folder was not synchronised since the journal file was created or the base renamed.
  bool folderSyncPending_ = false;
  std::optional<JournalFileAttributes> creationAttributes_;
  std::optional<SymmetricKey> encryptionKey_;
  std::string noteId_;
  std::int64_t protectedEntryCount_ = 0;
  std::string previousDigest_;
  std::string baseDigest_;
};

}  // namespace kivo
