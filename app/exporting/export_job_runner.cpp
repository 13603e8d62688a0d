/*
 * Exports a batch in two passes: run stages every item in a work folder inside the destination,
 * then moves the staged entries into place with renames that replace nothing. An item that fails
 * adds a line to the report, or a skipped count if its note is locked, and the batch goes on. A
 * stop ends the batch, and while placing it also takes back what was placed. run stores the
 * settings and stop conditions in members first, because stage and mayProceed read them
 * throughout.
 */
#include "exporting/export_job_runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>

#include "attachments/attachment_store.h"
#include "attachments/locked_work_folder.h"
#include "db/store_error.h"
#include "export/note_exporter.h"
#include "export/render_request_builder.h"
#include "foundation/durable_file.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// stage calls this only for the three formats named here, so the default stands for Markdown.
FileExportFormat fileFormat(ExportFormat format) {
  switch (format) {
    case ExportFormat::textBundle:
      return FileExportFormat::textBundle;
    case ExportFormat::plainText:
      return FileExportFormat::plainText;
    default:
      return FileExportFormat::markdown;
  }
}

// An exception_ptr can be examined only by rethrowing it. Cancelled comes from stage's own checks,
// the cancelled kind of RenderError from rendering; both end the batch without a report line.
bool isStop(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (const RenderError& e) {
    return e.kind() == RenderError::Kind::cancelled;
  } catch (...) {
    return false;
  }
}

// A note can be locked after the plan was made; run then counts it as skipped instead of reporting
// an error.
bool isLockedNote(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ExportError& e) {
    return e.kind() == ExportError::Kind::noteLocked;
  } catch (...) {
    return false;
  }
}

void writePlain(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the stream state
  // tested next. A stream need not set errno, hence the fallback to EIO.
  out.close();
  if (!out)
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "could not write " + file.filename().string());
}

timespec toTimespec(Timestamp time) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec spec{};
  spec.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, but tv_nsec must lie in 0 to 999,999,999. A time 1.5 s before
  // the epoch gives -1 s and -500,000,000 ns, which becomes -2 s and 500,000,000 ns.
  if (spec.tv_nsec < 0) {
    spec.tv_nsec += 1'000'000'000;
    spec.tv_sec -= 1;
  }
  return spec;
}

// A folder that cannot be read counts as not empty, so callers leave it in place.
bool isEmptyFolder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it == fs::directory_iterator();
}

}  // namespace

ExportJobRunner::ExportJobRunner(ExportJobServices services) : services_(std::move(services)) {}

// Asked again before each item, each staged write and each placement. A callback that is not set
// never stops the run.
bool ExportJobRunner::mayProceed() const {
  if (isCancelled_ && isCancelled_()) return false;
  if (services_.isLocked && services_.isLocked()) return false;
  if (services_.generation && services_.generation() != generation_) return false;
  return !stop_.stop_requested();
}

