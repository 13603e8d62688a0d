/*
 * A feed opens with the crashes of earlier runs, gathered from the systemd journal and the crash
 * handler's pending file. A saved cursor marks how far the journal has been read, so the next feed
 * goes on from there. The stream is then remembered weakly, which lets deliver() reach it later
 * without keeping an abandoned one alive; mutex_ guards that list.
 */
#include "diagnostics/system_diagnostics_source.h"

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "diagnostics/diagnostics_store.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"

namespace kivo {
namespace {

constexpr const char* kCoredumpMessageId = "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1";
constexpr std::size_t kMaxMessageBytes = 4 << 20;

// The journal returns a field as NAME=value, so the name and the equals sign are cut off: for
// COREDUMP_PID=812 the prefix is 13 long and 812 is left. The text is copied, up to
// kMaxMessageBytes, because the journal's pointer does not outlast later reads.
std::optional<std::string> field(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return std::nullopt;
  std::string_view text(static_cast<const char*>(data), length);
  std::size_t prefix = std::strlen(name) + 1;
  if (text.size() < prefix) return std::nullopt;
  return std::string(text.substr(prefix, kMaxMessageBytes));
}

std::optional<std::uint64_t> decimal(const std::optional<std::string>& text) {
  // Any 19 digits fit in 64 unsigned bits, while some 20-digit numbers do not, so this length
  // limit rules out overflow in the loop.
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A state file that is absent, malformed or of another shape counts as no cursor, and the journal
// is then read from its start.
std::optional<std::string> readCursor(const std::filesystem::path& folder) {
  try {
    auto bytes = readFileIfExists(folder / SystemDiagnosticsSource::stateFileName, 65536);
    if (!bytes) return std::nullopt;
    auto state = nlohmann::json::parse(*bytes);
    if (state.is_object() && state.contains("journalCursor") &&
        state["journalCursor"].is_string()) {
      return state["journalCursor"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A failed save is logged and goes no further, so the reports still go out; the next feed may then
// read the same entries again.
void writeCursor(const std::filesystem::path& folder, const std::string& cursor) {
  try {
    DiagnosticsStore::createPrivateFolder(folder);
    nlohmann::json state = {{"journalCursor", cursor}};
    writeFileDurably(folder / SystemDiagnosticsSource::stateFileName, state.dump(), 0600);
  } catch (const std::exception& error) {
    Log::of("app").error(std::string("diagnostics journal position not saved: ") + error.what());
  }
}

}  // namespace

CoredumpJournal CoredumpJournal::read(const std::filesystem::path& executable,
                                      const std::optional<std::string>& afterCursor) {
  CoredumpJournal out;
  sd_journal* journal = nullptr;
  if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_CURRENT_USER) < 0) return out;
  out.available = true;
  std::string exe = "COREDUMP_EXE=" + executable.string();
  // Matches on different fields are combined with AND, so an entry must have both this message id
  // and this executable.
  sd_journal_add_match(journal, kCoredumpMessageId, 0);
  sd_journal_add_match(journal, exe.c_str(), 0);
  bool positioned = false;
  if (afterCursor && sd_journal_seek_cursor(journal, afterCursor->c_str()) >= 0) {
    // Seeking places us at the entry of the cursor; step over it when it is still there.
    if (sd_journal_next(journal) > 0) {
      positioned = true;
      // A result of zero means that this is not the cursor's entry but one that has not been read
      // yet, hence the step back.
      if (sd_journal_test_cursor(journal, afterCursor->c_str()) <= 0) {
        sd_journal_previous(journal);
      }
    }
  }
  if (!positioned && !afterCursor) sd_journal_seek_head(journal);
  // Stops after 1000 entries. lastCursor names an entry already taken, not the one just reached,
  // so the remainder is left for the next read.
  while (sd_journal_next(journal) > 0 && out.entries.size() < 1000) {
    CoredumpEntry entry;
    entry.timestampMicroseconds = decimal(field(journal, "COREDUMP_TIMESTAMP"));
    if (auto signal = decimal(field(journal, "COREDUMP_SIGNAL")); signal && *signal < 1024) {
      entry.signal = std::to_string(*signal);
    }
    // The bound keeps the value within pid_t. A value that is missing or too large leaves pid
    // unset, but the entry is still kept.
    if (auto pid = decimal(field(journal, "COREDUMP_PID")); pid && *pid < (1u << 30)) {
      entry.pid = static_cast<pid_t>(*pid);
    }
    entry.message = field(journal, "MESSAGE").value_or("");
    out.entries.push_back(std::move(entry));
    char* cursor = nullptr;
    if (sd_journal_get_cursor(journal, &cursor) >= 0 && cursor != nullptr) {
      out.lastCursor = cursor;
      // sd_journal_get_cursor allocates the string and leaves it to the caller to free.
      std::free(cursor);
    }
  }
  sd_journal_close(journal);
  return out;
}

SystemDiagnosticsSource::SystemDiagnosticsSource(std::filesystem::path folder,
                                                 DiagnosticsVersions versions,
                                                 std::filesystem::path executable)
    : folder_(std::move(folder)),
      versions_(std::move(versions)),
      executable_(std::move(executable)) {}

std::vector<DiagnosticsRecord> SystemDiagnosticsSource::launchRecords(
    const std::filesystem::path& folder, const DiagnosticsVersions& versions,
    const CoredumpJournal& journal, Timestamp now) {
  std::vector<DiagnosticsRecord> records;
  std::set<pid_t> journalPids;
  for (const auto& entry : journal.entries) {
    records.push_back(entry.record(versions, now));
    // The journal is handled first so that its process ids are known when the pending file is
    // checked. An entry without a pid cannot hold back a pending crash.
    if (entry.pid) journalPids.insert(*entry.pid);
  }
  std::filesystem::path pending = folder / CrashHandler::pendingFileName;
  try {
    if (auto bytes = readFileIfExists(pending, 1 << 20)) {
      auto crash = PendingCrash::parse(*bytes);
      if (crash && !journalPids.contains(crash->pid)) records.push_back(crash->record());
    }
  } catch (const std::exception&) {
    // A pending file that cannot be read is no report; it is removed below all the same.
  }
  // Without the removal, a later feed could report the same crash again. The error code keeps a
  // failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove(pending, ignored);
  return records;
}

std::shared_ptr<DiagnosticsBatches> SystemDiagnosticsSource::batches() {
  auto stream = std::make_shared<DiagnosticsBatches>();
  auto cursor = readCursor(folder_);
  CoredumpJournal journal = CoredumpJournal::read(executable_, cursor);
  auto records = launchRecords(folder_, versions_, journal, std::chrono::system_clock::now());
  // Saved only once the records are built, so an exception before this point leaves the old
  // position and the journal entries are read again.
  if (journal.lastCursor) writeCursor(folder_, *journal.lastCursor);
  if (!records.empty()) stream->yield(std::move(records));
  // A finished stream is not registered for deliver(), since it would ignore further batches.
  if (finishAfterLaunch_) {
    stream->finish();
    return stream;
  }
  std::lock_guard lock(mutex_);
  // Nothing else shrinks the list, so the entries of abandoned streams are dropped whenever a new
  // one is added.
  std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
  streams_.push_back(stream);
  return stream;
}

// Takes strong references under the lock and yields after releasing it, so mutex_ is not held
// while a stream takes its own lock. If a stream's other owners let go meanwhile, it is destroyed,
// and its termination handler run, outside the lock as well.
void SystemDiagnosticsSource::deliver(DiagnosticsRecord record) {
  std::vector<std::shared_ptr<DiagnosticsBatches>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : streams_) {
      if (auto stream = weak.lock()) open.push_back(std::move(stream));
    }
  }
  for (const auto& stream : open) stream->yield({record});
}

}  // namespace kivo
