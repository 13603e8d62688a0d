// The work of one blob's transfer: its parts uploaded, verified and recorded, or found, fetched
// and assembled.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "clouddb/cloud_database_blob_transfer.h"
#include "clouddb/cloud_error_policy.h"
#include "clouddb/cloud_key_serial.h"
#include "clouddb/cloud_sync_state.h"
#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "foundation/error.h"
#include "foundation/uuid_v7.h"
#include "sync/sync_blob_files.h"
#include "syncwire/sync_wire.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

std::int64_t ceilDiv(std::int64_t total, std::int64_t part) { return (total + part - 1) / part; }

void removeQuietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool matchesPart(const std::optional<CloudBlobPartHeader>& header, const std::string& hash,
                 const CloudDatabaseBlobTransfer::Worker::Layout& layout, std::int64_t part) {
  return header && header->hash == hash && header->part == part &&
         header->parts == layout.plan.partCount() && header->partBytes == layout.plan.partBytes &&
         header->totalBytes == layout.plan.totalBytes &&
         header->partSha256 == layout.shas[static_cast<std::size_t>(part)];
}

std::optional<CloudBlobPartHeader> headerIn(const std::map<std::string, CloudRecord>& found,
                                            const std::string& name, bool& present) {
  auto record = found.find(name);
  present = record != found.end();
  if (!present) return std::nullopt;
  return CloudDatabaseBlobTransfer::partHeader(record->second);
}

}  // namespace

// ---- Shared part work -------------------------------------------------------------------------

std::vector<std::int64_t> CloudDatabaseBlobTransfer::Worker::candidateSizes() const {
  return {partBytes, partBytes + mebibyte, partBytes + 2 * mebibyte, partBytes + 3 * mebibyte};
}

void CloudDatabaseBlobTransfer::Worker::requireGeneration(std::int64_t accountGeneration) const {
  const std::int64_t stored = store.readGeneration();
  if (stored != accountGeneration)
    throw CloudSyncStoreError::staleAccountGeneration(stored, accountGeneration);
}

bool CloudDatabaseBlobTransfer::Worker::takeAsset(const fs::path& asset,
                                                  const fs::path& target) const {
  // Only a pinned copy of the gateway is ever moved: a record's asset path comes from the cloud
  // side and may name any file.
  if (asset.empty() || !asset.is_absolute()) return false;
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(assetFolder, error);
  if (error) return false;
  const fs::path parent = fs::weakly_canonical(asset.parent_path(), error);
  if (error || parent != folder) return false;
  struct stat info {};
  if (::lstat(asset.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::rename(asset.c_str(), target.c_str()) == 0;
}

// ---- Upload -----------------------------------------------------------------------------------

void CloudDatabaseBlobTransfer::Worker::uploadBlob(const std::string& hash,
                                                   std::int64_t accountGeneration,
                                                   const CloudBlobCancel& cancel) const {
  keyReadiness();
  auto [relativePath, size] = blobSource(hash);
  if (size < 1 || size > maxBlobBytes) throw CloudBlobError::sizeOutOfRange(size);
  const std::int64_t count = ceilDiv(size, partBytes);
  if (count > CloudBlobPlan::maxParts) throw CloudBlobError::tooManyParts(count);
  const auto plans = CloudBlobPlan::candidates({size, partBytes});
  cancel.check();
  if (partsStillVerified(hash, size)) return;

  fs::path source;
  try {
    source = openVerifiedBlobFile(paths.root, relativePath, hash, size, cancel.token()).url;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    throw CloudBlobError::sourceUnavailable();
  }

  for (std::size_t k = 0; k < plans.size(); ++k) {
    Layout layout{plans[k], {}};
    {
      int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) throw FileError("open", source, errno);
      UniqueFd file(fd);
      std::vector<char> buffer(
          static_cast<std::size_t>(std::min<std::int64_t>(CloudBlobCache::chunkBytes, size)));
      std::int64_t offset = 0;
      for (std::int64_t i = 0; i < layout.plan.partCount(); ++i) {
        Sha256 digest;
        std::int64_t remaining = layout.plan.length(i);
        while (remaining > 0) {
          cancel.check();
          auto want = static_cast<std::size_t>(
              std::min<std::int64_t>(remaining, CloudBlobCache::chunkBytes));
          ssize_t got = ::pread(file.get(), buffer.data(), want, offset);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) throw FileError("read", source, errno);
          if (got == 0) throw CloudBlobError::sourceUnavailable();
          digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          remaining -= got;
          offset += got;
        }
        layout.shas.push_back(hexDigest(digest.digest()));
      }
    }
    try {
      uploadParts(hash, source, layout, accountGeneration, cancel);
      return;
    } catch (const CloudBlobError& error) {
      if (error.kind() != CloudBlobError::Kind::corruptRemotePart) throw;
      diagnostics->noteCorrupt(
          CloudRecordCodec::blobPartRecordName(hash, layout.plan.partBytes, error.value()));
      if (k + 1 == plans.size()) throw CloudBlobError::corruptRemotePart(hash, error.value());
    }
  }
}

