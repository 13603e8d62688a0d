#pragma once

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/durable_file.h"
#include "journal/journal_file_system.h"

namespace kivo::test {

// The real file system, with every call recorded as "<operation> <file name>" and chosen
// calls made to fail.
class ScriptedFileSystem : public JournalFileSystem {
 public:
  std::vector<std::string> calls;

  // The next call of `operation` fails with `code` without touching the disk.
  void failNext(const std::string& operation, int code = EIO) { failures_[operation] = code; }
  // The next call of `operation` does its work, then reports `code` as if it had failed.
  void failNextAfterEffect(const std::string& operation, int code = EIO) {
    failuresAfterEffect_[operation] = code;
  }
  // The call numbered `index` (every call counts, from 0) fails with `code`.
  void failCall(std::size_t index, int code) { failingCall_ = {index, code}; }

  void createDirectories(const std::filesystem::path& folder) override {
    step("createDirectories", folder);
    live().createDirectories(folder);
  }
  std::optional<JournalFileHandle> createExclusive(
      const std::filesystem::path& path, const std::optional<JournalFileAttributes>& attributes,
      bool readable) override {
    step("create", path);
    return live().createExclusive(path, attributes, readable);
  }
  JournalFileHandle open(const std::filesystem::path& path, bool writable) override {
    step("open", path);
    return live().open(path, writable);
  }
  void close(const JournalFileHandle& file) override {
    step("close", file.path);
    live().close(file);
  }
  std::uint64_t seekToEnd(const JournalFileHandle& file) override {
    step("seekToEnd", file.path);
    return live().seekToEnd(file);
  }
  std::string read(const JournalFileHandle& file, std::optional<std::size_t> limit) override {
    step("read", file.path);
    return live().read(file, limit);
  }
  void write(const JournalFileHandle& file, std::string_view bytes) override {
    step("write", file.path);
    live().write(file, bytes);
    settle("write", file.path);
  }
  void writeAt(const JournalFileHandle& file, std::uint64_t offset,
               std::string_view bytes) override {
    step("writeAt", file.path);
    live().writeAt(file, offset, bytes);
    settle("writeAt", file.path);
  }
  void sync(const JournalFileHandle& file) override {
    step("sync", file.path);
    live().sync(file);
    settle("sync", file.path);
  }
  void truncate(const JournalFileHandle& file, std::uint64_t length) override {
    step("truncate", file.path);
    live().truncate(file, length);
    settle("truncate", file.path);
  }
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    step("rename", from);
    live().rename(from, to);
    settle("rename", from);
  }
  bool renameExclusive(const std::filesystem::path& from,
                       const std::filesystem::path& to) override {
    step("renameExclusive", from);
    return live().renameExclusive(from, to);
  }
  void remove(const std::filesystem::path& path) override {
    step("remove", path);
    live().remove(path);
    settle("remove", path);
  }
  bool exists(const std::filesystem::path& path) override {
    step("exists", path);
    return live().exists(path);
  }
  std::optional<std::string> readFile(const std::filesystem::path& path) override {
    step("readFile", path);
    return live().readFile(path);
  }
  void syncDirectory(const std::filesystem::path& folder) override {
    step("syncDirectory", folder);
    live().syncDirectory(folder);
  }

 private:
  void step(const std::string& operation, const std::filesystem::path& path) {
    calls.push_back(operation + " " + path.filename().string());
    if (failingCall_ && failingCall_->first == calls.size() - 1)
      throw FileError(operation, path, failingCall_->second);
    auto it = failures_.find(operation);
    if (it == failures_.end()) return;
    int code = it->second;
    failures_.erase(it);
    throw FileError(operation, path, code);
  }

  void settle(const std::string& operation, const std::filesystem::path& path) {
    auto it = failuresAfterEffect_.find(operation);
    if (it == failuresAfterEffect_.end()) return;
    int code = it->second;
    failuresAfterEffect_.erase(it);
    throw FileError(operation, path, code);
  }

  std::map<std::string, int> failures_;
  std::map<std::string, int> failuresAfterEffect_;
  std::optional<std::pair<std::size_t, int>> failingCall_;
};

}  // namespace kivo::test