ExportJobReport ExportJobRunner::run(const ExportPlan::Result& plan, const ExportSettings& settings,
                                     const fs::path& destination, const Progress& progress,
                                     const std::function<bool()>& isCancelled,
                                     std::stop_token stop) {
  settings_ = settings;
  isCancelled_ = isCancelled;
  stop_ = std::move(stop);
  ExportJobReport report;
  report.skippedLocked = static_cast<int>(plan.skippedLocked.size());
  report.destination = destination;
  // Read once per run; any later change of the value makes mayProceed return false.
  generation_ = services_.generation ? services_.generation() : 0;

  const int total = static_cast<int>(plan.items.size());
  if (progress) progress(0, total);
  // An empty plan returns before anything is created on disk.
  if (total == 0) return report;

  bool createdDestination = false;
  // Remembers whether this run made the destination, since only then may it be removed again when
  // nothing was exported.
  if (fileSystemEntryKind(destination) == FileSystemEntryKind::nothing) {
    try {
      fs::create_directories(destination);
      createdDestination = true;
    } catch (...) {
      report.errors = {"export: " + errorText(std::current_exception())};
      return report;
    }
  }

  // Locked while in use, as the core exporter's: the next export into this folder removes what
  // a killed one left, and nothing another run is still writing.
  std::optional<LockedWorkFolder> work;
  try {
    // Staging inside the destination lets placing rename entries instead of copying them across
    // file systems.
    work.emplace(destination, NoteExporter::stagingPrefix, NoteExporter::stagingSuffix);
  } catch (...) {
    if (createdDestination) {
      std::error_code ignored;
      fs::remove(destination, ignored);
    }
    report.errors = {"export: " + errorText(std::current_exception())};
    return report;
  }
  const fs::path staging = work->path();

  const ExportJob::LinkGroups groups =
      settings.format == ExportFormat::html && settings.htmlLinksBetweenNotes
          ? ExportJob::linkGroups(plan.items)
          : ExportJob::LinkGroups{};

  std::vector<Staged> staged;
  bool stopped = false;
  for (int i = 0; i < total && !stopped; ++i) {
    const ExportItem& item = plan.items[static_cast<std::size_t>(i)];
    if (!mayProceed()) {
      stopped = true;
      break;
    }
    try {
      // The order matters: names are checked before they become parts of a path, collisions are
      // found before any costly rendering, and the open session is flushed last so that stage
      // reads its current text from the store.
      checkNames(item);
      preflight(item, settings.format, destination);
      if (services_.flushSession) services_.flushSession(item.noteId);
      staged.push_back(stage(item, staging, groups));
    } catch (...) {
      const auto error = std::current_exception();
      if (isStop(error)) {
        stopped = true;
      } else if (isLockedNote(error)) {
        ++report.skippedLocked;
      } else {
        report.errors.push_back(item.stem + ": " + errorText(error));
      }
    }
    if (progress) progress(i + 1, total);
    if (yield) yield();
  }

  std::vector<Placement> placements;
  // Nothing is placed until every item has been tried, so a stop during staging leaves no note in
  // the destination.
  if (!stopped && mayProceed()) {
    bool rolledBack = false;
    for (const Staged& entry : staged) {
      if (beforePlace) beforePlace(entry);
      if (!mayProceed()) {
        // Newest first, so that shared folders are empty when their turn comes. If entry 1 created
        // A and entry 2 only moved a file into it, taking back 2 first lets the rollback of 1
        // remove A.
        for (auto it = placements.rbegin(); it != placements.rend(); ++it) rollBack(*it);
        // With no placements left, a destination created by this run can be removed below.
        placements.clear();
        rolledBack = true;
        break;
      }
      try {
        placements.push_back(place(entry, destination, staging));
      } catch (...) {
        // place has already taken back its own moves, so the remaining entries can go on.
        report.errors.push_back(entry.item.stem + ": " + errorText(std::current_exception()));
      }
    }
    if (!rolledBack) {
      // Missing attachments are reported only for notes that were really placed.
      report.exported = static_cast<int>(placements.size());
      for (const Placement& p : placements)
        report.missingAttachments.insert(report.missingAttachments.end(), p.entry.missing.begin(),
                                         p.entry.missing.end());
      applyFolderDates(placements, destination);
    }
  }

  // The work folder lies inside the destination and must go first, or the test for an empty folder
  // below would fail.
  work->remove();
  std::error_code ignored;
  if (createdDestination && placements.empty() && isEmptyFolder(destination))
    fs::remove(destination, ignored);
  return report;
}

