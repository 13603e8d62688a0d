#include "attachments/attachment_retention.h"

#include <algorithm>

#include "attachments/attachment_files.h"

namespace kivo {

bool AttachmentRetention::isRetained(const std::string& noteId) const {
  std::lock_guard lock(retainedMutex_);
  return retained_.count(noteId) > 0;
}

bool AttachmentRetention::isHeld(const std::string& filename, const std::string& noteId,
                                 Timestamp now) {
  std::function<int()> source;
  {
    std::lock_guard lock(tokenMutex_);
    source = currentToken_;
  }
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
