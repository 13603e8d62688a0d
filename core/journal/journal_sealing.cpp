#include "journal/journal_sealing.h"

#include "crypto/aes_gcm.h"
#include "crypto/digest.h"
#include "foundation/base64.h"
#include "foundation/json_string.h"
#include "journal/journal_error.h"

namespace kivo {

std::string JournalSealing::context(std::string_view noteId, std::string_view contextTag) {
  std::string out = "[";
  appendJsonString(out, kContextLabel);
  out.push_back(',');
  appendJsonString(out, noteId);
  out.push_back(',');
  appendJsonString(out, contextTag);
  out.push_back(']');
  return out;
}

std::string JournalSealing::entryTag(std::string_view baseDigest, std::int64_t index,
                                     std::string_view previousDigest) {
  std::string tag(kEntryTag);
  tag.append(baseDigest).append(":").append(std::to_string(index)).append(":");
  tag.append(previousDigest);
  return tag;
}

std::string JournalSealing::digest(std::string_view storedBytes) {
  return base64Encode(sha256(storedBytes));
}

std::string JournalSealing::seal(const SymmetricKey& key, std::string_view magic,
                                 std::string_view noteId, std::string_view contextTag,
                                 std::string_view plaintext) {
  AesGcmSealedBox box = aesGcmSeal(key, plaintext, context(noteId, contextTag));
  std::string out(magic);
  out += base64Encode(box.combined());
  return out;
}

std::string JournalSealing::open(const SymmetricKey& key, std::string_view stored,
                                 std::string_view magic, std::string_view noteId,
                                 std::string_view contextTag) {
  try {
    if (!stored.starts_with(magic))
      throw JournalProtectionError(JournalProtectionError::Kind::authenticationFailed);
    auto combined = base64Decode(stored.substr(magic.size()));
    if (!combined) throw JournalProtectionError(JournalProtectionError::Kind::authenticationFailed);
    return aesGcmOpen(sealedBoxFromCombined(*combined), key, context(noteId, contextTag));
  } catch (const JournalProtectionError&) {
    throw;
  } catch (...) {
    throw JournalProtectionError(JournalProtectionError::Kind::authenticationFailed);
  }
}

}  // namespace kivo
