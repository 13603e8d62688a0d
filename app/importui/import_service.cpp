/*
 * Runs the imports from Bear, Apple Notes and files, and turns what they report into the title,
 * rows and headline the import views show. Each import method of the live service builds a fresh
 * importer over the shared store, paths and clock, runs it within the call and passes its report
 * to an ImportSummary factory; importFileReport returns the raw report instead. Errors pass
 * through to the caller, and ImportFailure::from words them. Cancelling is cooperative: a report
 * marked as cancelled still becomes a full summary with its counts.
 */
#include "importui/import_service.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <stop_token>
#include <typeinfo>

#include "environment/import_work_folder.h"
#include "importing/bear_cli_client.h"
#include "importing/html_to_markdown.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

using Items = std::vector<std::pair<std::string, std::int64_t>>;

// The suffix brings its own space, so "Import from Bear" becomes "Import from Bear cancelled".
std::string finishedOrCancelled(const std::string& prefix, bool cancelled) {
  return prefix + (cancelled ? " cancelled" : " finished");
}

// Makes a type name readable: "St13runtime_error" becomes "std::runtime_error". A name that cannot
// be demangled comes back as it was.
std::string demangled(const char* name) {
  int status = 0;
  // Called without an output buffer, __cxa_demangle allocates one with malloc, so it must go back
  // through std::free and not delete.
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// The tool must exist and be executable at the path the settings give; an empty path names none.
ProcessBearCLI bearCLI(const fs::path& executable) {
  // Thrown before a client exists, so a wrong path reads as "not installed" in the preview and the
  // import alike, not as a failed launch.
  if (!isInstalledTool(executable)) throw BearCLIError::notInstalled();
  return ProcessBearCLI(executable, 120, 60);
}

// Calling an empty std::function throws, so an empty clock is replaced once here and the importers
// can be handed now_ unchecked.
std::function<Timestamp()> orSystemTime(std::function<Timestamp()> now) {
  if (now) return now;
  return [] {
    static const SystemClock clock;
    return clock.now();
  };
}

}  // namespace

// ---- reports

std::string ImportSummary::countLabel(const std::string& word, std::int64_t count) {
  // Item words are passed in the singular and stand as they are for 1; a count of 0 would take the
  // plural.
  if (count == 1) return word;
  // Participles have no plural: "3 created". A new item word that does not simply take an "s"
  // needs its own case here, or the last line makes it "createds".
  if (word == "created" || word == "updated" || word == "unchanged" || word == "skipped")
    return word;
  if (word == "conflict copy") return "conflict copies";
  if (word == "locked note skipped") return "locked notes skipped";
  return word + "s";
}

// Keeps the order of the items, then adds errors and warnings, and leaves out zero counts. Created
// 2, updated 0, conflict copy 1 with one error gives "2 created, 1 conflict copy, 1 error."
std::string ImportSummary::headlineOf(const Items& items, std::int64_t errorCount,
                                      std::int64_t warningCount, bool nothingImported,
                                      const std::string& emptyText) {
  std::vector<std::string> parts;
  auto add = [&](const std::string& word, std::int64_t count) {
    parts.push_back(std::to_string(count) + " " + countLabel(word, count));
  };
  for (const auto& [word, count] : items) {
    if (count > 0) add(word, count);
  }
  if (errorCount > 0) add("error", errorCount);
  if (warningCount > 0) add("warning", warningCount);
  // Errors and warnings are parts too, so a run that only failed shows its error count and not one
  // of these texts.
  if (parts.empty()) return nothingImported ? "Nothing was imported." : emptyText;
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text + ".";
}

