#include "attachments/attachment_retention.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "attachments/attachment_files.h"

namespace kivo {

void AttachmentRetention::setCurrentToken(std::function<int()> source) {
  std::lock_guard lock(tokenMutex_);
  currentToken_ = std::move(source);
}

std::function<int()> AttachmentRetention::tokenSource() const {
  std::lock_guard lock(tokenMutex_);
  return currentToken_;
}

void AttachmentRetention::retain(const std::string& noteId) {
  std::lock_guard lock(retainedMutex_);
  int& count = retained_[noteId];
  // Retains without releases beyond any real number of sessions: a defect of the caller.
  if (count == INT_MAX) std::abort();
  ++count;
}

void AttachmentRetention::release(const std::string& noteId) {
  std::lock_guard lock(retainedMutex_);
  auto entry = retained_.find(noteId);
  if (entry == retained_.end()) return;
  if (entry->second < 2) {
    retained_.erase(entry);
  } else {
    --entry->second;
  }
}

bool AttachmentRetention::isRetained(const std::string& noteId) const {
  std::lock_guard lock(retainedMutex_);
  return retained_.count(noteId) > 0;
}

void AttachmentRetention::hold(const std::vector<std::string>& filenames, const std::string& noteId,
                               Timestamp now) {
  std::vector<std::string> keys;
  keys.reserve(filenames.size());
  for (const auto& name : filenames) keys.push_back(AttachmentFiles::filenameKey(name));
  const Timestamp until = now + holdDuration;

  std::lock_guard lock(heldMutex_);
  std::erase_if(held_, [&](const Held& hold) {
    return hold.noteId == noteId && std::find(keys.begin(), keys.end(), hold.key) != keys.end();
  });
  for (auto& key : keys) held_.push_back({noteId, std::move(key), std::nullopt, until});
}

void AttachmentRetention::stampHolds() {
  std::function<int()> source = tokenSource();
  if (!source) return;
  const int token = source();  // no lock held: the source may take its own
  std::lock_guard lock(heldMutex_);
  for (auto& hold : held_)
    if (!hold.token) hold.token = token;
}

bool AttachmentRetention::isHeld(const std::string& filename, const std::string& noteId,
                                 Timestamp now) {
  std::function<int()> source = tokenSource();
  std::optional<int> token;
  if (source) token = source();
  const std::string key = AttachmentFiles::filenameKey(filename);

  std::lock_guard lock(heldMutex_);
  std::erase_if(held_, [&](const Held& hold) {
    if (hold.until <= now) return true;
    return token && hold.token && *hold.token != *token;
  });
  return std::any_of(held_.begin(), held_.end(),
                     [&](const Held& hold) { return hold.noteId == noteId && hold.key == key; });
}

}  // namespace kivo