std::pair<std::string, std::int64_t> CloudDatabaseBlobTransfer::Worker::blobSource(
    const std::string& hash) const {
  auto row = database.read(
      [&](Connection& db) -> std::optional<std::pair<std::optional<std::string>, std::int64_t>> {
        auto statement = db.prepare("SELECT localPath, byteSize FROM sync_blob_state WHERE hash=?");
        statement.bindAll(hash);
        if (!statement.step()) return std::nullopt;
        return std::pair{statement.column<std::optional<std::string>>(0),
                         statement.column<std::int64_t>(1)};
      });
  if (!row) throw CloudBlobError::sourceUnavailable();
  if (row->second < 1 || row->second > maxBlobBytes)
    throw CloudBlobError::sizeOutOfRange(row->second);
  if (!row->first) throw CloudBlobError::sourceUnavailable();
  return {*row->first, row->second};
}

bool CloudDatabaseBlobTransfer::Worker::partsStillVerified(const std::string& hash,
                                                           std::int64_t byteSize) const {
  const Timestamp now = clock();
  const auto rows = parts.parts(hash);
  if (rows.empty()) return false;
  const std::int64_t p = rows.front().partBytes;
  if (p <= 0 || p % mebibyte != 0) return false;
  const std::int64_t n = ceilDiv(byteSize, p);
  if (n >= 9 || n != static_cast<std::int64_t>(rows.size())) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.part != static_cast<std::int64_t>(i) || row.parts != n || row.partBytes != p ||
        row.totalBytes != byteSize || row.state != CloudBlobPartRow::State::verified ||
        !row.verifiedAt)
      return false;
    if (now - *row.verifiedAt > std::chrono::duration_cast<Timestamp::duration>(
                                    std::chrono::duration<double>(verifiedForSeconds)))
      return false;
  }
  return true;
}

