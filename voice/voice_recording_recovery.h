#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "attachments/attachment_store.h"
#include "db/note.h"
#include "focus/capture_files.h"
#include "foundation/error.h"
#include "store/note_store.h"

namespace kivo {

// Some leftovers of the recordings folder could not be removed; the next launch tries again.
class VoiceRecoveryError : public Error {
 public:
  enum class Kind { notRemoved };

  static VoiceRecoveryError notRemoved(std::int64_t count, std::exception_ptr underlying);

  Kind kind() const noexcept { return Kind::notRemoved; }
  std::int64_t count() const noexcept { return count_; }
  // The first of the failures.
  const std::exception_ptr& underlying() const noexcept { return underlying_; }

 private:
  VoiceRecoveryError(std::int64_t count, std::exception_ptr underlying);
  std::int64_t count_;
  std::exception_ptr underlying_;
};

// At launch, recordings that a quit or a crash left in the recordings folder
// ("Recordings/<note id>/…") are attached to their notes when those can still take them (not
// deleted, locked or in the trash); everything else there is removed. Recordings that are not
// usable yet stay for the next launch.
struct VoiceRecordingRecovery {
  VoiceRecordingRecovery() = delete;

  using UsablePredicate = std::function<bool(const std::filesystem::path&)>;

  // The number of recordings attached. Failed removals are counted and thrown together as
  // notRemoved; a listing or note read error ends the run at once.
  // Removals go through `files`, entry by entry within their folder (never through a link).
  static std::int64_t recover(const NoteStore& store, const AttachmentStore& attachments,
                              const std::filesystem::path& recordings,
                              const UsablePredicate& isUsable,
                              std::shared_ptr<CaptureFiles> files = CaptureFiles::live());
  // Whether the file is a recording worth attaching: it opens as audio with a stream whose
  // sample rate and length are above 0. Any error answers false.
  static bool isUsableRecording(const std::filesystem::path& file) noexcept;
  // Whether a file with the same bytes is linked from the note's text. Throws when the recording
  // cannot be read.
  static bool isAlreadyAttached(const std::filesystem::path& recording, const Note& note,
                                const AttachmentStore& attachments);
  // A stored file of the note, under the recording's name or that name with " 2" … " 20", whose
  // bytes are the recording's: what an interrupted attach already stored.
  static std::optional<std::string> existingCopy(std::string_view data, const std::string& fileName,
                                                 const Note& note,
                                                 const AttachmentStore& attachments);
  // Stores the recording (or reuses its copy) and appends its link line to the note's text.
  static void attach(const std::filesystem::path& recording, const Note& note,
                     const NoteStore& store, const AttachmentStore& attachments);
};

}  // namespace kivo
