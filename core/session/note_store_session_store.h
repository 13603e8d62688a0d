#pragma once

#include "store/note_session_store.h"
#include "store/note_store.h"

namespace kivo {

// Sessions of ordinary notes read and write through the note store.
class NoteStoreSessionStore final : public NoteSessionStore {
 public:
  explicit NoteStoreSessionStore(NoteStore store) : store_(std::move(store)) {}

  std::optional<Note> note(const std::string& noteId) const override { return store_.note(noteId); }
  Note commitText(const std::string& noteId, const std::string& text, std::int64_t baseRevision,
                  Timestamp date) const override {
    return store_.commitText(noteId, text, baseRevision, date, /*keepModifiedAt=*/false);
  }
  Note conflictCopy(const std::string& noteId, const std::string& text,
                    Timestamp date) const override {
    return store_.conflictCopy(noteId, text, date);
  }
  BrowserRecoveryResult saveRecoveredText(const std::string& noteId, const std::string& text,
                                          std::int64_t baseRevision,
                                          Timestamp date) const override {
    return store_.saveRecoveredText(noteId, text, baseRevision, date);
  }

  const NoteStore& store() const noexcept { return store_; }

 private:
  NoteStore store_;
};

}  // namespace kivo