void CloudDatabaseBlobTransfer::Worker::uploadParts(const std::string& hash, const fs::path& source,
                                                    const Layout& layout,
                                                    std::int64_t accountGeneration,
                                                    const CloudBlobCancel& cancel) const {
  const std::int64_t n = layout.plan.partCount();
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < n; ++i)
    names.push_back(CloudRecordCodec::blobPartRecordName(hash, layout.plan.partBytes, i));

  auto verifiedRow = [&](std::int64_t i, Timestamp at) {
    return CloudBlobPartRow{hash,
                            i,
                            n,
                            layout.plan.partBytes,
                            layout.plan.totalBytes,
                            layout.shas[static_cast<std::size_t>(i)],
                            CloudBlobPartRow::State::verified,
                            at};
  };

  const auto found = gateway->fetchRecords(names, blobPartDesiredKeys());
  std::vector<std::int64_t> missing;
  std::vector<std::int64_t> present;
  for (std::int64_t i = 0; i < n; ++i) {
    bool there = false;
    auto header = headerIn(found, names[static_cast<std::size_t>(i)], there);
    if (!there) {
      missing.push_back(i);
      continue;
    }
    // A part that does not match is reported, never overwritten.
    if (!matchesPart(header, hash, layout, i)) throw CloudBlobError::corruptRemotePart(hash, i);
    present.push_back(i);
  }
  {
    const Timestamp now = clock();
    std::vector<CloudBlobPartRow> rows;
    for (auto i : present) rows.push_back(verifiedRow(i, now));
    parts.replace(hash, rows, accountGeneration);
  }
  if (missing.empty()) return;

  for (auto i : missing) {
    cancel.check();
    uploadPart(hash, source, layout, i, accountGeneration, cancel);
  }

  const auto confirmed = gateway->fetchRecords(names, blobPartDesiredKeys());
  for (std::int64_t i = 0; i < n; ++i) {
    bool there = false;
    auto header = headerIn(confirmed, names[static_cast<std::size_t>(i)], there);
    if (!there) throw CloudSyncError::failed("blobPartNotConfirmed");
    if (!matchesPart(header, hash, layout, i)) throw CloudBlobError::corruptRemotePart(hash, i);
  }
  const Timestamp now = clock();
  std::vector<CloudBlobPartRow> rows;
  for (std::int64_t i = 0; i < n; ++i) rows.push_back(verifiedRow(i, now));
  parts.replace(hash, rows, accountGeneration);
}

void CloudDatabaseBlobTransfer::Worker::uploadPart(const std::string& hash, const fs::path& source,
                                                   const Layout& layout, std::int64_t part,
                                                   std::int64_t accountGeneration,
                                                   const CloudBlobCancel& cancel) const {
  crash->hit("blob.beforePart");
  requireGeneration(accountGeneration);
  const fs::path slice = cache.temporaryURL("slice");
  try {
    const std::int64_t needed = 2 * layout.plan.partBytes;
    const std::int64_t available = freeBytes();
    if (available < needed) throw CloudBlobError::insufficientDiskSpace(needed, available);
    const std::string& sha = layout.shas[static_cast<std::size_t>(part)];
    const std::string copied = cache.copySlice(
        source, layout.plan.offset(part), layout.plan.length(part), slice, [&] { cancel.check(); });
    // The file is no longer what was hashed a moment ago.
    if (copied != sha) throw CloudBlobError::sourceUnavailable();

    CloudBlobPartHeader header{
        hash, part, layout.plan.partCount(), layout.plan.partBytes, layout.plan.totalBytes,
        sha,  slice};
    CloudRecord record = CloudRecordCodec::encodeBlobPart(header);
    CloudRecordCodec::checkVersion(record.fields);
    CloudRecordCodec::decodeBlobPart(record);
    const std::string attemptId =
        std::string(CloudSyncStore::blobAttemptPrefix) + newUUIDv7(Timestamp::clock::now());
    keyReadiness();
    requireGeneration(accountGeneration);
    if (store.readFenced()) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
    gateway->save({CloudSave{attemptId, accountGeneration, record}});
    diagnostics->noteUploaded(record.name);
    awaitPartOutcome(attemptId, hash, layout, part, accountGeneration, cancel);
    parts.record({hash, part, layout.plan.partCount(), layout.plan.partBytes,
                  layout.plan.totalBytes, sha, CloudBlobPartRow::State::uploaded, std::nullopt},
                 accountGeneration);
    crash->hit("blob.afterPartSaved");
  } catch (...) {
    removeQuietly(slice);
    throw;
  }
  removeQuietly(slice);
}

