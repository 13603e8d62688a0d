#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "db/connection.h"

namespace kivo {

// A copy of a library in a file of its own, changed there with neither journal nor log, whose
// pages then replace the library's in one write transaction. A rewrite of most of a large
// library (a restore's removal of every note, whose secure delete zeroes each old page) then
// writes this file in place instead of the library's log, and stopping it halfway costs the
// removal of a file instead of the rollback and emptying of a log as large as the library.
class SideLibrary {
 public:
  // Creates `file`, which must not exist.
  explicit SideLibrary(const std::filesystem::path& file);
  SideLibrary(const SideLibrary&) = delete;
  SideLibrary& operator=(const SideLibrary&) = delete;

  // Copies the database `source` reads, a run of pages at a time, and leaves the copy ready to
  // be changed. False, the copy unfinished, when `stop` came first.
  bool copyFrom(Connection& source, std::stop_token stop);
  // The copy's own connection: foreign keys and secure delete on, as the library's.
  Connection& connection() { return *connection_; }

  // Writes every page of this copy over the database of `target`, a connection of the library
  // that holds no transaction, in one write transaction: committed, or rolled back when `stop`
  // comes first (false) or a step fails (thrown). `seen` is what dataVersion(target) answered
  // once `target` last let go of the library's writer: a change another connection committed
  // since then is refused as busy rather than overwritten. `eachRun` is told after each run of
  // pages before the last.
  bool replace(Connection& target, std::uint32_t seen, std::stop_token stop,
               const std::function<void()>& eachRun = {});

  // A number that changes whenever another connection commits a change to `connection`'s
  // database, read without a statement.
  static std::uint32_t dataVersion(Connection& connection);

  // Removes a side file by shrinking it from its end, a piece at a time, until it is gone,
  // `until` passed or `stop` came; whether it is gone. Freeing a large file's blocks takes long
  // and cannot be cut short: a stop does only what fits before its deadline and leaves the rest.
  static bool removeFile(const std::filesystem::path& file,
                         std::chrono::steady_clock::time_point until,
                         std::stop_token stop = {}) noexcept;

 private:
  std::unique_ptr<Connection> connection_;
};

}  // namespace kivo
