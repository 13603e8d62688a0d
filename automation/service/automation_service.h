#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachments/attachment_store.h"
#include "automation/base/automation_context.h"
#include "automation/base/automation_error.h"
#include "automation/base/automation_library.h"
#include "automation/net/download_url.h"
#include "automation/text/edit_engine.h"
#include "automation/service/mutation_result.h"
#include "automation/service/note_record.h"
#include "automation/service/note_scope.h"
#include "automation/text/note_sections.h"
#include "automation/service/note_selector.h"
#include "db/note.h"
#include "store/note_store.h"

namespace kivo {

// The caller's answer to a text change that would drop attachment links: the tool's "--force",
// or the MCP list of the names it expects to lose.
struct AttachmentConfirmation {
  enum class Kind { force, expectedRemovals };
  Kind kind = Kind::force;
  bool force = false;
  std::optional<std::vector<std::string>> expected;
  static AttachmentConfirmation forced(bool force) { return {Kind::force, force, std::nullopt}; }
  static AttachmentConfirmation expecting(std::optional<std::vector<std::string>> names) {
    return {Kind::expectedRemovals, false, std::move(names)};
  }
  bool operator==(const AttachmentConfirmation&) const = default;
};

enum class InsertPosition { beginning, end };
enum class TagOperation { add, remove };

// Performs every automation write (tool, MCP server, x-callback links) with the same checks:
// the caller's tag scope, locked and read-only notes, the note's revision, the caller's content
// hash and dropped attachments. Holds no mutable state; any thread may use it. Every failure is
// an AutomationError.
class AutomationService final {
 public:
  // Run before each attempt to write, with the 0-based attempt number.
  using BeforeCommit = std::function<void(std::int64_t attempt)>;
  // Run after a write committed, before the note's record is read back.
  using AfterCommit = std::function<void()>;
  using Validate = std::function<void(const Note&)>;
  using Transform = std::function<std::string(const Note&, const NoteSections&)>;
  using LocationOperation = std::function<void(const NoteStore&, const std::string& noteId)>;

  // A text write is tried this many times while other writers keep changing the note.
  static constexpr std::int64_t kMaxAttempts = 8;

  AutomationService(AutomationLibrary library, AutomationContext context, NoteScope scope = {},
                    BeforeCommit beforeCommit = {}, AfterCommit afterCommit = {});

  const AutomationLibrary& library() const noexcept { return library_; }
  const NoteScope& scope() const noexcept { return scope_; }
  const AttachmentStore& attachments() const noexcept { return attachments_; }

  // One read of the library; failures become AutomationErrors.
  template <class F>
  auto read(F&& body) const {
    try {
      return library_.database.read(std::forward<F>(body));
    } catch (...) {
      throw AutomationError::fromReadError(std::current_exception());
    }
  }

  // The text write path: resolve, validate, refuse locked and read-only notes, transform,
  // write over the revision read; a revision conflict re-reads the note and tries again.
  MutationResult updateText(const NoteSelector& selector, bool keepModified,
                            const Validate& validate, const std::function<void()>& onCommit,
                            const Transform& transform) const;

  // Runs afterCommit when committed and reads the note's record; a failure after a commit is
  // marked with committedError.
  NoteRecord finishMutation(const Note& note, bool committed) const;
  NoteRecord finishMutation(const std::string& noteId, bool committed) const;

  // A tag a write must not touch for notes outside the scope: (folded key, path).
  using ScopeTag = std::pair<std::string, std::string>;
  // Carries the highest note row number from the start of a write to its commit.
  class RowMark {
   public:
    void store(std::int64_t value) {
      std::lock_guard lock(lock_);
      stored_ = value;
    }
    std::int64_t load() const {
      std::lock_guard lock(lock_);
      return stored_;
    }

   private:
    mutable std::mutex lock_;
    std::int64_t stored_ = 0;
  };
  struct ScopeGuardInputs {
    bool checkNewNotes = false;
    std::vector<std::string> noteIds = {};
    std::optional<std::string> targetId = {};
    std::vector<ScopeTag> tags = {};
    std::optional<ScopeTag> tagToCheck = {};
  };
  // Re-checks the scope inside the write transaction, at its start and before its commit.
  static WriteGuard scopeGuard(ScopeGuardInputs inputs, std::shared_ptr<RowMark> mark,
                               NoteScope scope);
  // The plain store for an unrestricted scope, else one guarded by scopeGuard.
  NoteStore storeFor(ScopeGuardInputs inputs) const;

  // For a failure after the write committed: the details say "committed": true.
  static AutomationError committedError(const AutomationError& error);
  // The entry of the same kind of target in the written text, if it is still there.
  static std::optional<OutlineEntry> sectionAfterWrite(
      const std::optional<NoteSections::Target>& target, std::string_view text);
  static void logCleanupFailure(std::string_view filename, const std::string& noteId,
                                std::string_view error);

  // Text edits. The target the address resolved to in the last attempt is reported with the
  // result, for sectionAfterWrite.
  struct TextWrite {
    MutationResult result;
    std::optional<NoteSections::Target> target;
  };
  struct EditWrite {
    MutationResult result;
    std::optional<NoteSections::Target> target;
    std::vector<EditEngine::Applied> applied;
  };
  TextWrite appendText(const NoteSelector& selector, const std::string& content,
                       InsertPosition position, const std::optional<std::string>& address,
                       bool keepModified) const;
  EditWrite editText(const NoteSelector& selector, const std::vector<EditSpec>& edits,
                     const std::optional<std::string>& address,
                     const AttachmentConfirmation& confirmation, bool keepModified) const;
  TextWrite overwriteText(const NoteSelector& selector, const std::string& content,
                          const std::optional<std::string>& baseHash,
                          const std::optional<std::string>& address,
                          const AttachmentConfirmation& confirmation, bool keepModified) const;
  // The attachments of this note that the new text no longer links; throws
  // attachments_removed unless the confirmation accepts exactly that.
  std::vector<std::string> attachmentGate(const AttachmentConfirmation& confirmation,
                                          const Note& note, std::string_view newText) const;

