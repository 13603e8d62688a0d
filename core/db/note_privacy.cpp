#include "db/note_privacy.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace kivo {
namespace {

std::atomic<NotePrivacy::StepHook> stepHook{nullptr};

}  // namespace

void NotePrivacy::requireNoPendingTransition(const std::string& noteId, Connection& connection) {
  auto pending = connection.selectOne<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM privacy_transition WHERE noteId = ?)", noteId);
  if (pending.value_or(0) == 1) throw NotePrivacyError::cleanupPending();
}

void NotePrivacy::requireNoPendingTransitionOrStaging(const std::string& noteId,
                                                      Connection& connection) {
  requireNoPendingTransition(noteId, connection);
  auto staging = connection.selectOne<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM staging_batch WHERE noteId = ?)", noteId);
  if (staging.value_or(0) == 1) throw NotePrivacyError(NotePrivacyError::Kind::pendingAttachments);
}

void NotePrivacy::recordTransition(const std::string& noteId, bool targetLocked,
                                   std::vector<std::string> filenames, Connection& connection) {
  std::sort(filenames.begin(), filenames.end());
  connection.execute(
      "INSERT OR REPLACE INTO privacy_transition(noteId, targetLocked, filenames) VALUES(?, ?, ?)",
      noteId, targetLocked, nlohmann::json(filenames).dump());
}

std::optional<CryptoEnvelope> NotePrivacy::storedEnvelope(Connection& connection) {
  auto statement = connection.prepare("SELECT envelope FROM crypto_envelope WHERE id = 1");
  if (!statement.step()) return std::nullopt;
  return CryptoEnvelope::decode(statement.columnTextView(0));
}

bool NotePrivacy::passwordArrivedBySync(Connection& connection) {
  return connection
      .selectOne<bool>(
          "SELECT EXISTS(SELECT 1 FROM note_password_received) AND "
          "EXISTS(SELECT 1 FROM crypto_envelope)")
      .value_or(false);
}

void NotePrivacy::recordPasswordArrivedBySync(Connection& connection) {
  connection.execute("INSERT OR IGNORE INTO note_password_received(id) VALUES(1)");
}

void NotePrivacy::forgetPasswordArrivedBySync(Connection& connection) {
  connection.execute("DELETE FROM note_password_received");
}

void NotePrivacy::setStepHook(StepHook hook) noexcept { stepHook.store(hook); }

void NotePrivacy::runStepHook(const char* step, const std::string& noteId) {
  if (auto hook = stepHook.load()) hook(step, noteId);
}

std::string NotePrivacy::unreadableNotesText(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " protected note cannot" : " protected notes cannot") +
         " be opened with the current notes password. Their encrypted contents are kept.";
}

}  // namespace kivo