// Reads the note afresh from the store, as the plan holds only its id and names. Returns the unit
// names that place will move, or throws; run sorts the exception into stop, locked or error.
ExportJobRunner::Staged ExportJobRunner::stage(const ExportItem& item, const fs::path& staging,
                                               const ExportJob::LinkGroups& groups) {
  const std::optional<Note> found = services_.store.note(item.noteId);
  if (!found) throw StoreError::noteNotFound(item.noteId);
  const Note& note = *found;
  if (note.isLocked) throw ExportError::noteLocked(item.noteId);

  Staged result{item, {}, {}, note.createdAt, note.modifiedAt};
  const ExportFormat format = settings_.format;
  if (format == ExportFormat::markdown || format == ExportFormat::textBundle ||
      format == ExportFormat::plainText) {
    const NoteExporter exporter(services_.store, services_.paths);
    const ExportedFiles files =
        exporter.write(item, fileFormat(format), staging, ExportOptions{settings_.keepTags});
    result.units.push_back(files.primary.filename().string());
    // In Markdown the attachments folder is a second unit beside the note; for the other two
    // formats only the primary is moved.
    if (format == ExportFormat::markdown && files.attachmentsFolder)
      result.units.push_back(files.attachmentsFolder->filename().string());
    result.missing = files.missingAttachments;
    return result;
  }

  // Repeats the item's folder path under staging, so that place can walk source and target side by
  // side.
  fs::path folder = staging;
  for (const auto& component : item.folder) folder /= component;
  fs::create_directories(folder);
  if (!services_.renderer) throw RenderError::pageUnavailable();
  const RenderRequestBuilder builder{services_.store, services_.paths};
  const auto lookFor = [&](const std::optional<std::string>& themeId) {
    return services_.exportLook ? services_.exportLook(themeId) : ExportLook{};
  };
  // For use after a render, which can take long enough for a lock or a cancel to arrive.
  const auto requireProceed = [&] {
    if (!mayProceed()) throw Cancelled();
  };

  if (format == ExportFormat::html) {
    const ExportLook look = lookFor(std::nullopt);
    const WikiLinkTargets targets =
        settings_.htmlLinksBetweenNotes
            ? WikiLinkTargets::exported(ExportJob::htmlLinkTargets(item.folder, groups))
            : WikiLinkTargets::none();
    // Relative sources use the item's stem, the same name as the folder that copyLinkedAttachments
    // fills below. With stem "Trip" the page is Trip.html and its files are in Trip/.
    const AttachmentSources sources = settings_.htmlEmbedImages
                                          ? AttachmentSources::inlineImages(item.stem)
                                          : AttachmentSources::relative(item.stem);
    const RenderRequest request =
        builder.request(note, RenderMode::document, look.theme, look.appearance, look.typography,
                        sources, targets, settings_.keepTags);
    const RenderResult rendered = services_.renderer->render(request);
    const fs::path page = folder / (item.stem + ".html");
    requireProceed();
    if (beforeStageWrite) beforeStageWrite(page);
    // A file of its own is a whole document; the fragment alone would open in a locale's
    // encoding, untitled and unstyled.
    if (!rendered.document) throw RenderError::invalidResult();
    writePlain(page, *rendered.document);
    result.units.push_back(page.filename().string());
    const AttachmentStore attachments(services_.paths, services_.store.db());
    // The folder becomes a unit only when the call returns true; place would fail on a unit that
    // does not exist.
    if (ExportJob::copyLinkedAttachments(
            note, request, folder / item.stem, result.missing, attachments,
            [this] { return mayProceed(); },
            [this](const fs::path& p) {
              if (beforeStageWrite) beforeStageWrite(p);
            }))
      result.units.push_back(item.stem);
  } else if (format == ExportFormat::pdf) {
    const ExportLook look = lookFor(settings_.pdfThemeId);
    const RenderRequest request = builder.request(
        note, RenderMode::document, look.theme, look.appearance, look.typography,
        AttachmentSources::assetURLs(), WikiLinkTargets::sameNote(), settings_.keepTags);
    const fs::path file = folder / (item.stem + ".pdf");
    // The renderer writes the file itself, so the check and the hook go in as a callback; false
    // tells it that the run may not proceed.
    services_.renderer->writePDF(request, file, [&] {
      if (!mayProceed()) return false;
      if (beforeStageWrite) beforeStageWrite(file);
      return true;
    });
    result.units.push_back(file.filename().string());
  } else {
    const ExportLook look = lookFor(std::nullopt);
    const RenderRequest request =
        builder.request(note, RenderMode::richText, look.theme, look.appearance, look.typography,
                        AttachmentSources::none(), WikiLinkTargets::none(), settings_.keepTags);
    const RenderResult rendered = services_.renderer->render(request);
    const fs::path file = folder / (item.stem + ".rtf");
    requireProceed();
    if (beforeStageWrite) beforeStageWrite(file);
    if (!services_.richText) throw RenderError::invalidResult();
    writePlain(file, services_.richText(rendered.html));
    result.units.push_back(file.filename().string());
  }
  // Dates are set after the last write, which would change them again; the later rename keeps a
  // file's modification time.
  for (const auto& unit : result.units) NoteExporter::applyDates(note, folder / unit);
  return result;
}

// The stem and each folder must be a single path component: a slash or ".." would lead out of the
// folder, and a NUL would cut the path short in system calls.
void ExportJobRunner::checkNames(const ExportItem& item) {
  std::vector<std::string> names{item.stem};
  names.insert(names.end(), item.folder.begin(), item.folder.end());
  for (const auto& name : names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      throw ExportError::unsafeName(name);
  }
}

// Looks for collisions in the destination without changing it. place checks again, because things
// can appear there while the batch is being staged.
void ExportJobRunner::preflight(const ExportItem& item, ExportFormat format,
                                const fs::path& destination) {
  fs::path folder = destination;
  for (const auto& component : item.folder) {
    folder /= component;
    const auto kind = fileSystemEntryKind(folder);
    // Below a folder that does not exist yet nothing can collide.
    if (kind == FileSystemEntryKind::nothing) return;
    if (kind != FileSystemEntryKind::directory) throw ExportError::notAPlainFolder(component);
  }
  std::vector<std::string> names{item.stem + "." + std::string(fileExtension(format))};
  // These formats may also need a folder named by the bare stem, so for "Trip" as HTML both
  // Trip.html and Trip must be free, even if the note turns out to have no attachments.
  if (format == ExportFormat::markdown || format == ExportFormat::html) names.push_back(item.stem);
  for (const auto& name : names)
    if (fileSystemEntryKind(folder / name) != FileSystemEntryKind::nothing)
      throw ExportError::destinationExists(name);
}

