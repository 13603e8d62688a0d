#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>

#include "archive/zip_format.h"
#include "archive/zip_records.h"
#include "foundation/canonical_key.h"
#include "foundation/utf8.h"
#include "importing/safe_zip.h"

namespace kivo {

namespace {

constexpr std::uint32_t kEndSignature = zip::endSignature;
constexpr std::uint32_t kDescriptorSignature = zip::descriptorSignature;
constexpr std::uint32_t kZip64LocatorSignature = zip::zip64LocatorSignature;
constexpr std::size_t kEndRecordBytes = zip::endRecordBytes;
constexpr std::size_t kLocalHeaderBytes = zip::localHeaderBytes;
// 22 bytes of end record and the longest comment.
constexpr std::size_t kMaxTailBytes = kEndRecordBytes + 65'535;
// Extracted paths stay below the usual path length limit.
constexpr std::size_t kMaxExtractedPathBytes = 1'024;

using zip::read16;
using zip::read32;

std::string readBytes(int fd, std::uint64_t fileSize, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  SafeZip::readExactly(fd, fileSize, offset, bytes.data(), length);
  return bytes;
}

bool hasSignatureAt(std::string_view bytes, std::size_t at, std::uint32_t signature) noexcept {
  return at + 4 <= bytes.size() && read32(bytes.data() + at) == signature;
}

// Creator systems whose names and attributes we understand: MS-DOS, UNIX, Windows NTFS, VFAT,
// OS X.
bool isAcceptedCreator(std::uint8_t creator) noexcept {
  static const std::set<std::uint8_t> accepted{0, 3, 10, 14, 19};
  return accepted.count(creator) != 0;
}

// The tree of every entry name, to find duplicates and names that collide once case and
// Unicode normalisation are ignored, and to count folders.
class NameTable {
 public:
  explicit NameTable(const SafeZip::Limits& limits) : limits_(limits) { nodes_.emplace_back(); }

  void insert(std::string_view raw, const std::vector<std::string>& components, bool isFolder) {
    if (static_cast<std::int64_t>(components.size()) > limits_.maxDepth)
      throw SafeZipError::tooDeep(limits_.maxDepth);
    if (!exact_.emplace(raw).second) throw SafeZipError(SafeZipError::Kind::duplicateName);
    std::size_t current = 0;
    for (std::size_t i = 0; i < components.size(); ++i) {
      const std::string& part = components[i];
      const bool isLast = i + 1 == components.size();
      const bool isFilePart = isLast && !isFolder;
      const bool isExplicitFolder = isLast && isFolder;
      std::string key = CanonicalKey::make(part);
      auto found = nodes_[current].children.find(key);
      if (found != nodes_[current].children.end()) {
        Node& child = nodes_[found->second];
        if (isFilePart || child.isFile || child.spelling != part)
          throw SafeZipError(SafeZipError::Kind::nameCollision);
        if (isExplicitFolder) {
          if (child.isExplicitFolder) throw SafeZipError(SafeZipError::Kind::nameCollision);
          child.isExplicitFolder = true;
        }
        current = found->second;
        continue;
      }
      if (!isFilePart && ++folders_ > limits_.maxFolders)
        throw SafeZipError::tooManyFolders(limits_.maxFolders);
      const std::size_t index = nodes_.size();
      nodes_.push_back(Node{{}, part, isFilePart, isExplicitFolder});
      nodes_[current].children.emplace(std::move(key), index);
      current = index;
    }
  }

 private:
  struct Node {
    std::unordered_map<std::string, std::size_t> children;  // folded part -> node
    std::string spelling;                                   // the part as first seen
    bool isFile = false;
    bool isExplicitFolder = false;
  };