// `pull` changes the title and nothing else; the counts are read the same way for both.
ImportSummary ImportSummary::bear(const BearImportReport& report, bool pull) {
  ImportSummary summary;
  summary.title =
      finishedOrCancelled(pull ? "Pull from Bear" : "Import from Bear", report.wasCancelled);
  summary.rows = {{"Created", report.created},
                  {"Updated", report.updated},
                  {"Unchanged", report.unchanged},
                  {"Conflicts", report.conflicts},
                  {"Locked stubs", report.lockedStubs},
                  {"Deleted in Kivo Notes", report.deletedInKivoNotes},
                  {"Missing in Bear", report.missingInBear},
                  {"Attachments copied", report.attachmentsCopied}};
  summary.warnings = report.warnings;
  summary.errors = report.errors;
  summary.wasCancelled = report.wasCancelled;
  // Deletions, missing notes and copied attachments stay in the rows only. When no part is left, a
  // total of 0 gives "Bear has no notes." and any other total "Nothing was imported."
  summary.headline = headlineOf({{"created", report.created},
                                 {"updated", report.updated},
                                 {"unchanged", report.unchanged},
                                 {"conflict copy", report.conflicts},
                                 {"locked stub", report.lockedStubs}},
                                static_cast<std::int64_t>(report.errors.size()),
                                static_cast<std::int64_t>(report.warnings.size()),
                                report.total != 0, "Bear has no notes.");
  // A conflict counts as a change, as it leaves a copy; locked stubs and deletions are not in this
  // sum.
  summary.changedCount = report.created + report.updated + report.conflicts;
  return summary;
}

// Built like the Bear summary, but locked notes are counted as skipped here, not as stubs.
ImportSummary ImportSummary::appleNotes(const AppleNotesImportReport& report) {
  ImportSummary summary;
  summary.title = finishedOrCancelled("Import from Apple Notes", report.wasCancelled);
  summary.rows = {{"Created", report.created},
                  {"Updated", report.updated},
                  {"Unchanged", report.unchanged},
                  {"Conflicts", report.conflicts},
                  {"Locked (skipped)", report.passwordProtected},
                  {"Recently Deleted (skipped)", report.recentlyDeleted},
                  {"Deleted in Kivo Notes", report.deletedInKivoNotes},
                  {"Missing in Notes", report.missingInNotes},
                  {"Images copied", report.imagesCopied}};
  summary.warnings = report.warnings;
  summary.errors = report.errors;
  summary.wasCancelled = report.wasCancelled;
  summary.headline = headlineOf({{"created", report.created},
                                 {"updated", report.updated},
                                 {"unchanged", report.unchanged},
                                 {"conflict copy", report.conflicts},
                                 {"locked note skipped", report.passwordProtected}},
                                static_cast<std::int64_t>(report.errors.size()),
                                static_cast<std::int64_t>(report.warnings.size()),
                                report.total != 0, "Apple Notes has no notes.");
  summary.changedCount = report.created + report.updated + report.conflicts;
  return summary;
}

// The title is neutral, as both file modes come through here; importFiles replaces it for an Apple
// Notes export.
ImportSummary ImportSummary::files(const FileImportReport& report) {
  ImportSummary summary;
  summary.title = report.wasCancelled ? "Import cancelled" : "Import finished";
  summary.rows = {{"Created", report.created},
                  {"Skipped", report.skipped},
                  {"Attachments copied", report.attachmentsCopied}};
  summary.warnings = report.warnings;
  summary.errors = report.errors;
  summary.wasCancelled = report.wasCancelled;
  // With `true` for nothingImported the last argument is never read: a run without counts says
  // "Nothing was imported."
  summary.headline = headlineOf({{"created", report.created}, {"skipped", report.skipped}},
                                static_cast<std::int64_t>(report.errors.size()),
                                static_cast<std::int64_t>(report.warnings.size()), true, "");
  summary.changedCount = report.created;
  return summary;
}

// Rethrows to get the error's real type back. The pointer must hold an exception, as rethrowing a
// null one is undefined.
ImportFailure ImportFailure::from(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const BearCLIError& bear) {
    // The tool errors are caught ahead of std::exception so that their own message() is used; a
    // general handler placed first would take any that derive from it.
    return {bear.message()};
  } catch (const AppleNotesError& notes) {
    return {notes.message()};
  } catch (const std::exception& other) {
    const std::string description = other.what();
    if (!description.empty()) return {description};
    // An error without a description is shown by its type name, so the message is not blank.
    // Catching by reference keeps the dynamic type that typeid reads.
    return {demangled(typeid(other).name())};
  } catch (...) {
    return {"unknown error"};
  }
}

// The error_code overload turns an unreadable path into false instead of a throw. The file test is
// needed because access() with X_OK also accepts directories that can be searched.
bool isInstalledTool(const fs::path& executable) {
  std::error_code error;
  return !executable.empty() && fs::is_regular_file(executable, error) &&
         ::access(executable.c_str(), X_OK) == 0;
}

// ---- the live service

