#include "archive/zip_index.h"

#include <algorithm>
#include <functional>
#include <string>

namespace kivo {

ZipIndex::ZipIndex(const ZipReader& reader) : reader_(reader) {
  reader.forEachEntry([&](const ZipEntry& entry) {
    if (entry.kind != ZipEntry::Kind::file) return;
    items_.push_back({std::hash<std::string_view>{}(entry.path), entry.localOffset,
                      entry.compressedSize, entry.size, entry.crc, entry.method});
  });
  std::sort(items_.begin(), items_.end());
}

std::optional<ZipEntry> ZipIndex::find(std::string_view path) const {
  const Item wanted{std::hash<std::string_view>{}(path), 0, 0, 0, 0, 0};
  for (auto at = std::lower_bound(items_.begin(), items_.end(), wanted);
       at != items_.end() && at->hash == wanted.hash; ++at) {
    ZipEntry entry;
    entry.kind = ZipEntry::Kind::file;
    entry.path = std::string(path);
    entry.localOffset = at->localOffset;
    entry.compressedSize = at->compressedSize;
    entry.size = at->size;
    entry.crc = at->crc;
    entry.method = at->method;
    if (reader_.localPathIs(entry, path)) return entry;
  }
  return std::nullopt;
}

}  // namespace kivo
