/*
 * Runs VoiceRecordingRecovery on the given folder with its isUsableRecording check and returns its
 * count.
 */
#include "environment/voice_recording_launch.h"

#include "voice/voice_recording_recovery.h"

namespace kivo {

std::int64_t VoiceRecordingLaunchStep::recover(const NoteStore& store,
                                               const AttachmentStore& attachments,
                                               const std::filesystem::path& recordings) {
  // Both fields are set before the call, so a recovery that throws is still recorded.
  ++runs;
  lastFolder = recordings;
  return VoiceRecordingRecovery::recover(store, attachments, recordings,
                                         VoiceRecordingRecovery::isUsableRecording);
}

}  // namespace kivo
