#include "archive/portable_zip.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "foundation/durable_file.h"
#include "foundation/filename_key.h"
#include "foundation/uuid_text.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

using Kind = PortableZIP::Failure::Kind;

struct Adding {
  ZipWriter& writer;
  const PortableZIP::Limits& limits;
  std::stop_token stop;
  std::int64_t entries = 0;
  std::uint64_t total = 0;
};

void addFolder(const fs::path& folder, const std::string& prefix, Adding& adding) {
  std::vector<fs::path> items;
  for (const fs::directory_entry& item : fs::directory_iterator(folder))
    items.push_back(item.path());
  std::sort(items.begin(), items.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (const fs::path& item : items) {
    if (adding.stop.stop_requested()) throw Cancelled();
    if (++adding.entries > adding.limits.entries) throw PortableZIP::Failure(Kind::limitExceeded);
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) throw FileError("examine", item, errno);
    if (S_ISLNK(info.st_mode)) throw PortableZIP::Failure(Kind::symbolicLink);
    const std::string path = PortableZIP::checkPath(prefix + item.filename().string());
    if (S_ISDIR(info.st_mode)) {
      adding.writer.addFolder(path + "/");
      addFolder(item, path + "/", adding);
      continue;
    }
    if (!S_ISREG(info.st_mode) || info.st_size < 0) throw PortableZIP::Failure(Kind::unsafePath);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > 0 && size > adding.limits.fileBytes) throw PortableZIP::Failure(Kind::limitExceeded);
    if (adding.total + size > adding.limits.totalBytes)
      throw PortableZIP::Failure(Kind::limitExceeded);
    adding.total += size;
    UniqueFd source(openRegularFile(item, false));
    if (source.get() < 0) throw FileError("open", item, ENOENT);
    adding.writer.addFile(path, source.get(), item, adding.stop);
  }
}

// Counts one file's chunks against its declared size and the archive's total.
struct Counter {
  const PortableZIP::Limits& limits;
  std::stop_token stop;
  std::uint64_t total = 0;

  void add(std::uint64_t& count, std::uint64_t bound, std::size_t chunk) {
    throwIfCancelled(stop);
    count += chunk;
    total += chunk;
    if (count > bound || total > limits.totalBytes) throw PortableZIP::Failure(Kind::limitExceeded);
  }
};

void checkExtracted(const ZipEntry& entry, std::uint64_t count, std::uint32_t crc) {
  if (count != entry.size || crc != entry.crc) throw PortableZIP::Failure(Kind::invalidChecksum);
}

void writeEntry(const ZipReader& reader, const ZipEntry& entry, const fs::path& target,
                Counter& counter) {
  fs::create_directories(target.parent_path());
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw FileError("create", target, EIO);
  std::uint64_t count = 0;
  const std::uint64_t bound = std::min(entry.size, counter.limits.fileBytes);
  const std::uint32_t crc = reader.extract(entry, [&](std::string_view chunk) {
    counter.add(count, bound, chunk.size());
    writeAllBytes(fd.get(), chunk, target);
  });
  checkExtracted(entry, count, crc);
  if (fd.close() != 0) throw FileError("close", target, errno);
}

}  // namespace

PortableZIP::Failure::Failure(Kind kind)
    : Error([kind] {
        switch (kind) {
          case Kind::unsafePath:
            return "unsafe archive path";
          case Kind::duplicatePath:
            return "duplicate archive path";
          case Kind::symbolicLink:
            return "symbolic link in archive";
          case Kind::limitExceeded:
            return "archive limit exceeded";
          case Kind::invalidChecksum:
            return "archive checksum mismatch";
          case Kind::nonemptyDestination:
            return "extraction folder is not empty";
        }
        return "archive failure";
      }()),
      kind_(kind) {}

std::string PortableZIP::checkPath(std::string_view path) {
  if (path.empty() || path.front() == '/') throw Failure(Kind::unsafePath);
  for (char c : path)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) throw Failure(Kind::unsafePath);
  if (path.back() == '/') path.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.size() >= 256)
      throw Failure(Kind::unsafePath);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

