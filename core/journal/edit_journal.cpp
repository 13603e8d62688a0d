#include "journal/edit_journal.h"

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

bool isSafeSuffix(std::string_view suffix) noexcept {
  return suffix.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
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

}  // namespace

bool isSafeJournalNoteId(std::string_view noteId) noexcept {
  return isSafeFileName(noteId) && noteId.front() != '.' &&
         noteId.find('\\') == std::string_view::npos;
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
    if (encryptionKey_) {
      loadBase();
      restoreProtectedState();
    } else {
      // An unreadable base is no reason to refuse here; only sealed content is.
      std::optional<std::string> base;
      try {
        base = files_->readFile(baseURL_);
      } catch (const FileError&) {
      }
      if (base && base->starts_with(JournalSealing::kBaseMagic))
        throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
      if (files_->read(handle_, JournalSealing::kEntryMagic.size()) == JournalSealing::kEntryMagic)
        throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
    }
    dropTornTrailingLine();
  } catch (...) {
    try {
      files_->close(handle_);
    } catch (...) {
    }
    throw;
  }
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
  if (!isSafeJournalNoteId(noteId) || !isSafeSuffix(suffix) ||
      (baseSuffix && !isSafeSuffix(*baseSuffix)))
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

void EditJournal::openHandle() {
  if (auto created = files_->createExclusive(fileURL_, creationAttributes_, /*readable=*/true)) {
    handle_ = std::move(*created);
    try {
      files_->syncDirectory(directory_);
    } catch (...) {
    }
    return;
  }
  handle_ = files_->open(fileURL_, /*writable=*/true);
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
  ensureOpen();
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

  const std::uint64_t offset = files_->seekToEnd(handle_);
  try {
    if (faultInjector) faultInjector({JournalOperation::Kind::write, line}, handle_);
    files_->write(handle_, line);
    if (faultInjector) faultInjector({JournalOperation::Kind::synchronize, {}}, handle_);
    files_->sync(handle_);
  } catch (...) {
    try {
      rollback(offset);
    } catch (...) {
      // The file may now end in a partial line; the owner must stop journaling.
      isPoisoned_ = true;
      Log::of("session").fault("journal " + fileName() + ": rollback failed, poisoned");
    }
    throw;
  }
  if (encryptionKey_) {
    ++protectedEntryCount_;
    previousDigest_ = std::move(digest);
  }
}

void EditJournal::rollback(std::uint64_t offset) {
  if (faultInjector) faultInjector({JournalOperation::Kind::truncate, {}}, handle_);
  files_->truncate(handle_, offset);
  if (faultInjector) faultInjector({JournalOperation::Kind::synchronizeTruncation, {}}, handle_);
  files_->sync(handle_);
}

void EditJournal::writeBase(const JournalBase& base) {
  ensureOpen();
  if (encryptionKey_ && files_->seekToEnd(handle_) != 0)
    throw JournalProtectionError(JournalProtectionError::Kind::baseHasPendingEntries);
  std::string bytes = base.encode();
  if (encryptionKey_) {
    bytes = JournalSealing::seal(*encryptionKey_, JournalSealing::kBaseMagic, noteId_,
                                 JournalSealing::kBaseTag, bytes);
  }

  const fs::path temporary = directory_ / (baseURL_.filename().string() + ".tmp");
  try {
    files_->remove(temporary);
  } catch (...) {
  }
  std::optional<JournalFileHandle> created =
      files_->createExclusive(temporary, creationAttributes_, /*readable=*/false);
  if (!created) throw FileError("create", temporary, EEXIST);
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
  try {
    files_->syncDirectory(directory_);
  } catch (...) {
  }
  if (encryptionKey_) baseDigest_ = JournalSealing::digest(bytes);
}

void EditJournal::reset() {
  ensureOpen();
  rollback(0);
  isPoisoned_ = false;
  protectedEntryCount_ = 0;
  previousDigest_.clear();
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
  protectedEntryCount_ = 0;
  previousDigest_.clear();
  baseDigest_.clear();
}

bool EditJournal::isEmpty() {
  ensureOpen();
  return files_->seekToEnd(handle_) == 0;
}

void EditJournal::close() {
  if (closed_) return;
  JournalFileHandle old = std::exchange(handle_, JournalFileHandle{});
  // On failure the journal stays open, but its descriptor is released either way.
  files_->close(old);
  closed_ = true;
}

}  // namespace kivo