  // Note creation.
  NoteRecord createNote(const std::optional<std::string>& title, const std::string& content,
                        const std::vector<std::string>& tags, bool ifNotExists,
                        const std::optional<std::string>& templateName,
                        const std::function<void(const std::string&)>& afterCreate = {}) const;
  // Stored as given, marked as captured by an assistant.
  NoteRecord captureThought(const std::string& text) const;
  // By exact identifier, else by title among the templates inside the scope.
  Note findTemplate(const std::string& name) const;

  // Tags.
  MutationResult updateTags(const NoteSelector& selector, const std::vector<std::string>& names,
                            TagOperation operation) const;
  // The number of notes changed; 0 when no note carries the tag.
  std::int64_t renameTag(const std::string& oldName, const std::string& newName, bool force) const;
  std::int64_t deleteTag(const std::string& name) const;
  struct TagFacts {
    bool exists = false;
    bool targetExists = false;
    bool usedByLockedNote = false;
    bool operator==(const TagFacts&) const = default;
  };
  TagFacts tagFacts(const std::string& oldKey, const std::string& newKey) const;

  // Pins ("global" or tag names) and locations; both accept read-only notes.
  MutationResult updatePins(const NoteSelector& selector, const std::vector<std::string>& targets,
                            bool pin) const;
  MutationResult changeLocation(const NoteSelector& selector, NoteLocation location,
                                const LocationOperation& operation) const;
  LocationOperation trashOperation() const;
  LocationOperation archiveOperation() const;
  static LocationOperation restoreOperation();

  // Attachments. A placement puts the stored file's link into the note and returns the new
  // text; without one the link goes on a line of its own at the note's end.
  using Placement =
      std::function<std::string(const std::string& link, const Note&, const NoteSections&)>;
  // The file is stored once, however often the write is retried, and removed again when the
  // write fails before its commit.
  MutationResult addAttachment(const NoteSelector& selector, std::string_view data,
                               const std::string& filename, bool keepModified,
                               const Placement& placement = {}) const;
  // Checks the note before anything is downloaded; blocks while the download runs.
  MutationResult addAttachmentFromURL(const NoteSelector& selector, const DownloadURL& url,
                                      const std::optional<std::string>& filename,
                                      bool keepModified) const;
  // Removes every link to the file and then the file itself.
  MutationResult deleteAttachment(const NoteSelector& selector, const std::string& filename,
                                  bool keepModified) const;
  struct AttachmentFile {
    std::string filename;  // as the text writes it
    std::int64_t size = 0;
    bool operator==(const AttachmentFile&) const = default;
  };
  // The files the note's text links, in text order, each once; `validate` runs once the note is
  // found, before a locked note is refused.
  std::vector<AttachmentFile> attachmentFiles(const NoteSelector& selector,
                                              const Validate& validate = {}) const;
  // The file of the note's attachment with that name (compared folded).
  std::filesystem::path attachmentFileURL(const NoteSelector& selector,
                                          const std::string& filename) const;

 private:
  // Resolve, refuse a locked (and, when asked, a read-only) note, and its record: one read.
  std::pair<Note, NoteRecord> resolveForWrite(const NoteSelector& selector,
                                              bool refuseReadOnly) const;
  MutationResult singleStepWrite(const Note& note, const NoteRecord& before,
                                 const std::function<void(const NoteStore&)>& operation) const;
  // Whether `refusal` is a write refused for a lock or unlock of the note that another process
  // (most often the application's sync) committed and has not finished yet: it is finished here,
  // or that process is waited for a little while it finishes it, so that the write can go again.
  // What keeps it from finishing is thrown in its own words.
  bool finishedTransitionBehind(const std::exception_ptr& refusal, const std::string& noteId) const;
  NoteRecord finishRead(const Note* given, const std::string& noteId, bool committed) const;
  TagPosition tagPosition() const;
  // Refuses a rename or delete that touches the scope's own tags or notes outside it.
  void checkTagChangeInScope(const std::vector<ScopeTag>& tags, const ScopeTag& checked) const;
  static bool tagUsedOutsideScope(const ScopeTag& tag, const NoteScope& scope,
                                  Connection& connection);
  static AutomationError tagOutsideScopeError(const ScopeTag& tag);
  std::optional<Note> lockedTemplate(const std::string& name, Connection& connection) const;
  // (name as the text writes it, file) for each linked file, in text order, each name once.
  std::vector<std::pair<std::string, std::filesystem::path>> linkedFiles(
      const Note& note, Connection& connection) const;
  Note createPlain(const std::optional<std::string>& title, const std::string& content,
                   const std::vector<std::string>& tags, TagPosition position, Timestamp now) const;

  AutomationLibrary library_;
  AutomationContext context_;
  NoteScope scope_;
  AttachmentStore attachments_;
  BeforeCommit beforeCommit_;
  AfterCommit afterCommit_;
};

}  // namespace kivo
