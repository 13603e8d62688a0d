#include "voice/voice_recording_recovery.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "focus/capture_lock_guard.h"
#include "foundation/file_operation_error.h"
#include "foundation/log.h"
#include "parser/note_parser.h"
#include "voice/usable_recording.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

const Log& voiceLog() { return Log::of("voice"); }

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "could not read " + file.string());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw std::system_error(EIO, std::generic_category(), "could not read " + file.string());
  return bytes;
}

// Whether the stored file holds exactly these bytes; any error answers false.
bool holdsBytes(const fs::path& stored, std::string_view data) noexcept {
  try {
    std::error_code ec;
    const auto size = fs::file_size(stored, ec);
    if (ec || size != data.size()) return false;
    return readWhole(stored) == data;
  } catch (...) {
    return false;
  }
}

// The entries of a folder by name; a listing error is thrown.
std::vector<fs::directory_entry> listing(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

bool isValidNoteId(const std::string& name) {
  try {
    NoteStore::requireValidNoteId(name);
    return true;
  } catch (...) {
    return false;
  }
}

bool qualifies(const std::optional<Note>& note) {
  return note && !note->deletedAt && !note->isLocked && note->location != NoteLocation::trash;
}

}  // namespace

VoiceRecoveryError::VoiceRecoveryError(std::int64_t count, std::exception_ptr underlying)
    : Error(std::to_string(count) + " leftover voice recordings could not be removed."),
      count_(count),
      underlying_(std::move(underlying)) {}

VoiceRecoveryError VoiceRecoveryError::notRemoved(std::int64_t count,
                                                  std::exception_ptr underlying) {
  return {count, std::move(underlying)};
}

std::int64_t VoiceRecordingRecovery::recover(const NoteStore& store,
                                             const AttachmentStore& attachments,
                                             const fs::path& recordings,
                                             const UsablePredicate& isUsable,
                                             std::shared_ptr<CaptureFiles> files) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(recordings, ec))) return 0;
  std::int64_t failures = 0;
  std::exception_ptr firstError;
  std::int64_t attached = 0;
  auto counted = [&](std::exception_ptr error) {
    ++failures;
    if (!firstError) firstError = std::move(error);
  };
  // Removes a file, a link (never what it points to) or a stray folder; a failure counts.
  auto removeCounted = [&](const fs::path& item) {
    try {
      files->remove(item.parent_path(), item.filename().string());
    } catch (...) {
      counted(std::current_exception());
    }
  };

  try {
    CaptureLockGuard::recoverInterrupted(store, recordings, files);
  } catch (...) {
    counted(std::current_exception());
  }

  for (const auto& entry : listing(recordings)) {
    const std::string name = entry.path().filename().string();
    if (CaptureLockGuard::isPendingCleanupMarker(name)) continue;
    const fs::file_status status = fs::symlink_status(entry.path());
    if (!fs::is_directory(status)) {
      removeCounted(entry.path());
      continue;
    }
    const std::string noteId = name;
    const bool validId = isValidNoteId(noteId);
    for (const auto& file : listing(entry.path())) {
      const fs::file_status fileStatus = fs::symlink_status(file.path());
      if (!fs::is_regular_file(fileStatus)) {
        removeCounted(file.path());
        continue;
      }
      // A folder name that is no note id names no note.
      const std::optional<Note> note = validId ? store.note(noteId) : std::nullopt;
      if (!qualifies(note)) {
        removeCounted(file.path());
        continue;
      }
      if (!isUsable(file.path())) continue;
      try {
        if (!isAlreadyAttached(file.path(), *note, attachments)) {
          attach(file.path(), *note, store, attachments);
          ++attached;
        }
      } catch (...) {
        voiceLog().error("note " + noteId + ": a leftover voice recording could not be attached");
        continue;
      }
      try {
        files->remove(entry.path(), file.path().filename().string());
      } catch (...) {
        voiceLog().error("note " + noteId + ": a leftover voice recording could not be attached");
      }
    }
    try {
      if (files->list(entry.path()).empty()) files->removeFolder(entry.path());
    } catch (...) {
    }
  }

  if (firstError) {
    voiceLog().error(std::to_string(failures) + " leftover voice recordings could not be removed");
    throw VoiceRecoveryError::notRemoved(failures, firstError);
  }
  return attached;
}

bool VoiceRecordingRecovery::isAlreadyAttached(const fs::path& recording, const Note& note,
                                               const AttachmentStore& attachments) {
  const std::string data = readWhole(recording);
  for (const auto& reference : NoteParser::attachmentReferences(note.text)) {
    const std::optional<fs::path> stored = attachments.fileURL(reference.filename, note.id);
    if (stored && holdsBytes(*stored, data)) return true;
  }
  return false;
}

std::optional<std::string> VoiceRecordingRecovery::existingCopy(
    std::string_view data, const std::string& fileName, const Note& note,
    const AttachmentStore& attachments) {
  const std::string base = AttachmentStore::sanitizedFilename(fileName);
  const fs::path basePath(base);
  const std::string stem = basePath.stem().string();
  const std::string ext = basePath.extension().string();  // with its full stop, or empty
  std::vector<std::string> candidates{base};
  for (int n = 2; n <= 20; ++n) candidates.push_back(stem + " " + std::to_string(n) + ext);
  for (const auto& candidate : candidates) {
    const std::optional<fs::path> stored = attachments.fileURL(candidate, note.id);
    if (stored && holdsBytes(*stored, data)) return candidate;
  }
  return std::nullopt;
}

void VoiceRecordingRecovery::attach(const fs::path& recording, const Note& note,
                                    const NoteStore& store, const AttachmentStore& attachments) {
  const std::string data = readWhole(recording);
  std::optional<std::string> stored =
      existingCopy(data, recording.filename().string(), note, attachments);
  const bool isNew = !stored;
  if (isNew) stored = attachments.addFile(recording, note.id);
  std::string text = note.text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += AttachmentMarkdown::link(*stored);
  try {
    store.commitText(note.id, text, note.revision, std::chrono::system_clock::now(), false);
  } catch (...) {
    if (isNew) {
      try {
        attachments.deleteFile(*stored, note.id);
      } catch (...) {
      }
    }
    throw;
  }
}

bool VoiceRecordingRecovery::isUsableRecording(const fs::path& file) noexcept {
  return isUsableRecordingFile(file);
}

}  // namespace kivo
