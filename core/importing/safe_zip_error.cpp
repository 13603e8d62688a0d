#include "importing/safe_zip_error.h"

#include <cstdio>
#include <utility>

namespace kivo {

namespace {

std::string hexText(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string textOf(SafeZipError::Kind kind, const std::string& detail, std::uint64_t number,
                   const SafeZipError* after) {
  using Kind = SafeZipError::Kind;
  const std::string n = std::to_string(number);
  switch (kind) {
    case Kind::damaged:
      return "the archive is damaged: " + detail;
    case Kind::unsupportedFlags:
      return "the archive uses unsupported options (flags 0x" + hexText(number) + ")";
    case Kind::unsupportedMethod:
      return "the archive uses an unsupported compression method (" + n + ")";
    case Kind::unsupportedCreator:
      return "the archive was made on an unsupported system (" + n + ")";
    case Kind::localHeaderMismatch:
      return "an entry's local header disagrees with the central directory (" + detail + ")";
    case Kind::unsafePath:
      return "an entry path is unsafe (" + detail + ")";
    case Kind::tooManyEntries:
      return "the archive has more than " + n + " entries";
    case Kind::tooManyFolders:
      return "the archive has more than " + n + " folders";
    case Kind::tooDeep:
      return "an entry path has more than " + n + " parts";
    case Kind::entryTooLarge:
      return "an entry is larger than " + SafeZipError::sizeText(number);
    case Kind::totalTooLarge:
      return "the archive expands to more than " + SafeZipError::sizeText(number);
    case Kind::writeFailed:
      return "the archive could not be extracted (errno " +
             std::to_string(static_cast<std::int32_t>(number)) + ")";
    case Kind::cleanupFailed:
      return std::string(after ? after->what() : "") +
             "; its partly extracted files could not all be removed";
    case Kind::cannotOpen:
      return "the archive could not be opened";
    case Kind::notAZip:
      return "not a zip archive";
    case Kind::multipleEndRecords:
      return "the archive has more than one end record";
    case Kind::directoryNotAtEnd:
      return "the archive's central directory does not end at its end record";
    case Kind::directoryTooLarge:
      return "the archive's central directory is too large";
    case Kind::zip64:
      return "ZIP64 archives are not supported";
    case Kind::multiDisk:
      return "multi-part zip archives are not supported";
    case Kind::encrypted:
      return "the archive is encrypted";
    case Kind::dataDescriptorMismatch:
      return "an entry's data descriptor disagrees with the central directory";
    case Kind::layoutMismatch:
      return "the archive's entries leave gaps or overlap";
    case Kind::sizeMismatch:
      return "an entry's data does not have its declared size";
    case Kind::crcMismatch:
      return "an entry's data does not match its checksum";
    case Kind::symbolicLink:
      return "the archive contains a symbolic link";
    case Kind::specialFile:
      return "the archive contains a special file";
    case Kind::duplicateName:
      return "the archive names an entry twice";
    case Kind::nameCollision:
      return "two entries name the same file (ignoring case and Unicode normalization)";
    case Kind::destinationNotEmpty:
      return "the extraction folder is not empty";
  }
  return "the archive could not be read";
}

}  // namespace

SafeZipError::SafeZipError(Kind kind, std::string detail, std::uint64_t number,
                           std::shared_ptr<const SafeZipError> after)
    : Error(textOf(kind, detail, number, after.get())),
      kind_(kind),
      detail_(std::move(detail)),
      number_(number),
      after_(std::move(after)) {}

SafeZipError::SafeZipError(Kind kind) : SafeZipError(kind, {}, 0, nullptr) {}

SafeZipError SafeZipError::damaged(std::string reason) {
  return {Kind::damaged, std::move(reason), 0, nullptr};
}
SafeZipError SafeZipError::unsupportedFlags(std::uint16_t bits) {
  return {Kind::unsupportedFlags, {}, bits, nullptr};
}
SafeZipError SafeZipError::unsupportedMethod(std::uint16_t method) {
  return {Kind::unsupportedMethod, {}, method, nullptr};
}
SafeZipError SafeZipError::unsupportedCreator(std::uint8_t creator) {
  return {Kind::unsupportedCreator, {}, creator, nullptr};
}
SafeZipError SafeZipError::localHeaderMismatch(std::string field) {
  return {Kind::localHeaderMismatch, std::move(field), 0, nullptr};
}
SafeZipError SafeZipError::unsafePath(std::string reason) {
  return {Kind::unsafePath, std::move(reason), 0, nullptr};
}
SafeZipError SafeZipError::tooManyEntries(std::int64_t limit) {
  return {Kind::tooManyEntries, {}, static_cast<std::uint64_t>(limit), nullptr};
}
SafeZipError SafeZipError::tooManyFolders(std::int64_t limit) {
  return {Kind::tooManyFolders, {}, static_cast<std::uint64_t>(limit), nullptr};
}
SafeZipError SafeZipError::tooDeep(std::int64_t limit) {
  return {Kind::tooDeep, {}, static_cast<std::uint64_t>(limit), nullptr};
}
SafeZipError SafeZipError::entryTooLarge(std::uint64_t limit) {
  return {Kind::entryTooLarge, {}, limit, nullptr};
}
SafeZipError SafeZipError::totalTooLarge(std::uint64_t limit) {
  return {Kind::totalTooLarge, {}, limit, nullptr};
}
SafeZipError SafeZipError::writeFailed(std::int32_t code) {
  return {Kind::writeFailed, {}, static_cast<std::uint32_t>(code), nullptr};
}
SafeZipError SafeZipError::cleanupFailed(const SafeZipError& after) {
  return {Kind::cleanupFailed, {}, 0, std::make_shared<const SafeZipError>(after)};
}

bool operator==(const SafeZipError& a, const SafeZipError& b) noexcept {
  if (a.kind_ != b.kind_ || a.detail_ != b.detail_ || a.number_ != b.number_) return false;
  if (!a.after_ || !b.after_) return !a.after_ && !b.after_;
  return *a.after_ == *b.after_;
}

std::string SafeZipError::sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1'048'576;
  if (bytes < kMiB) return std::to_string(bytes) + " bytes";
  return std::to_string(bytes / kMiB) + " MB";
}

}  // namespace kivo
