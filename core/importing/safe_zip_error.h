#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/error.h"

namespace kivo {

// Why an archive from outside was refused or could not be extracted. what() is the sentence the
// importers show after "archive refused: ".
class SafeZipError : public Error {
 public:
  enum class Kind {
    damaged,
    unsupportedFlags,
    unsupportedMethod,
    unsupportedCreator,
    localHeaderMismatch,
    unsafePath,
    tooManyEntries,
    tooManyFolders,
    tooDeep,
    entryTooLarge,
    totalTooLarge,
    writeFailed,
    cleanupFailed,
    cannotOpen,
    notAZip,
    multipleEndRecords,
    directoryNotAtEnd,
    directoryTooLarge,
    zip64,
    multiDisk,
    encrypted,
    dataDescriptorMismatch,
    layoutMismatch,
    sizeMismatch,
    crcMismatch,
    symbolicLink,
    specialFile,
    duplicateName,
    nameCollision,
    destinationNotEmpty,
  };

  // The cases without payload.
  explicit SafeZipError(Kind kind);

  static SafeZipError damaged(std::string reason);
  static SafeZipError unsupportedFlags(std::uint16_t bits);
  static SafeZipError unsupportedMethod(std::uint16_t method);
  static SafeZipError unsupportedCreator(std::uint8_t creator);
  static SafeZipError localHeaderMismatch(std::string field);
  static SafeZipError unsafePath(std::string reason);
  static SafeZipError tooManyEntries(std::int64_t limit);
  static SafeZipError tooManyFolders(std::int64_t limit);
  static SafeZipError tooDeep(std::int64_t limit);
  static SafeZipError entryTooLarge(std::uint64_t limit);
  static SafeZipError totalTooLarge(std::uint64_t limit);
  static SafeZipError writeFailed(std::int32_t code);
  static SafeZipError cleanupFailed(const SafeZipError& after);

  Kind kind() const noexcept { return kind_; }
  // damaged: the reason; localHeaderMismatch: the field; unsafePath: the reason.
  const std::string& detail() const noexcept { return detail_; }
  // unsupportedFlags, unsupportedMethod, unsupportedCreator: the value found; the limit cases:
  // the limit exceeded; writeFailed: the error number.
  std::uint64_t number() const noexcept { return number_; }
  // cleanupFailed: the error that stopped the extraction; null otherwise.
  const SafeZipError* after() const noexcept { return after_.get(); }

  // Same case and payload, a carried error included.
  friend bool operator==(const SafeZipError& a, const SafeZipError& b) noexcept;

  // "n bytes" below one MiB, otherwise whole MiB rounded down and "MB".
  static std::string sizeText(std::uint64_t bytes);

 private:
  SafeZipError(Kind kind, std::string detail, std::uint64_t number,
               std::shared_ptr<const SafeZipError> after);

  Kind kind_;
  std::string detail_;
  std::uint64_t number_;
  std::shared_ptr<const SafeZipError> after_;
};

}  // namespace kivo
