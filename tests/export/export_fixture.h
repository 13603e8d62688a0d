#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "attachments/attachment_files.h"
#include "foundation/uuid_v7.h"
#include "test_support/store_fixture.h"

namespace kivo::test {

// A library with notes and attachment files, and a folder to export into.
class ExportTest : public StoreTest {
 protected:
  std::filesystem::path out() const { return temp_.path() / "Out"; }

  // A note whose modification time differs from its creation time.
  Note note(const std::string& id, const std::string& text) {
    insert(id, text, at(0));
    exec("UPDATE note SET modifiedAt = ? WHERE id = ?", at(3600), id);
    return stored(id);
  }
  Note stored(const std::string& id) {
    return *db_.read([&](Connection& c) { return Note::fetchOne(c, id); });
  }

  // The file in the note's attachment folder and its live row.
  void attachment(const std::string& noteId, const std::string& filename,
                  const std::string& bytes = "bytes", bool withSize = true) {
    const auto path = paths_.attachmentsURL() / noteId / filename;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    const std::optional<std::int64_t> size =
        withSize ? std::optional<std::int64_t>(static_cast<std::int64_t>(bytes.size()))
                 : std::nullopt;
    exec(
        "INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt, "
        "byteSize) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(noteId, filenameKey) DO UPDATE SET "
        "filename = excluded.filename, byteSize = excluded.byteSize, deletedAt = NULL",
        newRandomUUID(), noteId, filename, AttachmentFiles::filenameKey(filename), at(0), at(0),
        size);
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace kivo::test
