#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/background_worker.h"
#include "foundation/main_executor.h"
#include "store/note_store.h"

namespace kivo {

class LockedNoteAccess;
class NoteVault;

// Decrypted attachments of locked notes, kept in memory so that the editor shows them while the
// notes are unlocked without any plain copy on disk. Bounded per attachment and in total;
// entries go oldest first (by insertion, reading does not refresh). Main thread only: only the
// decryption runs on the worker, and its bytes are dropped when the notes relocked or unlocked
// anew meanwhile.
class LockedAttachmentMemory final {
 public:
  static constexpr std::size_t defaultAttachmentLimit = 67'108'864;
  static constexpr std::size_t defaultByteLimit = 134'217'728;

  using Bytes = std::optional<std::string>;
  using Decrypt =
      std::function<std::string(const LockedNoteAccess& access, const std::string& fileName,
                                const std::string& noteId, std::uint64_t limit)>;
  // The preview or icon image of an attachment's bytes; none where nothing can be drawn.
  using Thumbnailer =
      std::function<Bytes(const std::string& data, const std::string& fileName, bool icon)>;

  LockedAttachmentMemory(NoteStore store, NoteVault& vault, MainExecutor& main,
                         BackgroundWorker& worker);
  LockedAttachmentMemory(const LockedAttachmentMemory&) = delete;
  LockedAttachmentMemory& operator=(const LockedAttachmentMemory&) = delete;
  ~LockedAttachmentMemory();

  NoteVault& vault() const noexcept { return vault_; }

  // False for a note that is gone or cannot be read.
  bool isNoteLocked(const std::string& noteId) const;
  // The attachment's decrypted bytes, or none; `done` runs on the main thread, maybe before
  // this returns.
  void attachmentData(const std::string& noteId, const std::string& fileName,
                      std::function<void(Bytes)> done);
  void thumbnail(const std::string& noteId, const std::string& fileName, bool icon,
                 std::function<void(Bytes)> done);
  // Drops every entry; bytes in flight and the peak stay.
  void removeAll();

  // "data", "preview" or "icon", the note and the name's comparison form, joined by "|".
  static std::string cacheKey(const std::string& kind, const std::string& noteId,
                              const std::string& fileName);

  std::size_t attachmentLimit = defaultAttachmentLimit;
  std::size_t byteLimit = defaultByteLimit;
  Decrypt decrypt;
  Thumbnailer thumbnailData;

  // The cache's state, read by its users and tests.
  std::map<std::string, std::string> entries;
  std::vector<std::string> order;  // keys, oldest first
  std::size_t inFlightBytes = 0;
  std::size_t cachedByteCount = 0;
  std::size_t peakByteCount = 0;

 private:
  void insert(std::string bytes, const std::string& key);
  void evict(const std::string& key);
  void notRead(const std::string& noteId, const std::string& code) const;

  NoteStore store_;
  NoteVault& vault_;
  MainExecutor& main_;
  BackgroundWorker& worker_;
  // Decryptions that finish after the cache is gone find this expired.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
