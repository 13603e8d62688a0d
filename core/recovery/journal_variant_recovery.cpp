#include "recovery/journal_variant_recovery.h"

#include <sys/stat.h>

#include <cerrno>

#include "crypto/digest.h"

namespace kivo {
namespace {

std::string messageFor(JournalVariantRecovery::Failure::Kind kind) {
  using Kind = JournalVariantRecovery::Failure::Kind;
  switch (kind) {
    case Kind::noPairs:
      return "No journal of the note was found.";
    case Kind::tooMany:
      return "The note has too many journals to recover at once.";
    case Kind::changed:
      return "The journals of the note changed during the recovery.";
    case Kind::unavailable:
      return "The journals of the note could not be read.";
    case Kind::requiresKey:
      return "The notes password is needed to finish recovering this note.";
    case Kind::sealedAmbiguous:
      return "The locked journals of the note cannot be told apart.";
    case Kind::partialReplayBlocked:
      return "A recovery of this note is not finished yet.";
  }
  return "The journals of the note could not be recovered.";
}

// Whether something exists at `path`, without following a symbolic link.
bool entryExists(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  throw JournalVariantRecovery::Failure(JournalVariantRecovery::Failure::Kind::unavailable);
}

}  // namespace

JournalVariantRecovery::Failure::Failure(Kind kind) : Error(messageFor(kind)), kind_(kind) {}

std::string JournalVariantRecovery::noteDigestText(std::string_view noteId) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest = sha256(noteId);
  std::string text;
  text.reserve(64);
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::filesystem::path JournalVariantRecovery::confirmationMarkerURL(
    std::string_view noteId, const std::filesystem::path& directory) {
  return directory / (".variant-confirm-" + noteDigestText(noteId) + ".json");
}

std::filesystem::path JournalVariantRecovery::abortedMarkerURL(
    std::string_view noteId, const std::filesystem::path& directory) {
  return directory / (".variant-aborted-" + noteDigestText(noteId) + ".json");
}

void JournalVariantRecovery::hasMarker(std::string_view noteId,
                                       const std::filesystem::path& directory) {
  if (entryExists(confirmationMarkerURL(noteId, directory)))
    throw Failure(Failure::Kind::requiresKey);
  if (entryExists(abortedMarkerURL(noteId, directory))) {
    throw Failure(Failure::Kind::partialReplayBlocked);
  }
}

}  // namespace kivo