LiveImportService::LiveImportService(NoteStore store, AppPaths paths,
                                     std::shared_ptr<AppleNotesClient> appleNotes,
                                     std::function<Timestamp()> now)
    : store_(std::move(store)),
      paths_(std::move(paths)),
      appleNotes_(std::move(appleNotes)),
      now_(orSystemTime(std::move(now))) {}

// Static, so that it can be the constructor's default argument; each call makes a new client.
std::shared_ptr<AppleNotesClient> LiveImportService::defaultAppleNotesClient() {
  return std::make_shared<ScriptingAppleNotesClient>(
      ScriptingAppleNotesClient::platformExecutable(), 300, 60, 30);
}

BearLibraryPreview LiveImportService::bearPreview(const fs::path& bearCLIPath) {
  ProcessBearCLI cli = bearCLI(bearCLIPath);
  BearLibraryPreview preview;
  // Two separate calls to the tool, so a note trashed between them can show in one count and not
  // the other.
  preview.total = cli.count("all");
  preview.trashed = cli.count("trash");
  return preview;
}

AppleNotesPreview LiveImportService::appleNotesPreview() {
  return AppleNotesPreview::make(appleNotes_->listing());
}

// Both kinds of run go through importer.pull; `pull` only reaches the summary's title. A missing
// tool throws before an importer is built.
ImportSummary LiveImportService::importFromBear(const fs::path& bearCLIPath, bool pull,
                                                const Progress& progress,
                                                const CancelCheck& isCancelled) {
  ProcessBearCLI cli = bearCLI(bearCLIPath);
  BearImporter importer(store_, paths_, cli, now_);
  return ImportSummary::bear(importer.pull(progress, isCancelled), pull);
}

ImportSummary LiveImportService::importFromAppleNotes(const Progress& progress,
                                                      const CancelCheck& isCancelled) {
  // The client is dereferenced unchecked, so the constructor must be given a non-null one.
  AppleNotesImporter importer(store_, paths_, *appleNotes_, 10, now_,
                              AppleNotesImporter::convertBody);
  return ImportSummary::appleNotes(importer.run(progress, isCancelled));
}

ImportSummary LiveImportService::importFiles(const std::vector<fs::path>& urls,
                                             const FileImportOptions& options, FileImportMode mode,
                                             const Progress& progress,
                                             const CancelCheck& isCancelled) {
  if (mode == FileImportMode::appleNotesExport) {
    AppleNotesExportImporter importer(store_, paths_, now_, ImportWorkFolder::ensure(paths_));
    ImportSummary summary =
        ImportSummary::files(importer.run(urls, options, progress, isCancelled));
    // files() has already copied wasCancelled, so only the title needs replacing.
    summary.title = finishedOrCancelled("Import from Apple Notes export", summary.wasCancelled);
    return summary;
  }
  FileImporter importer(store_, paths_, now_, ImportWorkFolder::ensure(paths_));
  // The file importer stops through a stop token; the cancel check is asked before the run and
  // at every step of progress.
  std::stop_source stop;
  if (isCancelled && isCancelled()) stop.request_stop();
  // Progress goes out before the check, so the step just done is still shown when the run stops.
  // Either callback may be empty. A stop once requested stays, and asking again does nothing.
  const auto checkedProgress = [&](std::int64_t done, std::int64_t total) {
    if (progress) progress(done, total);
    if (isCancelled && isCancelled()) stop.request_stop();
  };
  return ImportSummary::files(
      importer.importFiles(urls, options, checkedProgress, stop.get_token()));
}

// Always uses the plain file importer and gives back its report unsummarised, for callers that
// need more than counts.
FileImportReport LiveImportService::importFileReport(const std::vector<fs::path>& urls,
                                                     const FileImportOptions& options,
                                                     const CancelCheck& isCancelled) {
  FileImporter importer(store_, paths_, now_, ImportWorkFolder::ensure(paths_));
  std::stop_source stop;
  if (isCancelled && isCancelled()) stop.request_stop();
  // Nobody is told of progress here; the callback serves only to poll the cancel check at each
  // step.
  const auto check = [&](std::int64_t, std::int64_t) {
    if (isCancelled && isCancelled()) stop.request_stop();
  };
  return importer.importFiles(urls, options, check, stop.get_token());
}

}  // namespace kivo
