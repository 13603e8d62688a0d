#pragma once

#include <filesystem>
#include <memory>

#include "foundation/durable_file.h"

namespace kivo {

class DatabasePool;

// Says, beside the library's database, that a write may put a locked note's plain text into
// the write-ahead log where no commit will cover it. SQLite writes a transaction's frames
// before its commit frame; a process killed in between leaves them in the log file, past the
// last commit, where no reader sees them but where they stay until the log is reset. A mark is
// a file in the folder "<database>-marks" that its owner holds locked; one whose lock anyone
// can take was left by a process that ended or gave up, and the next open of the database
// empties the log before anything reads it (scrubLeftMarks). A replace-all restore holds one
// too, from before it puts the restored library in place until the log holding that is emptied.
class LogScrubMark final {
 public:
  // Creates the mark for `pool`'s database and holds it; FileError when it cannot. The mark
  // is in place, durably, before the constructor returns.
  explicit LogScrubMark(std::shared_ptr<DatabasePool> pool);
  // Unless dismissed: empties the log now and removes the mark, or, when a reader keeps the
  // log from being emptied, leaves the mark for the next open.
  ~LogScrubMark();
  LogScrubMark(const LogScrubMark&) = delete;
  LogScrubMark& operator=(const LogScrubMark&) = delete;

  // Nothing of a locked note is left where the log would need emptying: removes the mark.
  void dismiss() noexcept;
  // Lets go of the mark as it is, the log not emptied: the next open of the database empties it.
  void leave() noexcept;

  // At open, before the first read: when a mark is left without an owner, empties the log
  // (checkpoint, then truncation to nothing) and removes those marks. A reader of another
  // process that keeps the log from being emptied leaves them for the next open.
  static void scrubLeftMarks(DatabasePool& pool);
  // Checkpoints the whole log into the database and truncates the log file to nothing; false
  // when a reader kept it from being emptied, or `pool` leaves its log to the next open.
  static bool emptyLog(DatabasePool& pool);
  // The folder of the marks of the database at `databaseFile`.
  static std::filesystem::path folderOf(const std::filesystem::path& databaseFile);

 private:
  std::shared_ptr<DatabasePool> pool_;
  std::filesystem::path path_;
  UniqueFd held_;
};

}  // namespace kivo
