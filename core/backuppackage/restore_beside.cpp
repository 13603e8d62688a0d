#include "backuppackage/restore_beside.h"

#include <optional>

#include "attachments/locked_work_folder.h"
#include "db/side_library.h"
#include "db/transaction.h"
#include "foundation/error.h"

namespace kivo::detail {

namespace fs = std::filesystem;

void writeBeside(const AppDatabase& database, const fs::path& parent,
                 const std::function<void(Connection&)>& body, std::stop_token stop,
                 const std::function<void(std::string_view)>& step,
                 std::chrono::milliseconds stoppedRemoval) {
  DatabasePool& pool = *database.pool();
  if (pool.isInMemory()) return database.write(body);
  const auto tell = [&](std::string_view name) {
    if (step) step(name);
  };
  // Beside the library, on its file system, where there is room for it; what a killed restore
  // left there goes first.
  LockedWorkFolder work(parent, kBesidePrefix);
  const fs::path file = work.path() / "library.sqlite";
  // Quitting waits for the copy's removal, and freeing its blocks waits on the disk: once
  // stopped, what does not fit in its moments is left to the next sweep.
  const auto removeCopy = [&] {
    if (SideLibrary::removeFile(file, std::chrono::steady_clock::time_point::max(), stop) ||
        SideLibrary::removeFile(file, std::chrono::steady_clock::now() + stoppedRemoval)) {
      work.remove();
    } else {
      work.leave();
    }
  };
  try {
    pool.writeWithoutTransaction([&](Connection& library) {
      SideLibrary side(file);
      std::uint32_t seen = 0;
      {
        // Held, with nothing written, while the copy is made and changed: no other process
        // writes meanwhile, as none could during a restore in the library's own transaction.
        Transaction held(library, Transaction::Kind::immediate);
        {
          Connection source(pool.path().string(), Connection::OpenMode::readOnly);
          if (!side.copyFrom(source, stop)) throw Cancelled();
        }
        tell(kBesideCopied);
        Transaction changes(side.connection(), Transaction::Kind::immediate);
        body(side.connection());
        changes.commit();
        tell(kBesideBuilt);
        held.commit();
        seen = SideLibrary::dataVersion(library);
      }
      bool told = false;
      if (!side.replace(library, seen, stop, [&] {
            if (!std::exchange(told, true)) tell(kBesideReplacing);
          }))
        throw Cancelled();
    });
  } catch (...) {
    if (!stop.stop_requested()) throw;
    removeCopy();
    throw;
  }
  // Every table may have changed, none through the writer's own statements.
  pool.refreshObservations();
  tell(kBesideReplaced);
  removeCopy();
}

}  // namespace kivo::detail