void CloudDatabaseBlobTransfer::Worker::awaitPartOutcome(const std::string& attemptId,
                                                         const std::string& hash,
                                                         const Layout& layout, std::int64_t part,
                                                         std::int64_t accountGeneration,
                                                         const CloudBlobCancel& cancel) const {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
  };
  const std::string name = CloudRecordCodec::blobPartRecordName(hash, layout.plan.partBytes, part);
  const auto deadline = Clock::now() + seconds(timing.outcomeTimeout);
  auto nextLookup = Clock::now() + seconds(timing.cloudLookupInterval);
  auto landed = [&](const std::map<std::string, CloudRecord>& found) {
    bool there = false;
    auto header = headerIn(found, name, there);
    return there && matchesPart(header, hash, layout, part);
  };
  for (;;) {
    cancel.check();
    if (auto result = store.sendResult(attemptId)) {
      requireGeneration(accountGeneration);
      store.deleteSendResult(attemptId);
      if (result->first != accountGeneration)
        throw CloudSyncError::of(CloudSyncError::Kind::fenced);
      const CloudSaveOutcome& outcome = result->second;
      using Kind = CloudSaveOutcome::Kind;
      switch (outcome.kind()) {
        case Kind::saved:
          return;
        case Kind::serverRecordChanged:
          // Someone stored this part already: it counts only when it holds these bytes.
          if (landed(gateway->fetchRecords({name}, blobPartDesiredKeys()))) return;
          throw CloudBlobError::corruptRemotePart(hash, part);
        case Kind::failed:
          throw CloudSyncError::failed(outcome.code());
        case Kind::unknownItem:
          throw CloudSyncError::failed("unknownItem");
        case Kind::quotaExceeded:
          throw CloudSyncError::of(CloudSyncError::Kind::quotaExceeded);
        case Kind::limitExceeded:
          throw CloudSyncError::of(CloudSyncError::Kind::limitExceeded);
        case Kind::zoneNotFound:
          throw CloudSyncError::of(CloudSyncError::Kind::zoneNotFound);
        case Kind::unauthenticated:
          throw CloudSyncError::of(CloudSyncError::Kind::unauthenticated);
        case Kind::offline:
          throw CloudSyncError::of(CloudSyncError::Kind::offline);
        case Kind::fenced:
          throw CloudSyncError::of(CloudSyncError::Kind::fenced);
      }
      throw CloudSyncError::failed("unknownOutcome");
    }
    if (Clock::now() >= nextLookup) {
      nextLookup = Clock::now() + seconds(timing.cloudLookupInterval);
      try {
        if (landed(gateway->fetchRecords({name}, blobPartDesiredKeys()))) return;
      } catch (const Cancelled&) {
        throw;
      } catch (const CrashInjected&) {
        throw;
      } catch (const std::exception&) {
        // The outcome may still come; the deadline decides.
      }
    }
    if (Clock::now() >= deadline) throw CloudSyncError::of(CloudSyncError::Kind::offline);
    cancel.sleep(std::max(timing.pollInterval, 0.001));
  }
}

// ---- Download ---------------------------------------------------------------------------------

fs::path CloudDatabaseBlobTransfer::Worker::serialDownload(const std::string& hash,
                                                           std::int64_t accountGeneration,
                                                           const CloudBlobCancel& cancel) const {
  std::error_code error;
  fs::path root = fs::absolute(paths.root, error);
  if (error) root = paths.root;
  const std::string key = "cloud-blob-download|" + root.lexically_normal().string() + "|" + hash;
  return CloudKeySerial::shared(key)->run(
      [&] { return downloadBlob(hash, accountGeneration, cancel); });
}

std::optional<std::int64_t> CloudDatabaseBlobTransfer::Worker::recordedByteSize(
    const std::string& hash) const {
  return database.read([&](Connection& db) {
    return db.selectOne<std::int64_t>(
        "SELECT byteSize FROM sync_blob_state WHERE hash=? AND localPath IS NOT NULL", hash);
  });
}