  SafeZip::Limits limits_;
  std::vector<Node> nodes_;
  std::set<std::string, std::less<>> exact_;
  std::int64_t folders_ = 0;
};

struct EndRecord {
  std::uint64_t offset;
  std::uint16_t entries;
  std::uint32_t directorySize;
  std::uint32_t directoryOffset;
};

EndRecord findEndRecord(int fd, std::uint64_t fileSize) {
  if (fileSize < kEndRecordBytes) throw SafeZipError(SafeZipError::Kind::notAZip);
  const std::size_t tailLength =
      static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kMaxTailBytes));
  const std::uint64_t tailStart = fileSize - tailLength;
  const std::string tail = readBytes(fd, fileSize, tailStart, tailLength);
  const std::optional<std::size_t> found = zip::findEndRecord(tail);
  if (!found) throw SafeZipError(SafeZipError::Kind::notAZip);
  if (zip::findEndRecord(tail, *found)) throw SafeZipError(SafeZipError::Kind::multipleEndRecords);
  const std::size_t p = *found;
  const std::size_t commentStart = p + kEndRecordBytes;
  for (std::size_t c = commentStart; c + 4 <= tailLength; ++c) {
    if (hasSignatureAt(tail, c, kEndSignature))
      throw SafeZipError(SafeZipError::Kind::multipleEndRecords);
  }
  const zip::EndRecord record = zip::readEndRecord(tail, p);
  const std::uint16_t disk = record.disk;
  const std::uint16_t directoryDisk = record.directoryDisk;
  const std::uint16_t entriesHere = record.entriesHere;
  const std::uint16_t entries = record.entries;
  const std::uint32_t directorySize = record.directorySize;
  const std::uint32_t directoryOffset = record.directoryOffset;
  if (disk == 0xFFFF || directoryDisk == 0xFFFF || entriesHere == 0xFFFF || entries == 0xFFFF ||
      directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
    throw SafeZipError(SafeZipError::Kind::zip64);
  if (disk != 0 || directoryDisk != 0 || entriesHere != entries)
    throw SafeZipError(SafeZipError::Kind::multiDisk);
  return {tailStart + p, entries, directorySize, directoryOffset};
}

}  // namespace

void SafeZip::readExactly(int fd, std::uint64_t fileSize, std::uint64_t offset, void* out,
                          std::size_t length) {
  if (offset > fileSize || fileSize - offset < length)
    throw SafeZipError::damaged("the archive is truncated");
  auto* cursor = static_cast<char*>(out);
  while (length > 0) {
    const ssize_t got = ::pread(fd, cursor, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SafeZipError::damaged("the archive could not be read");
    }
    if (got == 0) throw SafeZipError::damaged("the archive is truncated");
    cursor += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
}

void SafeZip::checkExtraFields(std::string_view block) {
  const std::optional<std::size_t> left =
      zip::forEachExtraField(block, [](std::uint16_t id, std::string_view) {
        if (id == 0x0001) throw SafeZipError(SafeZipError::Kind::zip64);
      });
  if (left != 0) throw SafeZipError::damaged("an extra field is damaged");
}

std::string SafeZip::checkName(std::string_view raw, const Limits& limits) {
  if (raw.empty()) throw SafeZipError::unsafePath("empty");
  if (static_cast<std::int64_t>(raw.size()) > limits.maxNameBytes)
    throw SafeZipError::unsafePath("too long");
  if (!detail::isValidUtf8(raw)) throw SafeZipError::unsafePath("not UTF-8");
  for (std::size_t i = 0; i < raw.size();) {
    const detail::Utf8Scalar scalar = detail::decodeUtf8(raw, i);
    if (scalar.value <= 0x1F || (scalar.value >= 0x7F && scalar.value <= 0x9F))
      throw SafeZipError::unsafePath("control character");
    i += scalar.length;
  }
  if (raw.find('\\') != std::string_view::npos) throw SafeZipError::unsafePath("backslash");
  if (raw.front() == '/') throw SafeZipError::unsafePath("absolute");
  return std::string(raw);
}

std::vector<std::string> SafeZip::splitPath(
    std::string_view path, const std::optional<std::filesystem::path>& destination) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty()) throw SafeZipError::unsafePath("empty part");
    if (part == "." || part == "..") throw SafeZipError::unsafePath("..");
    if (part.size() > 255) throw SafeZipError::unsafePath("too long");
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string& first = parts.front();
  const auto isAsciiLetter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (first.size() >= 2 && first[1] == ':' && isAsciiLetter(first[0]))
    throw SafeZipError::unsafePath("drive letter");
  const std::size_t prefix = destination ? destination->string().size() + 1 : 1;
  if (prefix + path.size() >= kMaxExtractedPathBytes) throw SafeZipError::unsafePath("too long");
  return parts;
}