ExportJobRunner::Placement ExportJobRunner::place(const Staged& entry, const fs::path& destination,
                                                  const fs::path& staging) {
  Placement placement{entry, {}, {}};
  try {
    fs::path target = destination;
    fs::path source = staging;
    for (const auto& component : entry.item.folder) {
      target /= component;
      source /= component;
      const auto kind = fileSystemEntryKind(target);
      if (kind == FileSystemEntryKind::nothing) {
        if (::mkdir(target.c_str(), 0755) != 0)
          throw std::system_error(errno, std::generic_category(),
                                  "could not create the folder " + component);
        // Only folders made here are recorded; rollBack and applyFolderDates leave those that
        // already existed alone.
        placement.createdFolders.push_back(target);
      } else if (kind != FileSystemEntryKind::directory) {
        throw ExportError::notAPlainFolder(component);
      }
    }
    // All units are checked before the first one moves, so a known collision moves nothing. The
    // exclusive rename still catches an entry that appears in between.
    for (const auto& unit : entry.units)
      if (fileSystemEntryKind(target / unit) != FileSystemEntryKind::nothing)
        throw ExportError::destinationExists(unit);
    for (const auto& unit : entry.units) {
      if (!renameExclusive(source / unit, target / unit))
        throw ExportError::destinationExists(unit);
      // Recorded right after each move, so a failure on the second unit takes back exactly the
      // first.
      placement.placed.push_back(target / unit);
    }
  } catch (...) {
    rollBack(placement);
    throw;
  }
  return placement;
}

// Units go before folders, and folders deepest first, since only empty ones are removed. A folder
// that has gained other content stays.
void ExportJobRunner::rollBack(const Placement& placement) noexcept {
  std::error_code ignored;
  for (const auto& entry : placement.placed) fs::remove_all(entry, ignored);
  for (auto it = placement.createdFolders.rbegin(); it != placement.createdFolders.rend(); ++it)
    if (isEmptyFolder(*it)) fs::remove(*it, ignored);
}

// Gives each folder created by the run the latest modification date of the notes placed in or
// below it: notes modified on 3 and 9 May give 9 May. It runs after all moves, because adding an
// entry to a folder updates that folder's time.
void ExportJobRunner::applyFolderDates(const std::vector<Placement>& placements,
                                       const fs::path& destination) noexcept {
  try {
    // Linux keeps no settable creation date; the merge keeps it for symmetry with the notes.
    std::map<std::string, std::tuple<fs::path, Timestamp, Timestamp>> folders;
    const auto merge = [&](const fs::path& folder, Timestamp created, Timestamp modified) {
      auto [it, inserted] = folders.try_emplace(folder.string(), folder, created, modified);
      if (inserted) return;
      auto& [path, c, m] = it->second;
      c = std::min(c, created);
      m = std::max(m, modified);
    };
    for (const auto& p : placements)
      for (const auto& folder : p.createdFolders)
        merge(folder, p.entry.createdAt, p.entry.modifiedAt);
    // A note placed in a folder that an earlier entry created does not list it in createdFolders,
    // so every note's path is walked again. The lookup skips folders that were there before the
    // run.
    for (const auto& p : placements) {
      fs::path folder = destination;
      for (const auto& component : p.entry.item.folder) {
        folder /= component;
        if (folders.count(folder.string())) merge(folder, p.entry.createdAt, p.entry.modifiedAt);
      }
    }
    std::vector<std::pair<std::string, fs::path>> order;
    for (const auto& [key, value] : folders) order.emplace_back(key, std::get<0>(value));
    // A child's path is longer than its parent's, so sorting by length puts children first.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [key, path] : order) {
      const timespec modified = toTimespec(std::get<2>(folders.at(key)));
      const timespec times[2] = {modified, modified};
      ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  } catch (...) {
  }
}

std::string ExportJobRunner::errorText(const std::exception& error) {
  // The whole message: a name from outside may hold a NUL that what() would cut at.
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->message();
  return error.what();
}

// An exception not derived from std::exception has no message to read, so it gets a fixed text.
std::string ExportJobRunner::errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return "an unknown error occurred";
  }
}

}  // namespace kivo
