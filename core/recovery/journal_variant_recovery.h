#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kivo {

// Recovery of several journals of one note. Only the guard that keeps editing sessions away
// from a note whose variant recovery is under way lives here so far.
struct JournalVariantRecovery {
  JournalVariantRecovery() = delete;

  class Failure : public Error {
   public:
    enum class Kind {
      noPairs,
      tooMany,
      changed,
      unavailable,
      requiresKey,
      sealedAmbiguous,
      partialReplayBlocked,
    };
    explicit Failure(Kind kind);
    Kind kind() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  // SHA-256 of the identifier's UTF-8 bytes as 64 lower-case hexadecimal digits.
  static std::string noteDigestText(std::string_view noteId);
  static std::filesystem::path confirmationMarkerURL(std::string_view noteId,
                                                     const std::filesystem::path& directory);
  static std::filesystem::path abortedMarkerURL(std::string_view noteId,
                                                const std::filesystem::path& directory);

  // Returns when the note has neither marker in `directory`; throws requiresKey for a
  // confirmation marker, partialReplayBlocked for an aborted one, and unavailable when the
  // folder cannot be examined.
  static void hasMarker(std::string_view noteId, const std::filesystem::path& directory);
};

}  // namespace kivo