void SafeZip::checkAttributes(std::uint32_t external, bool isDirectory) {
  if (external > 0xFFFF) {
    switch ((external >> 16) & 0xF000) {
      case 0:
        break;
      case 0x4000:
        if (!isDirectory) throw SafeZipError(SafeZipError::Kind::specialFile);
        break;
      case 0x8000:
        if (isDirectory) throw SafeZipError(SafeZipError::Kind::specialFile);
        break;
      case 0xA000:
        throw SafeZipError(SafeZipError::Kind::symbolicLink);
      default:
        throw SafeZipError(SafeZipError::Kind::specialFile);
    }
  }
  if (external & 0x400) throw SafeZipError(SafeZipError::Kind::symbolicLink);
  if (external & (0x08 | 0x40)) throw SafeZipError(SafeZipError::Kind::specialFile);
  if ((external & 0x10) && !isDirectory) throw SafeZipError(SafeZipError::Kind::specialFile);
}

void SafeZip::checkLocalHeader(int fd, std::uint64_t fileSize, Entry& entry, std::uint64_t bound) {
  if (bound < entry.localOffset || bound - entry.localOffset < kLocalHeaderBytes)
    throw SafeZipError::damaged("an entry lies outside the archive");
  const std::optional<zip::LocalHeader> header =
      zip::readLocalHeader(readBytes(fd, fileSize, entry.localOffset, kLocalHeaderBytes));
  if (!header) throw SafeZipError::damaged("a local header is missing");
  if (header->flags != entry.flags) throw SafeZipError::localHeaderMismatch("flags");
  if (header->method != entry.method) throw SafeZipError::localHeaderMismatch("method");
  const std::uint32_t crc = header->crc;
  const std::uint32_t compressedSize = header->compressedSize;
  const std::uint32_t size = header->size;
  const std::uint16_t nameLength = header->nameLength;
  const std::uint16_t extraLength = header->extraLength;
  const std::uint64_t dataStart = entry.localOffset + kLocalHeaderBytes + nameLength + extraLength;
  if (dataStart > bound) throw SafeZipError::damaged("an entry lies outside the archive");
  const std::string variable = readBytes(fd, fileSize, entry.localOffset + kLocalHeaderBytes,
                                         std::size_t{nameLength} + extraLength);
  const std::string_view name(variable.data(), nameLength);
  if (name != std::string_view(reinterpret_cast<const char*>(entry.nameBytes.data()),
                               entry.nameBytes.size()))
    throw SafeZipError::localHeaderMismatch("name");
  checkExtraFields(std::string_view(variable).substr(nameLength));
  entry.dataStart = dataStart;
  if (entry.compressedSize > bound - dataStart)
    throw SafeZipError::damaged("an entry lies outside the archive");
  const std::uint64_t dataEnd = dataStart + entry.compressedSize;
  const bool matches =
      crc == entry.crc && compressedSize == entry.compressedSize && size == entry.size;
  if (entry.flags & 0x0008) {
    if (!matches && !(crc == 0 && compressedSize == 0 && size == 0))
      throw SafeZipError::localHeaderMismatch("sizes");
    const std::size_t available =
        static_cast<std::size_t>(std::min<std::uint64_t>(16, bound - dataEnd));
    const std::string descriptor = readBytes(fd, fileSize, dataEnd, available);
    const auto holdsCentralValues = [&](std::size_t at) {
      return read32(descriptor.data() + at) == entry.crc &&
             read32(descriptor.data() + at + 4) == entry.compressedSize &&
             read32(descriptor.data() + at + 8) == entry.size;
    };
    if (available == 16 && read32(descriptor.data()) == kDescriptorSignature &&
        holdsCentralValues(4)) {
      entry.end = dataEnd + 16;
    } else if (available >= 12 && holdsCentralValues(0)) {
      entry.end = dataEnd + 12;
    } else {
      throw SafeZipError(SafeZipError::Kind::dataDescriptorMismatch);
    }
    return;
  }
  if (!matches) throw SafeZipError::localHeaderMismatch("sizes");
  entry.end = dataEnd;
}

