#include "journal/journal_sealing.h"

#include <cstdio>

#include "crypto/aes_gcm.h"
#include "crypto/digest.h"
#include "foundation/base64.h"
#include "journal/journal_error.h"

namespace kivo {
namespace {

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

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
    return aesGcmOpen(sealedBoxFromCombined(*combined), key, context(noteId, contextTag),
                      CryptoError::Kind::tampered);
  } catch (const JournalProtectionError&) {
    throw;
  } catch (...) {
    throw JournalProtectionError(JournalProtectionError::Kind::authenticationFailed);
  }
}

}  // namespace kivo
