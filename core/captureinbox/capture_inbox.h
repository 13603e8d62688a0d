#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_files.h"
#include "attachments/attachment_store.h"
#include "captureinbox/capture_request.h"
#include "db/connection.h"
#include "foundation/app_paths.h"
#include "foundation/timestamp.h"
#include "store/note_store.h"

namespace kivo {

// The folder "CaptureInbox" in the shared container, through which other programs hand
// captures to the library. Each capture is one folder "<itemId>.capture" holding "request.json"
// and the files it lists; it appears complete in one rename ("<itemId>.tmp" while written).
// The drain applies each item exactly once, even across crashes: a receipt row is committed
// with the note change, so a repeated drain only finishes and removes what was applied.
struct CaptureInbox {
  std::filesystem::path directory;

  bool operator==(const CaptureInbox&) const = default;

  static constexpr std::string_view folderName = "CaptureInbox";
  static constexpr std::string_view requestFileName = "request.json";
  static constexpr std::string_view itemSuffix = ".capture";
  static constexpr std::string_view stagingSuffix = ".tmp";
  static constexpr std::string_view rejectedFolderName = "rejected";

  static constexpr std::chrono::seconds receiptRetention{2'592'000};
  static constexpr std::chrono::seconds stagingMaxAge{3'600};
  static constexpr std::size_t rejectedKept = 20;
  static constexpr std::chrono::seconds rejectedMaxAge{604'800};
  static constexpr std::chrono::seconds rejectedMaxAhead{86'400};

  // The shared container of this user: the folder named by the group identifier in the
  // application's own data folder, $XDG_DATA_HOME/kivonotes (default ~/.local/share/kivonotes).
  static std::filesystem::path containerURL(const Environment& environment);
  static std::filesystem::path containerURL();
  // Where earlier builds kept it, directly under $XDG_DATA_HOME.
  static std::filesystem::path legacyContainerURL(const Environment& environment);
  // The container, made private to the user (0700), with one left at the legacy place moved in
  // first while there is none yet; nothing when it cannot be made.
  static std::optional<std::filesystem::path> prepareContainer(const Environment& environment);
  // The inbox in a container.
  static CaptureInbox inContainer(const std::filesystem::path& container) {
    return CaptureInbox{container / folderName};
  }

  // ---- writing an item (the capture surfaces)

  // Writes one complete item or nothing. `files` are the files to attach, in the order of the
  // request's names, each its last path component. Refusals (CaptureInboxError) come before
  // anything is created; file errors after that leave at worst a staging folder.
  void enqueue(const CaptureRequest& request,
               const std::vector<std::filesystem::path>& files) const;

  // ---- reading an item

  // The checked request of the entry `item` ("<expectedItemId>.capture"). Its files are
  // examined, not read. CaptureInboxError means the item can never be applied; other errors
  // (FileError) that it cannot be applied now.
  static CaptureRequest loadItem(const std::filesystem::path& item,
                                 std::string_view expectedItemId);
  // The bytes of a regular file of at most `limit` bytes, opened without following a link and
  // without blocking.
  static std::string readCaptureFile(const std::filesystem::path& file, std::int64_t limit);

  // ---- applying items (the library)

  // Called with the note of each item just applied; a throw stops the drain (and is rethrown)
  // as a crash at that point would.
  using AfterApply = std::function<void(const std::string& noteId)>;

  // Applies every complete item, in ascending order of the folder names, under one lock per
  // process; returns the notes that received captures, one per item applied and removed.
  // Appends to a note in `busyNoteIds` wait. Refused items go to "rejected", items that fail
  // otherwise stay for the next drain; staging folders older than an hour are removed.
  std::vector<std::string> drain(const NoteStore& store, const AttachmentStore& attachments,
                                 Timestamp now, const std::set<std::string>& busyNoteIds = {},
                                 const AfterApply& afterApply = {}) const;

  // The text a capture puts into a note: the text when not empty, then each link, joined by a
  // blank line.
  static std::string captureBody(const std::string& text, const std::vector<std::string>& links);
  // `existing` followed by what it lacks of two final line feeds, then `body`.
  static std::string appendedText(const std::string& existing, const std::string& body);
  // The stored names of a request's files: sanitized, then numbered apart by key.
  static std::vector<std::string> attachmentNames(const std::vector<std::string>& files);

  // Moves a refused item into "rejected" (dated now), or removes it when it cannot be moved.
  void reject(const std::filesystem::path& item, Timestamp now) const;
  // The same for the entry `name` of the inbox folder held open.
  void reject(const FolderHandle& inbox, const std::string& name, Timestamp now) const;
  // Keeps the rejected entries of the last 7 days (and not over a day ahead), newest 20.
  void pruneRejected(Timestamp now) const;

  // Whether the container can be used: a probe file written, read back and removed. Creates
  // the container (mode 0700) when it is missing. Never throws.
  static bool probeContainer(const std::filesystem::path& container) noexcept;

  // Test hook: runs when an item's folder has been opened, before it is read ("readItem"), and
  // before an applied item's folder is removed ("removeItem"); a throw at "removeItem" fails
  // the removal as a file system error would.
  using StepHook = void (*)(const char* step, const std::string& itemId);
  static void setStepHook(StepHook hook) noexcept;

 private:
  std::filesystem::path rejectedFolder() const { return directory / rejectedFolderName; }
  void pruneReceipts(const NoteStore& store, Timestamp now) const;
  void removeStaleStaging(const FolderHandle& inbox, const std::string& name, Timestamp now) const;
  // Applies one item; the note it went to, or nothing when it waits.
  std::optional<std::string> handleItem(const NoteStore& store, const AttachmentStore& attachments,
                                        const FolderHandle& inbox,
                                        const std::filesystem::path& item,
                                        const std::string& itemId, Timestamp now,
                                        const std::set<std::string>& busyNoteIds,
                                        const AfterApply& afterApply) const;
  static std::optional<std::string> appendToNote(const CaptureRequest& request,
                                                 const std::string& target,
                                                 const AttachmentFiles& files,
                                                 const std::filesystem::path& item,
                                                 std::optional<AttachmentFiles::Staged>& holder,
                                                 Timestamp now, Connection& connection);
  static void saveNote(const CaptureRequest& request, const std::string& body, Timestamp now,
                       Connection& connection);
  static void addMissingAttachments(const CaptureRequest& request,
                                    const std::filesystem::path& item, const std::string& noteId,
                                    const AttachmentStore& attachments);
};

// The error that stops a drain when its afterApply hook fails.
struct DrainAbort {
  std::exception_ptr underlying;
};

}  // namespace kivo