std::vector<SafeZip::Entry> SafeZip::readDirectory(
    int fd, std::uint64_t fileSize, const std::optional<std::filesystem::path>& destination,
    const Limits& limits) {
  const EndRecord end = findEndRecord(fd, fileSize);
  if (end.entries > limits.maxEntries) throw SafeZipError::tooManyEntries(limits.maxEntries);
  if (std::uint64_t{end.directoryOffset} + end.directorySize != end.offset) {
    if (end.offset >= 20) {
      char locator[4];
      readExactly(fd, fileSize, end.offset - 20, locator, sizeof locator);
      if (read32(locator) == kZip64LocatorSignature) throw SafeZipError(SafeZipError::Kind::zip64);
    }
    throw SafeZipError(SafeZipError::Kind::directoryNotAtEnd);
  }
  if (end.directorySize > limits.maxDirectoryBytes)
    throw SafeZipError(SafeZipError::Kind::directoryTooLarge);
  const std::string directory = readBytes(fd, fileSize, end.directoryOffset, end.directorySize);
  NameTable names(limits);

  std::vector<Entry> entries;
  entries.reserve(end.entries);
  std::uint64_t declaredTotal = 0;
  std::size_t at = 0;
  for (std::uint16_t i = 0; i < end.entries; ++i) {
    const std::optional<zip::CentralRecord> record = zip::readCentralRecord(directory, at);
    if (!record) throw SafeZipError::damaged("the central directory is damaged");
    const std::uint8_t creator = record->creator;
    const std::uint16_t flags = record->flags;
    const std::uint16_t method = record->method;
    const std::uint32_t crc = record->crc;
    const std::uint32_t compressedSize = record->compressedSize;
    const std::uint32_t size = record->size;
    const std::uint16_t diskStart = record->diskStart;
    const std::uint32_t external = record->external;
    const std::uint32_t localOffset = record->localOffset;
    const std::string_view raw = record->name;
    const std::string_view extra = record->extra;
    at += record->length;

    if (compressedSize == 0xFFFFFFFF || size == 0xFFFFFFFF || localOffset == 0xFFFFFFFF ||
        diskStart == 0xFFFF)
      throw SafeZipError(SafeZipError::Kind::zip64);
    checkExtraFields(extra);
    if (diskStart != 0) throw SafeZipError(SafeZipError::Kind::multiDisk);
    if (flags & 0x2041) throw SafeZipError(SafeZipError::Kind::encrypted);
    if (flags & 0xD7B0) throw SafeZipError::unsupportedFlags(flags & 0xD7B0);
    if (method & 0xFFF7) throw SafeZipError::unsupportedMethod(method);
    if (!isAcceptedCreator(creator)) throw SafeZipError::unsupportedCreator(creator);

    Entry entry;
    std::string name = checkName(raw, limits);
    entry.isDirectory = name.back() == '/';
    if (entry.isDirectory) name.pop_back();
    entry.components = splitPath(name, destination);
    entry.path = std::move(name);
    checkAttributes(external, entry.isDirectory);
    if (entry.isDirectory && (crc != 0 || compressedSize != 0 || size != 0))
      throw SafeZipError::damaged("a folder entry holds data");
    if (size > limits.maxEntryBytes) throw SafeZipError::entryTooLarge(limits.maxEntryBytes);
    declaredTotal += size;
    if (declaredTotal > limits.maxTotalBytes)
      throw SafeZipError::totalTooLarge(limits.maxTotalBytes);
    if (method == 0 && compressedSize != size) throw SafeZipError(SafeZipError::Kind::sizeMismatch);
    names.insert(raw, entry.components, entry.isDirectory);

    entry.nameBytes.assign(raw.begin(), raw.end());
    entry.flags = flags;
    entry.method = method;
    entry.crc = crc;
    entry.compressedSize = compressedSize;
    entry.size = size;
    entry.localOffset = localOffset;
    entries.push_back(std::move(entry));
  }
  if (at != directory.size()) throw SafeZipError(SafeZipError::Kind::directoryNotAtEnd);

  for (Entry& entry : entries) checkLocalHeader(fd, fileSize, entry, end.directoryOffset);

  // Entries must tile the file from offset 0 to the central directory: no stub in front, no
  // gap, no overlap, no shared data.
  std::vector<const Entry*> byOffset;
  byOffset.reserve(entries.size());
  for (const Entry& entry : entries) byOffset.push_back(&entry);
  std::sort(byOffset.begin(), byOffset.end(),
            [](const Entry* a, const Entry* b) { return a->localOffset < b->localOffset; });
  std::uint64_t expected = 0;
  for (const Entry* entry : byOffset) {
    if (entry->localOffset != expected) throw SafeZipError(SafeZipError::Kind::layoutMismatch);
    expected = entry->end;
  }
  if (expected != end.directoryOffset) throw SafeZipError(SafeZipError::Kind::layoutMismatch);
  return entries;
}

}  // namespace kivo
