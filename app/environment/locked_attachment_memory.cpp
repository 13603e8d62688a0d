#include "environment/locked_attachment_memory.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "crypto/note_privacy_error.h"
#include "foundation/filename_key.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "vault/note_vault.h"
#include "vault/privacy_error_code.h"

namespace kivo {

LockedAttachmentMemory::LockedAttachmentMemory(NoteStore store, NoteVault& vault,
                                               MainExecutor& main, BackgroundWorker& worker)
    : decrypt([](const LockedNoteAccess& access, const std::string& fileName,
                 const std::string& noteId, std::uint64_t limit) {
        return access.decryptAttachmentData(fileName, noteId, limit);
      }),
      store_(std::move(store)),
      vault_(vault),
      main_(main),
      worker_(worker) {}

LockedAttachmentMemory::~LockedAttachmentMemory() = default;

std::string LockedAttachmentMemory::cacheKey(const std::string& kind, const std::string& noteId,
                                             const std::string& fileName) {
  return kind + "|" + noteId + "|" + FilenameKey::make(fileName);
}

bool LockedAttachmentMemory::isNoteLocked(const std::string& noteId) const {
  try {
    const auto note = store_.note(noteId);
    return note && note->isLocked;
  } catch (const std::exception&) {
    return false;
  }
}

void LockedAttachmentMemory::notRead(const std::string& noteId, const std::string& code) const {
  Log::of("app").error("locked attachment of note " + noteId + " not read: " + code);
}

void LockedAttachmentMemory::attachmentData(const std::string& noteId, const std::string& fileName,
                                            std::function<void(Bytes)> done) {
  const std::shared_ptr<LockedNoteAccess> access = vault_.access();
  if (!access) return done(std::nullopt);
  const std::string key = cacheKey("data", noteId, fileName);
  if (const auto it = entries.find(key); it != entries.end()) return done(it->second);

  std::size_t size = 0;
  try {
    size = static_cast<std::size_t>(access->attachmentPlaintextSize(fileName, noteId));
  } catch (const std::exception& error) {
    notRead(noteId, privacyErrorCode(error));
    return done(std::nullopt);
  }
  // Refused before anything is decrypted.
  if (size > attachmentLimit) {
    notRead(noteId, privacyErrorCode(NotePrivacyError(NotePrivacyError::Kind::attachmentTooLarge)));
    return done(std::nullopt);
  }
  while (cachedByteCount + inFlightBytes + size > byteLimit) {
    if (order.empty()) {
      notRead(noteId, "attachmentTooLarge");
      return done(std::nullopt);
    }
    evict(order.front());
  }
  peakByteCount = std::max(peakByteCount, cachedByteCount + inFlightBytes + size);
  inFlightBytes += size;

  worker_.run([this, life = std::weak_ptr<int>(life_), access, fileName, noteId, key, size,
               decrypt = decrypt, done = std::move(done)]() mutable {
    std::optional<std::string> bytes;
    std::exception_ptr failure;
    try {
      bytes = decrypt(*access, fileName, noteId, size);
    } catch (...) {
      failure = std::current_exception();
    }
    main_.post([this, life, access, noteId, key, size, bytes = std::move(bytes), failure,
                done = std::move(done)]() mutable {
      if (life.expired()) return done(std::nullopt);
      inFlightBytes -= size;
      if (failure) {
        notRead(noteId, privacyErrorCode(failure));
        return done(std::nullopt);
      }
      // Relocked, or unlocked anew, while decrypting: the bytes are not kept.
      if (vault_.access() != access) return done(std::nullopt);
      std::string data = std::move(*bytes);
      insert(data, key);
      done(std::move(data));
    });
  });
}

void LockedAttachmentMemory::thumbnail(const std::string& noteId, const std::string& fileName,
                                       bool icon, std::function<void(Bytes)> done) {
  const std::shared_ptr<LockedNoteAccess> access = vault_.access();
  if (!access) return done(std::nullopt);
  const std::string key = cacheKey(icon ? "icon" : "preview", noteId, fileName);
  if (const auto it = entries.find(key); it != entries.end()) return done(it->second);
  // Nothing draws thumbnails yet: nothing to decrypt for.
  if (!thumbnailData) return done(std::nullopt);
  attachmentData(noteId, fileName,
                 [this, life = std::weak_ptr<int>(life_), access, fileName, key, icon,
                  done = std::move(done)](Bytes data) {
                   if (life.expired() || !data) return done(std::nullopt);
                   Bytes image = thumbnailData(*data, fileName, icon);
                   if (!image || vault_.access() != access) return done(std::nullopt);
                   insert(*image, key);
                   done(std::move(image));
                 });
}

void LockedAttachmentMemory::insert(std::string bytes, const std::string& key) {
  const std::size_t size = bytes.size();
  if (size > byteLimit) return;
  // A key decrypted twice at once: its first copy goes, so that the counts stay true.
  evict(key);
  while (cachedByteCount + inFlightBytes + size > byteLimit && !order.empty()) evict(order.front());
  if (cachedByteCount + inFlightBytes + size > byteLimit) return;
  entries[key] = std::move(bytes);
  order.push_back(key);
  cachedByteCount += size;
  peakByteCount = std::max(peakByteCount, cachedByteCount + inFlightBytes);
}

void LockedAttachmentMemory::evict(const std::string& key) {
  std::erase(order, key);
  if (const auto it = entries.find(key); it != entries.end()) {
    cachedByteCount -= it->second.size();
    entries.erase(it);
  }
}

void LockedAttachmentMemory::removeAll() {
  entries.clear();
  order.clear();
  cachedByteCount = 0;
}

}  // namespace kivo
