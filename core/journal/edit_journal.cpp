#include "journal/edit_journal.h"

#include <cerrno>

#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "journal/journal_sealing.h"

namespace kivo {
namespace fs = std::filesystem;
namespace {

// The complete lines of a journal file: everything after the last line feed is the remains of a
// torn write, and empty lines do not count.
std::vector<std::string_view> completeLines(std::string_view data) {
  std::vector<std::string_view> lines;
  std::size_t end = data.rfind('\n');
  if (end == std::string_view::npos) return lines;
  std::size_t start = 0;
  while (start < end) {
    std::size_t lf = data.find('\n', start);
    if (lf > start) lines.push_back(data.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

void setAsideFiles(JournalFileSystem& files, const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    if (!files.exists(path)) continue;
    const std::string aside = path.string() + ".unreplayed";
    fs::path target = aside;
    for (int counter = 1; !files.renameExclusive(path, target); ++counter) {
      target = aside + "." + std::to_string(counter);
    }
  }
}

// Failures of opening or reading a journal file that say what lies there, not that the disk
// failed: a symbolic link, a folder or another kind of file, or a file too large to read whole.
bool isRefusedFile(const FileError& error) noexcept {
  const int code = error.code();
  return code == ELOOP || code == EISDIR || code == EINVAL || code == EFBIG;
}

std::string refusalOf(const FileError& error) {
  if (error.code() == EFBIG) return "larger than " + std::to_string(kMaxWholeFileBytes) + " bytes";
  return "not a regular file";
}

}  // namespace

bool isSafeJournalNoteId(std::string_view noteId) noexcept {
  return isSafeFileName(noteId) && noteId.front() != '.' &&
         noteId.find('\\') == std::string_view::npos;
}

bool hasPathCharacters(std::string_view name) noexcept {
  return name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

EditJournal::EditJournal(fs::path directory, std::string noteId,
                         std::optional<SymmetricKey> encryptionKey,
                         std::optional<JournalFileAttributes> creationAttributes,
                         JournalFileSystem& files)
    : files_(&files),
      directory_(std::move(directory)),
      creationAttributes_(creationAttributes),
      encryptionKey_(std::move(encryptionKey)),
      noteId_(std::move(noteId)) {
  if (!isSafeJournalNoteId(noteId_)) throw JournalError::invalidNoteId();
  files_->createDirectories(directory_);
  fileURL_ = directory_ / (noteId_ + ".jsonl");
  baseURL_ = directory_ / (noteId_ + ".base");
  openHandle();
  try {
    try {
      checkProtection();
    } catch (const FileError& error) {
      if (!isRefusedFile(error)) throw;
      Log::of("session").error("journal " + fileName() + ": base is " + refusalOf(error) +
                               ", moved aside");
      setAside();
      checkProtection();
    }
    dropTornTrailingLine();
    removeLeftovers();
  } catch (...) {
    try {
      files_->close(handle_);
    } catch (...) {
    }
    throw;
  }
}

void EditJournal::checkProtection() {
  if (encryptionKey_) {
    loadBase();
    restoreProtectedState();
    return;
  }
  // An unreadable base is no reason to refuse here; only sealed content is, and a base that is
  // no regular file, which is moved aside.
  std::optional<std::string> base;
  try {
    base = files_->readFile(baseURL_);
  } catch (const FileError& error) {
    if (isRefusedFile(error)) throw;
  }
  if (base && base->starts_with(JournalSealing::kBaseMagic))
    throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
  if (files_->read(handle_, JournalSealing::kEntryMagic.size()) == JournalSealing::kEntryMagic)
    throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
}

EditJournal::EditJournal(ExistingTag, fs::path directory, std::string noteId,
                         std::optional<SymmetricKey> encryptionKey, JournalFileSystem& files)
    : files_(&files),
      directory_(std::move(directory)),
      encryptionKey_(std::move(encryptionKey)),
      noteId_(std::move(noteId)) {}

std::unique_ptr<EditJournal> EditJournal::openExisting(fs::path directory, std::string noteId,
                                                       std::string suffix,
                                                       std::optional<SymmetricKey> encryptionKey,
                                                       bool baseOnly,
                                                       std::optional<std::string> baseSuffix,
                                                       JournalFileSystem& files) {
  if (!isSafeJournalNoteId(noteId) || hasPathCharacters(suffix) ||
      (baseSuffix && hasPathCharacters(*baseSuffix)))
    throw JournalError::invalidNoteId();
  std::unique_ptr<EditJournal> journal(new EditJournal(
      ExistingTag{}, std::move(directory), std::move(noteId), std::move(encryptionKey), files));
  EditJournal& j = *journal;
  j.fileURL_ = j.directory_ / (j.noteId_ + ".jsonl" + suffix);
  j.baseURL_ = j.directory_ / (j.noteId_ + ".base" + baseSuffix.value_or(suffix));
  j.handle_ = files.open(baseOnly ? j.baseURL_ : j.fileURL_, /*writable=*/false);

  if (j.encryptionKey_) {
    j.loadBase();
    if (!baseOnly) j.restoreProtectedState();
    return journal;
  }
  std::optional<std::string> base = files.readFile(j.baseURL_);
  if (!base) throw FileError("open", j.baseURL_, ENOENT);
  if (base->starts_with(JournalSealing::kBaseMagic))
    throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
  if (baseOnly) return journal;
  if (files.read(j.handle_, JournalSealing::kEntryMagic.size()) == JournalSealing::kEntryMagic)
    throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
  return journal;
}

void EditJournal::setAsideJournal(const std::string& noteId, const fs::path& directory,
                                  JournalFileSystem& files) {
  if (!isSafeJournalNoteId(noteId)) throw JournalError::invalidNoteId();
  setAsideFiles(files, {directory / (noteId + ".jsonl"), directory / (noteId + ".base")});
}

EditJournal::~EditJournal() {
  if (closed_ || handle_.fd < 0) return;
  try {
    files_->close(handle_);
  } catch (...) {
  }
}

void EditJournal::ensureOpen() const {
  if (closed_) throw JournalError::closed();
}

void EditJournal::ensureWritable() const {
  ensureOpen();
  if (resetFailed_) throw JournalError::resetFailed();
}

void EditJournal::openHandle() {
  for (bool movedAside = false;; movedAside = true) {
    if (auto created = files_->createExclusive(fileURL_, creationAttributes_, /*readable=*/true)) {
      handle_ = std::move(*created);
      // Until the folder is synchronised the new file may vanish in a power loss: the next
      // durable write synchronises it first.
      folderSyncPending_ = true;
      try {
        syncFolderIfPending();
      } catch (const std::exception&) {
        Log::of("session").error("journal " + fileName() + ": folder sync after creation failed");
      }
      return;
    }
    std::optional<FileError> refused;
    try {
      handle_ = files_->open(fileURL_, /*writable=*/true);
      if (files_->seekToEnd(handle_) <= kMaxWholeFileBytes) return;
      files_->close(std::exchange(handle_, JournalFileHandle{}));
      refused = FileError("open", fileURL_, EFBIG);
    } catch (const FileError& error) {
      if (!isRefusedFile(error)) throw;
      refused = error;
    }
    // Only what lies in the folder itself is ever read or written: a link is not followed.
    if (movedAside) throw *refused;
    Log::of("session").error("journal " + fileName() + ": " + refusalOf(*refused) +
                             ", moved aside");
    setAsideFiles(*files_, {fileURL_, baseURL_});
  }
}

void EditJournal::syncFolderIfPending() {
  if (!folderSyncPending_) return;
  files_->syncDirectory(directory_);
  folderSyncPending_ = false;
}

fs::path EditJournal::temporaryBaseURL() const {
  return directory_ / (baseURL_.filename().string() + ".tmp");
}

void EditJournal::removeLeftovers() {
  // A failed base write may leave its temporary file, and a failed append or reset a base
  // beside an empty journal; neither holds an acknowledged edit.
  try {
    files_->remove(temporaryBaseURL());
    if (files_->seekToEnd(handle_) == 0 && files_->exists(baseURL_)) {
      files_->remove(baseURL_);
      baseDigest_.clear();
    }
  } catch (const std::exception&) {
    Log::of("session").error("journal " + fileName() + ": leftover removal failed");
  }
}

std::string EditJournal::unseal(std::string_view stored, std::string_view magic,
                                std::string_view contextTag) const {
  if (stored.starts_with(magic)) {
    if (!encryptionKey_) throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
    return JournalSealing::open(*encryptionKey_, stored, magic, noteId_, contextTag);
  }
  if (encryptionKey_)
    throw JournalProtectionError(JournalProtectionError::Kind::plaintextInEncryptedJournal);
  return std::string(stored);
}

void EditJournal::restoreProtectedState() {
  std::vector<JournalEntry> entries = readEntries();
  std::string data = files_->read(handle_, std::nullopt);
  std::vector<std::string_view> lines = completeLines(data);
  if (!lines.empty() && baseDigest_.empty())
    throw JournalProtectionError(JournalProtectionError::Kind::missingBase);
  protectedEntryCount_ = static_cast<std::int64_t>(entries.size());
  previousDigest_ = lines.empty() ? std::string() : JournalSealing::digest(lines.back());
}

void EditJournal::dropTornTrailingLine() {
  std::string data = files_->read(handle_, std::nullopt);
  if (data.empty() || data.back() == '\n') return;
  Log::of("session").error("journal " + fileName() + ": dropping torn trailing line");
  std::size_t lastLineFeed = data.rfind('\n');
  files_->truncate(handle_, lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1);
  files_->sync(handle_);
}

std::optional<JournalBase> EditJournal::loadBase() {
  ensureOpen();
  std::optional<std::string> stored = files_->readFile(baseURL_);
  if (!stored) return std::nullopt;
  std::string plaintext = unseal(*stored, JournalSealing::kBaseMagic, JournalSealing::kBaseTag);
  if (encryptionKey_) baseDigest_ = JournalSealing::digest(*stored);
  return JournalBase::decode(plaintext);
}

std::vector<JournalEntry> EditJournal::readEntries() {
  ensureOpen();
  std::string data = files_->read(handle_, std::nullopt);
  std::vector<std::string_view> lines = completeLines(data);
  std::vector<JournalEntry> entries;
  entries.reserve(lines.size());
  std::string previousDigest;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string plaintext;
    if (encryptionKey_) {
      plaintext = unseal(
          lines[i], JournalSealing::kEntryMagic,
          JournalSealing::entryTag(baseDigest_, static_cast<std::int64_t>(i), previousDigest));
      previousDigest = JournalSealing::digest(lines[i]);
    } else {
      plaintext = unseal(lines[i], JournalSealing::kEntryMagic, {});
    }

    JournalVersionProbe probe = JournalVersionProbe::of(plaintext);
    if (probe.decoded && probe.v != 1) throw JournalError::unsupportedVersion(probe.v);
    try {
      entries.push_back(JournalEntry::decode(plaintext));
    } catch (const std::exception&) {
      if (encryptionKey_)
        throw JournalProtectionError(JournalProtectionError::Kind::authenticationFailed);
      if (i + 1 < lines.size()) throw JournalError::corruptEntry(static_cast<std::int64_t>(i + 1));
      Log::of("session").error("journal " + fileName() + ": undecodable last line skipped");
    }
  }
  return entries;
}

void EditJournal::append(const JournalEntry& entry) {
  ensureWritable();
  std::string line = entry.encode();
  std::string digest;
  if (encryptionKey_) {
    if (baseDigest_.empty())
      throw JournalProtectionError(JournalProtectionError::Kind::missingBase);
    line = JournalSealing::seal(
        *encryptionKey_, JournalSealing::kEntryMagic, noteId_,
        JournalSealing::entryTag(baseDigest_, protectedEntryCount_, previousDigest_), line);
    digest = JournalSealing::digest(line);
  }
  line.push_back('\n');

  syncFolderIfPending();
  const std::uint64_t offset = files_->seekToEnd(handle_);
  try {
    writeAndSync(offset, line, /*atOffset=*/false);
  } catch (...) {
    try {
      rollback(offset);
    } catch (...) {
      // The file may now end in a partial line; the owner must stop journaling.
      isPoisoned_ = true;
      Log::of("session").fault("journal " + fileName() + ": rollback failed, poisoned");
      blankRefusedLine(offset, line.size());
    }
    throw;
  }
  if (encryptionKey_) {
    ++protectedEntryCount_;
    previousDigest_ = std::move(digest);
  }
}

void EditJournal::writeAndSync(std::uint64_t offset, std::string_view bytes, bool atOffset) {
  if (faultInjector) faultInjector({JournalOperation::Kind::write, bytes}, handle_);
  if (atOffset) {
    files_->writeAt(handle_, offset, bytes);
  } else {
    files_->write(handle_, bytes);
  }
  if (faultInjector) faultInjector({JournalOperation::Kind::synchronize, {}}, handle_);
  files_->sync(handle_);
}

void EditJournal::rollback(std::uint64_t offset) {
  cutBack(offset);
  synchronizeCut();
}

void EditJournal::cutBack(std::uint64_t offset) {
  if (faultInjector) faultInjector({JournalOperation::Kind::truncate, {}}, handle_);
  files_->truncate(handle_, offset);
}

void EditJournal::synchronizeCut() {
  if (faultInjector) faultInjector({JournalOperation::Kind::synchronizeTruncation, {}}, handle_);
  files_->sync(handle_);
}

void EditJournal::blankRefusedLine(std::uint64_t offset, std::size_t length) {
  // Readers skip empty lines, so line feeds over the refused line keep a replay from bringing
  // it back; overwriting bytes in place needs no new room on a full disk. When this fails too,
  // nothing on disk tells the refused line from the acknowledged ones (its bytes are there,
  // only their sync failed): the owner commits what was acknowledged and resets, and a crash
  // before that reset replays the refused edit.
  try {
    writeAndSync(offset, std::string(length, '\n'), /*atOffset=*/true);
  } catch (const std::exception&) {
    Log::of("session").fault("journal " + fileName() + ": refused line could not be blanked");
  }
}

void EditJournal::writeBase(const JournalBase& base) {
  ensureWritable();
  if (encryptionKey_ && files_->seekToEnd(handle_) != 0)
    throw JournalProtectionError(JournalProtectionError::Kind::baseHasPendingEntries);
  std::string bytes = base.encode();
  if (encryptionKey_) {
    bytes = JournalSealing::seal(*encryptionKey_, JournalSealing::kBaseMagic, noteId_,
                                 JournalSealing::kBaseTag, bytes);
  }

  const fs::path temporary = temporaryBaseURL();
  try {
    files_->remove(temporary);
  } catch (...) {
  }
  std::optional<JournalFileHandle> created =
      files_->createExclusive(temporary, creationAttributes_, /*readable=*/false);
  if (!created) throw FileError("create", temporary, EEXIST);
  try {
    try {
      if (beforeBaseWrite) beforeBaseWrite(temporary);
      files_->write(*created, bytes);
      files_->sync(*created);
    } catch (...) {
      try {
        files_->close(*created);
      } catch (...) {
      }
      throw;
    }
    files_->close(*created);
    files_->rename(temporary, baseURL_);
  } catch (...) {
    try {
      files_->remove(temporary);
    } catch (...) {
      // Opening the journal for writing removes it.
    }
    throw;
  }
  // The rename is durable only with the folder; until then the base on disk is not known.
  if (encryptionKey_) baseDigest_.clear();
  folderSyncPending_ = true;
  syncFolderIfPending();
  if (encryptionKey_) baseDigest_ = JournalSealing::digest(bytes);
}

void EditJournal::reset() {
  ensureOpen();
  try {
    cutBack(0);
    // The file is empty as far as this process sees: no line may chain onto the old ones.
    protectedEntryCount_ = 0;
    previousDigest_.clear();
    synchronizeCut();
  } catch (...) {
    // Whether the old lines survive, here or after a crash, is unknown: nothing may be written
    // onto them until a reset succeeds.
    isPoisoned_ = true;
    resetFailed_ = true;
    throw;
  }
  isPoisoned_ = false;
  resetFailed_ = false;
  baseDigest_.clear();
  try {
    files_->remove(baseURL_);
  } catch (const std::exception&) {
    Log::of("session").error("journal " + fileName() + ": base removal failed");
  }
}

void EditJournal::setAside() {
  ensureOpen();
  JournalFileHandle old = std::exchange(handle_, JournalFileHandle{});
  // The descriptor is gone even when close reports an error; never close it twice.
  files_->close(old);
  setAsideFiles(*files_, {fileURL_, baseURL_});
  openHandle();
  isPoisoned_ = false;
  resetFailed_ = false;
  protectedEntryCount_ = 0;
  previousDigest_.clear();
  baseDigest_.clear();
}

bool EditJournal::isEmpty() {
  ensureOpen();
  return files_->seekToEnd(handle_) == 0;
}

bool EditJournal::hasBase() {
  ensureOpen();
  return files_->exists(baseURL_);
}

void EditJournal::close() {
  if (closed_) return;
  JournalFileHandle old = std::exchange(handle_, JournalFileHandle{});
  // On failure the journal stays open, but its descriptor is released either way.
  files_->close(old);
  closed_ = true;
}

std::optional<std::string> EditJournal::replayText(std::string_view baseBytes,
                                                   std::string_view journalBytes) noexcept {
  if (journalBytes.empty() || journalBytes.back() != '\n') return std::nullopt;
  try {
    const JournalBase base = JournalBase::decode(baseBytes);
    if (base.v != 1) return std::nullopt;
    std::string text = base.baseText;
    std::string_view rest = journalBytes.substr(0, journalBytes.size() - 1);
    for (;;) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.empty()) return std::nullopt;
      const JournalEntry entry = JournalEntry::decode(line);
      if (entry.v != 1) return std::nullopt;
      text = entry.changeSet.apply(text);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kivo
