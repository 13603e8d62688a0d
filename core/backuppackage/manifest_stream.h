#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "backuppackage/backup_records.h"

namespace kivo {

// "manifest.json" one record at a time. A library of a million notes has a manifest of hundreds
// of megabytes: read into a JSON tree it was held several times over besides its records.
struct ManifestStream {
  ManifestStream() = delete;

  // What the manifest holds besides its lists. `version` is the probe of the object's "version"
  // (nullopt when absent or null); `versionMalformed` when it is no integer; `problem` names the
  // first record or field of the wrong type. The caller judges them, the version first.
  struct Header {
    std::optional<std::int64_t> version;
    bool versionMalformed = false;
    std::int64_t createdAt = 0;
    std::optional<std::string> problem;
  };
  struct Visitor {
    std::function<void(std::string&&)> noteId;
    std::function<void(BackupFile&&)> file;
  };

  // Parses the JSON that `read(buffer, length)` hands over (0 at its end), handing each note id
  // and file record to `visit` in order. SyncDecodingError for text that is not one JSON object.
  static Header decode(const std::function<std::size_t(char*, std::size_t)>& read,
                       const Visitor& visit);

  // Writes the manifest as the sync encoder writes its JSON (keys in byte order, no spaces),
  // into a new staging file, one record at a time.
  // `stop` is checked between records.
  static void write(const std::filesystem::path& file, const BackupManifest& manifest,
                    std::stop_token stop = {});
  // The same handed to `sink` in pieces of about 64 KiB (an archive's entry).
  static void write(const std::function<void(std::string_view)>& sink,
                    const BackupManifest& manifest, std::stop_token stop = {});
};

}  // namespace kivo