fs::path CloudDatabaseBlobTransfer::Worker::downloadBlob(const std::string& hash,
                                                         std::int64_t accountGeneration,
                                                         const CloudBlobCancel& cancel) const {
  if (auto size = recordedByteSize(hash); size && (*size < 1 || *size > maxBlobBytes))
    throw CloudBlobError::sizeOutOfRange(*size);
  if (auto cached = cache.cachedDownload(hash, database, cancel.token())) {
    diagnostics->noteReadable(hash);
    return cached->url;
  }
  for (int attempt = 0;; ++attempt) {
    try {
      fs::path downloaded = downloadOnce(hash, accountGeneration, cancel);
      diagnostics->noteReadable(hash);
      return downloaded;
    } catch (const CrashInjected&) {
      // The assembly stays for the next run to resume.
      throw;
    } catch (const CloudBlobError& error) {
      removeAssemblies(hash);
      if (error.kind() != CloudBlobError::Kind::partDidNotVerify) throw;
      parts.remove(hash, accountGeneration);
      if (attempt >= 1) {
        diagnostics->noteUnreadable(hash);
        throw CloudPolicyError::of(CloudPolicyError::Kind::corruptAttachment);
      }
    } catch (...) {
      removeAssemblies(hash);
      throw;
    }
  }
}

void CloudDatabaseBlobTransfer::Worker::removeAssemblies(const std::string& hash) const {
  for (auto size : candidateSizes()) removeQuietly(cache.blobURL(hash, size));
}

fs::path CloudDatabaseBlobTransfer::Worker::downloadOnce(const std::string& hash,
                                                         std::int64_t accountGeneration,
                                                         const CloudBlobCancel& cancel) const {
  cancel.check();
  for (const auto& layout : findLayouts(hash)) {
    try {
      return assembleLayout(hash, layout, accountGeneration, cancel);
    } catch (const CloudBlobError& error) {
      if (error.kind() != CloudBlobError::Kind::partDidNotVerify) throw;
      removeQuietly(cache.blobURL(hash, layout.plan.partBytes));
    }
  }
  throw CloudBlobError::partDidNotVerify();
}

std::vector<CloudDatabaseBlobTransfer::Worker::Layout>
CloudDatabaseBlobTransfer::Worker::findLayouts(const std::string& hash) const {
  const auto sizes = candidateSizes();
  std::vector<std::string> firsts;
  for (auto size : sizes) firsts.push_back(CloudRecordCodec::blobPartRecordName(hash, size, 0));
  const auto found = gateway->fetchRecords(firsts, blobPartDesiredKeys());
  if (found.empty()) throw CloudBlobError::notInCloud(hash);

  std::vector<Layout> results;
  std::optional<std::vector<std::int64_t>> lastMissing;
  bool rejected = false;
  for (std::size_t c = 0; c < sizes.size(); ++c) {
    const std::int64_t size = sizes[c];
    bool there = false;
    auto header = headerIn(found, firsts[c], there);
    if (!there) continue;
    if (!header || header->hash != hash || header->part != 0 || header->partBytes != size ||
        header->totalBytes < 1 || header->totalBytes > maxBlobBytes ||
        header->parts != ceilDiv(header->totalBytes, size)) {
      rejected = true;
      continue;
    }
    const std::int64_t total = header->totalBytes;
    const std::int64_t n = header->parts;
    std::vector<std::string> shas{header->partSha256};
    std::vector<std::int64_t> missing;
    bool abandoned = false;
    if (n > 1) {
      std::vector<std::string> names;
      for (std::int64_t i = 1; i < n; ++i)
        names.push_back(CloudRecordCodec::blobPartRecordName(hash, size, i));
      const auto rest = gateway->fetchRecords(names, blobPartDesiredKeys());
      for (std::int64_t i = 1; i < n; ++i) {
        bool partThere = false;
        auto partHeader = headerIn(rest, names[static_cast<std::size_t>(i - 1)], partThere);
        if (!partThere) {
          missing.push_back(i);
          shas.emplace_back();
          continue;
        }
        if (!partHeader || partHeader->hash != hash || partHeader->part != i ||
            partHeader->parts != n || partHeader->partBytes != size ||
            partHeader->totalBytes != total) {
          rejected = true;
          abandoned = true;
          break;
        }
        shas.push_back(partHeader->partSha256);
      }
    }
    if (abandoned) continue;
    if (missing.empty()) {
      results.push_back({{total, size}, std::move(shas)});
    } else {
      lastMissing = std::move(missing);
    }
  }
  if (!results.empty()) return results;
  if (lastMissing) throw CloudBlobError::missingParts(hash, *lastMissing);
  if (rejected) throw CloudBlobError::partDidNotVerify();
  throw CloudBlobError::notInCloud(hash);
}