namespace {

// A path's comparison key by its hash, and the entry it belongs to.
struct KeyHash {
  std::uint64_t hash;
  std::uint64_t ordinal;
  bool operator<(const KeyHash& other) const noexcept {
    return hash != other.hash ? hash < other.hash : ordinal < other.ordinal;
  }
};

std::uint64_t hashOf(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

// The comparison keys of the entries at `ordinals`, read in one more pass.
std::map<std::uint64_t, std::string> keysOf(const ZipReader& reader,
                                            const std::set<std::uint64_t>& ordinals) {
  std::map<std::uint64_t, std::string> keys;
  std::uint64_t ordinal = 0;
  reader.forEachEntry([&](const ZipEntry& entry) {
    if (ordinals.contains(ordinal))
      keys.emplace(ordinal, FilenameKey::make(PortableZIP::checkPath(entry.path)));
    ++ordinal;
  });
  return keys;
}

}  // namespace

void PortableZIP::check(const ZipReader& reader, const Limits& limits, std::stop_token stop) {
  // A pass over millions of entries takes seconds: a quit does not wait for it.
  std::uint64_t seen = 0;
  const auto pace = [&] {
    if (++seen % 4'096 == 0) throwIfCancelled(stop);
  };
  if (reader.entryCount() > static_cast<std::uint64_t>(std::max<std::int64_t>(limits.entries, 0)))
    throw Failure(Kind::limitExceeded);
  std::vector<KeyHash> keys;
  std::vector<KeyHash> fileKeys;
  keys.reserve(static_cast<std::size_t>(reader.entryCount()));
  std::uint64_t total = 0;
  std::uint64_t ordinal = 0;
  reader.forEachEntry([&](const ZipEntry& entry) {
    pace();
    if (entry.kind == ZipEntry::Kind::symbolicLink) throw Failure(Kind::symbolicLink);
    if (entry.kind == ZipEntry::Kind::folder && entry.size != 0) throw Failure(Kind::unsafePath);
    const std::string key = FilenameKey::make(checkPath(entry.path));
    if (entry.size > limits.fileBytes) throw Failure(Kind::limitExceeded);
    total += entry.size;
    if (total > limits.totalBytes) throw Failure(Kind::limitExceeded);
    keys.push_back({hashOf(key), ordinal});
    if (entry.kind == ZipEntry::Kind::file) fileKeys.push_back(keys.back());
    ++ordinal;
  });
  std::sort(keys.begin(), keys.end());
  std::sort(fileKeys.begin(), fileKeys.end());

  // Equal hashes are compared by their keys; only a real match is a collision.
  std::set<std::uint64_t> alike;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].hash != keys[i - 1].hash) continue;
    alike.insert(keys[i - 1].ordinal);
    alike.insert(keys[i].ordinal);
  }
  if (!alike.empty()) {
    const std::map<std::uint64_t, std::string> exact = keysOf(reader, alike);
    std::set<std::string_view> seen;
    for (const auto& [at, key] : exact)
      if (!seen.insert(key).second) throw Failure(Kind::duplicatePath);
  }

  // No entry may lie below a path another entry uses for a file.
  if (fileKeys.empty()) return;
  std::set<std::uint64_t> suspects;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> below;  // entry, file it may lie below
  ordinal = 0;
  reader.forEachEntry([&](const ZipEntry& entry) {
    pace();
    const std::string key = FilenameKey::make(checkPath(entry.path));
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      const std::uint64_t hash = hashOf(std::string_view(key).substr(0, slash));
      auto match = std::lower_bound(fileKeys.begin(), fileKeys.end(), KeyHash{hash, 0});
      for (; match != fileKeys.end() && match->hash == hash; ++match)
        below.emplace_back(ordinal, match->ordinal);
    }
    ++ordinal;
  });
  if (below.empty()) return;
  for (const auto& [entry, file] : below) {
    suspects.insert(entry);
    suspects.insert(file);
  }
  const std::map<std::uint64_t, std::string> exact = keysOf(reader, suspects);
  for (const auto& [entry, file] : below) {
    const std::string& key = exact.at(entry);
    const std::string& fileKey = exact.at(file);
    if (key.size() > fileKey.size() && key.starts_with(fileKey) && key[fileKey.size()] == '/')
      throw Failure(Kind::duplicatePath);
  }
}

void PortableZIP::verify(const fs::path& archive, const Limits& limits, std::stop_token stop) {
  ZipReader reader(archive);
  check(reader, limits, stop);
  Counter counter{limits, stop};
  reader.forEachEntry([&](const ZipEntry& entry) {
    if (entry.kind != ZipEntry::Kind::file) return;
    std::uint64_t count = 0;
    const std::uint32_t crc = reader.extract(
        entry, [&](std::string_view chunk) { counter.add(count, entry.size, chunk.size()); });
    checkExtracted(entry, count, crc);
  });
}

void PortableZIP::create(const fs::path& source, const fs::path& destination, const Limits& limits,
                         std::stop_token stop, const fs::path& workFolder) {
  if (pathExistsNoFollow(destination)) throw FileError("create", destination, EEXIST);
  const fs::path work = workFolder.empty()
                            ? destination.parent_path() / (".archive-" + newUUIDText() + ".tmp")
                            : workFolder / "archive.zip";
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw Failure(Kind::symbolicLink);
  try {
    {
      ZipWriter writer(work);
      Adding adding{writer, limits, stop};
      addFolder(source, "", adding);
      writer.finish();
    }
    verify(work, limits, stop);
    if (!renameExclusive(work, destination)) throw FileError("create", destination, EEXIST);
    fsyncDirectory(destination.parent_path());
  } catch (...) {
    std::error_code ignored;
    fs::remove(work, ignored);
    throw;
  }
}

void PortableZIP::extract(const fs::path& archive, const fs::path& destination,
                          const Limits& limits, std::stop_token stop) {
  const ZipReader reader(archive);
  extract(reader, destination, limits, stop);
}

void PortableZIP::extract(const ZipReader& reader, const fs::path& destination,
                          const Limits& limits, std::stop_token stop) {
  struct stat info {};
  if (::lstat(destination.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode) || !fs::is_empty(destination))
      throw Failure(Kind::nonemptyDestination);
  } else if (errno != ENOENT) {
    throw FileError("examine", destination, errno);
  }
  check(reader, limits, stop);
  fs::create_directories(destination);
  try {
    Counter counter{limits, stop};
    reader.forEachEntry([&](const ZipEntry& entry) {
      throwIfCancelled(stop);
      const fs::path target = destination / checkPath(entry.path);
      if (entry.kind == ZipEntry::Kind::folder)
        fs::create_directories(target);
      else
        writeEntry(reader, entry, target, counter);
    });
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    throw;
  }
}

}  // namespace kivo
