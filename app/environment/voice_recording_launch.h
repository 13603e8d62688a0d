#pragma once

#include <cstdint>
#include <filesystem>

#include "attachments/attachment_store.h"
#include "store/note_store.h"

namespace kivo {

// The launch step for voice recordings: what a quit or a crash left in the recordings folder is
// attached to its note or removed, before any voice note can start.
class VoiceRecordingLaunchStep {
 public:
  // The number of leftover recordings attached; VoiceRecoveryError when some could not be
  // removed (the next launch tries again).
  std::int64_t recover(const NoteStore& store, const AttachmentStore& attachments,
                       const std::filesystem::path& recordings);
  int runs = 0;
  std::filesystem::path lastFolder;
};

}  // namespace kivo