fs::path CloudDatabaseBlobTransfer::Worker::assembleLayout(const std::string& hash,
                                                           const Layout& layout,
                                                           std::int64_t accountGeneration,
                                                           const CloudBlobCancel& cancel) const {
  const std::int64_t total = layout.plan.totalBytes;
  const std::int64_t p = layout.plan.partBytes;
  const std::int64_t n = layout.plan.partCount();
  const fs::path assembly = cache.blobURL(hash, p);

  // Whole parts already assembled stay; a cut-off tail goes.
  std::int64_t done = 0;
  struct stat info {};
  if (::lstat(assembly.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (info.st_size > total) {
      removeQuietly(assembly);
    } else {
      done = info.st_size / p;
      if (info.st_size % p != 0) {
        [[maybe_unused]] int ignored = ::truncate(assembly.c_str(), done * p);
      }
    }
  } else if (::lstat(assembly.c_str(), &info) == 0) {
    // Not a file of ours: it is neither kept nor appended to.
    removeQuietly(assembly);
  }

  const std::int64_t needed = 2 * (total - done * p);
  const std::int64_t available = freeBytes();
  if (available < needed) throw CloudBlobError::insufficientDiskSpace(needed, available);

  for (std::int64_t part = done; part < n; ++part) {
    cancel.check();
    requireGeneration(accountGeneration);
    downloadPart(hash, layout, part, assembly, cancel);
    crash->hit("blob.afterDownloadedPart");
  }

  Sha256 digest;
  std::int64_t count = 0;
  {
    int fd = ::open(assembly.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw FileError("open", assembly, errno);
    UniqueFd file(fd);
    std::vector<char> buffer(CloudBlobCache::chunkBytes);
    for (;;) {
      cancel.check();
      ssize_t got = ::pread(file.get(), buffer.data(), buffer.size(), count);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw FileError("read", assembly, errno);
      if (got == 0) break;
      digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      count += got;
    }
  }
  if (count == total && hexDigest(digest.digest()) == hash) {
    cancel.check();
    return cache.writeDownloadedFile(assembly, hash, total);
  }
  removeQuietly(assembly);
  throw CloudBlobError::partDidNotVerify();
}

void CloudDatabaseBlobTransfer::Worker::downloadPart(const std::string& hash, const Layout& layout,
                                                     std::int64_t part, const fs::path& assembly,
                                                     const CloudBlobCancel& cancel) const {
  const std::int64_t length = layout.plan.length(part);
  const std::string name = CloudRecordCodec::blobPartRecordName(hash, layout.plan.partBytes, part);
  const fs::path partFile = cache.temporaryURL("part");
  for (bool retried = false;; retried = true) {
    const auto found = gateway->fetchRecords({name}, std::nullopt);
    diagnostics->noteDownloaded(name);
    bool there = false;
    auto header = headerIn(found, name, there);
    if (!there) throw CloudBlobError::missingParts(hash, {part});
    if (!matchesPart(header, hash, layout, part)) throw CloudBlobError::partDidNotVerify();
    if (takeAsset(header->asset, partFile)) break;
    if (retried) throw CloudSyncError::failed("assetNotAvailable");
  }
  try {
    struct stat info {};
    if (::lstat(partFile.c_str(), &info) != 0 || info.st_size != length)
      throw CloudBlobError::partDidNotVerify();
    cache.appendPart(partFile, assembly, length, layout.shas[static_cast<std::size_t>(part)],
                     [&] { cancel.check(); });
  } catch (...) {
    removeQuietly(partFile);
    throw;
  }
  removeQuietly(partFile);
}

}  // namespace kivo
