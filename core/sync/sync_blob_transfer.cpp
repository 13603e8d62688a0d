/*
 * Moves encrypted blobs between the local cache and object storage, with the sync service handing
 * out signed URLs and confirming results. An upload loads the blob's row, verifies its bytes, asks
 * the service to prepare, PUTs the blob whole or in parts, commits, and only then marks the row
 * uploaded; a download fetches into a temporary or unnamed file that gets its final name once its
 * hash matches. Calls for the same hash in the same direction share one Task through runShared,
 * whose maps and closed flag are guarded by mutex_. Closing refuses new work, stops what runs and
 * waits for it to end.
 */
#include "sync/sync_blob_transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "foundation/timestamp.h"
#include "foundation/uuid_v7.h"
#include "sync/sync_blob_files.h"
#include "sync/sync_payloads.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The pairs come out sorted by name, as nlohmann::json keeps its objects, and not in the order
// they were sent.
std::vector<std::pair<std::string, std::string>> textObject(const SyncJSONObject& object,
                                                            std::string_view key) {
  const json& value = object.required(key);
  if (!value.is_object()) throw SyncDecodingError(std::string(key) + " is an object");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, text] : value.items()) {
    if (!text.is_string()) throw SyncDecodingError(std::string(key) + " holds texts");
    out.emplace_back(name, text.get<std::string>());
  }
  return out;
}

// An absent object is nullopt, while one that is there in the wrong shape still throws.
std::optional<std::vector<std::pair<std::string, std::string>>> optionalTextObject(
    const SyncJSONObject& object, std::string_view key) {
  if (!object.optional(key)) return std::nullopt;
  return textObject(object, key);
}

// Leaves out ':', '@' and '[', so an authority with a port, a user or a bracketed IPv6 address
// fails the test.
bool isHostCharacter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// The authority ("host" or "host:port") of an "https://authority/..." URL, or nullopt when
// there is none or the URL holds a fragment, white space or control characters.
std::optional<std::string_view> httpsAuthority(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  // The cast matters where char is signed: without it every byte from 0x80 up would be negative
  // and count as a control character.
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '#') return std::nullopt;
  const std::string_view rest = url.substr(scheme.size());
  // For a rest of "host:8443/a?b" the authority is "host:8443"; with no slash or question mark it
  // is the whole rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.empty()) return std::nullopt;
  return authority;
}

// The digest and size of an open file, read from its start.
std::pair<std::string, std::uint64_t> hashOpenFile(int fd, const fs::path& path,
                                                   std::stop_token stop) {
  // pread takes its own offset and ignores the descriptor's position, so a file just written
  // through this same descriptor is still hashed from byte 0.
  Sha256 digest;
  std::uint64_t size = 0;
  std::string buffer(65'536, '\0');
  for (;;) {
    throwIfCancelled(stop);
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("read", path, errno);
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  return {hexDigest(digest.digest()), size};
}

// Meant for cleanup while another error is on its way: a failed removal must not replace that
// error.
void removeQuietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Creates `path` anew (mode 0600) holding `bytes`, on disk before it is used.
void writeNewFile(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing file or link an error, so nothing already there is overwritten. That
  // failure throws before the try below, which removes only a file created here.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw FileError("create", path, errno);
  try {
    writeAllBytes(fd.get(), bytes, path);
    if (::fsync(fd.get()) != 0) throw FileError("fsync", path, errno);
  } catch (...) {
    removeQuietly(path);
    throw;
  }
}

// Reads exactly `count` bytes at `offset`; fewer when the file ends first.
std::string readAt(int fd, std::int64_t offset, std::int64_t count, const fs::path& path) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  std::size_t done = 0;
  // One pread may return less than asked for, so the loop goes on until the count is reached or
  // the file ends. Callers compare the length to notice an early end.
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("read", path, errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

bool isServerError(const SyncHTTPError& error, int status, std::string_view code) {
  return error.kind() == SyncHTTPError::Kind::server && error.status() == status &&
         error.code() == code;
}

}  // namespace

// One running upload or download that every caller of its hash waits for.
struct SyncBlobTransfer::Task {
  // Requested by the creator's stop, by a stopped waiter or by close; the work itself sees only
  // this source's token.
  std::stop_source stop;
  std::mutex mutex;
  // The _any kind is needed for the wait that a stop token can interrupt.
  std::condition_variable_any ended;
  bool done = false;
  // Null after success. It is set before done becomes true, under the same mutex, so whoever sees
  // done also sees the outcome.
  std::exception_ptr error;

  void finish(std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    error = std::move(failure);
    done = true;
    ended.notify_all();
  }
  // Waits for the end; a stop of `caller` meanwhile stops the task for every waiter.
  void await(std::stop_token caller) {
    std::unique_lock lock(mutex);
    // This wait returns false only when the caller was stopped before the end. The second wait
    // ignores the stop, so the caller never returns while the work still runs.
    if (!ended.wait(lock, caller, [&] { return done; })) {
      stop.request_stop();
      ended.wait(lock, [&] { return done; });
    }
    // Every waiter gets the same exception, so one caller's stop can reach the others as a
    // cancellation they did not ask for.
    if (error) std::rethrow_exception(error);
  }
  // Lets close wait for the end without taking on the task's error.
  void awaitQuietly() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
  }
};

// One shape serves both part and download answers. The optional fields are those that only some
// answers carry, and the callers check the ones they need.
SyncBlobTransfer::Signed SyncBlobTransfer::Signed::fromJSON(const json& value) {
  const SyncJSONObject object(value);
  Signed out;
  out.url = object.text("url");
  out.headers = textObject(object, "headers");
  out.expiresAt = object.integer("expiresAt");
  out.size = object.optionalInteger("size");
  out.hash = object.optionalText("hash");
  out.partNumber = object.optionalInteger("partNumber");
  return out;
}

void SyncBlobTransfer::Signed::validate(const Signed& request, std::string_view hostSuffix,
                                        std::string_view serviceOrigin, std::int64_t nowMs) {
  const std::optional<std::string_view> authority = httpsAuthority(request.url);
  if (!authority) throw SyncHTTPError::invalidResponse();
  // The service's own origin, port included, is trusted already with every signed request; a
  // server that keeps its blobs itself serves them there. The origin never holds a user.
  constexpr std::string_view scheme = "https://";
  // The comparison is exact, so "host" and "host:443" are different origins here.
  const bool ownOrigin = serviceOrigin.size() > scheme.size() &&
                         serviceOrigin.starts_with(scheme) &&
                         serviceOrigin.substr(scheme.size()) == *authority;
  // Any other host: a name (so no user, password or port) ending with the suffix.
  if (!ownOrigin && (!std::all_of(authority->begin(), authority->end(), isHostCharacter) ||
                     hostSuffix.size() < 2 || !hostSuffix.starts_with('.') ||
                     authority->size() <= hostSuffix.size() || !authority->ends_with(hostSuffix)))
    throw SyncHTTPError::invalidResponse();
  // A URL that expires exactly now is already refused. The local clock decides.
  if (nowMs >= request.expiresAt) throw SyncHTTPError::invalidResponse();
}

// Only hash and ready are required, because a blob the service already holds needs nothing else.
// The fields of each upload mode are checked where that mode is handled.
SyncBlobTransfer::Prepare SyncBlobTransfer::Prepare::fromJSON(const json& value) {
  const SyncJSONObject object(value);
  Prepare out;
  out.hash = object.text("hash");
  out.ready = object.boolean("ready");
  out.mode = object.optionalText("mode");
  out.url = object.optionalText("url");
  out.headers = optionalTextObject(object, "headers");
  out.expiresAt = object.optionalInteger("expiresAt");
  out.uploadId = object.optionalText("uploadId");
  out.partSize = object.optionalInteger("partSize");
  out.partCount = object.optionalInteger("partCount");
  return out;
}

SyncBlobTransfer::Ready SyncBlobTransfer::Ready::fromJSON(const json& value) {
  const SyncJSONObject object(value);
  return {object.text("hash"), object.boolean("ready")};
}

// serviceOrigin_ reads the member transport_, as the parameter has been moved from by then;
// transport_ must therefore stay declared before serviceOrigin_.
SyncBlobTransfer::SyncBlobTransfer(AppDatabase database, AppPaths paths,
                                   std::shared_ptr<HTTPSyncTransport> transport,
                                   std::string objectStorageHostSuffix, HttpsClientOptions session,
                                   std::shared_ptr<SyncBlobFileTransfer> files, Clock& clock)
    : database_(std::move(database)),
      paths_(std::move(paths)),
      transport_(std::move(transport)),
      hostSuffix_(std::move(objectStorageHostSuffix)),
      serviceOrigin_(transport_ ? transport_->origin() : std::string()),
      files_(std::move(files)),
      clock_(clock),
      session_(std::move(session)) {}

// Waits for running transfers through close, so the object must not be destroyed from inside one
// of them.
SyncBlobTransfer::~SyncBlobTransfer() { close(); }

std::int64_t SyncBlobTransfer::nowMs() const { return millisecondsSinceEpoch(clock_.now()); }

std::shared_ptr<SyncBlobTransfer::Task> SyncBlobTransfer::startOrJoin(
    std::map<std::string, std::shared_ptr<Task>>& running, const std::string& hash, bool& created) {
  std::lock_guard lock(mutex_);
  // The closed flag is read under the lock that also covers the insertion: a task is either
  // refused here or already in the map when close collects the running ones.
  if (closed_) throw Cancelled();
  if (auto found = running.find(hash); found != running.end()) {
    created = false;
    return found->second;
  }
  auto task = std::make_shared<Task>();
  running.emplace(hash, task);
  created = true;
  return task;
}

// The creator runs the work on its own thread under the task's stop, which its own stop and
// close both reach; every other caller waits for the outcome.
template <class Work>
void SyncBlobTransfer::runShared(std::map<std::string, std::shared_ptr<Task>>& running,
                                 const std::string& hash, std::stop_token stop, Work&& work) {
  bool created = false;
  const std::shared_ptr<Task> task = startOrJoin(running, hash, created);
  if (created) {
    std::exception_ptr failure;
    {
      // If stop was requested before, the callback runs at once and the work starts out stopped.
      // The inner scope ends the forwarding before the task is taken out of the map.
      std::stop_callback forward(stop, [&] { task->stop.request_stop(); });
      try {
        work(task->stop.get_token());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    {
      // The entry goes before the task is finished, so a call arriving after a failure starts
      // afresh and does not join the ended task and its old error.
      std::lock_guard lock(mutex_);
      if (auto found = running.find(hash); found != running.end() && found->second == task)
        running.erase(found);
    }
    task->finish(failure);
  }
  // For the creator the task is done by now, so this returns at once or rethrows what the work
  // threw.
  task->await(stop);
  // A caller stopped in the meantime ends as cancelled even when the work succeeded.
  throwIfCancelled(stop);
}

void SyncBlobTransfer::upload(const std::vector<std::string>& hashes, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw Cancelled();
  }
  // The set drops duplicates and fixes the order. The first failure ends the loop: blobs before it
  // stay marked as uploaded, those after it are not tried.
  const std::set<std::string> ordered(hashes.begin(), hashes.end());
  for (const std::string& hash : ordered) {
    SyncWire::validateHash(hash);
    throwIfCancelled(stop);
    runShared(uploading_, hash, stop,
              [&](std::stop_token taskStop) { uploadBlob(hash, true, taskStop); });
  }
}

std::optional<SyncBlobTransfer::Blob> SyncBlobTransfer::blob(const std::string& hash) const {
  return database_.read([&](Connection& c) -> std::optional<Blob> {
    Statement row = c.prepare("SELECT * FROM sync_blob_state WHERE hash=?");
    row.bindAll(hash);
    if (!row.step()) return std::nullopt;
    Blob out;
    // The bytes may sit in the row itself or in a file named by localPath; uploadBlob prefers the
    // file and fails when there is neither.
    if (auto data = row.column<std::optional<Bytes>>("data"))
      out.data = std::string(data->begin(), data->end());
    out.path = row.column<std::optional<std::string>>("localPath");
    out.size = row.column<std::int64_t>("byteSize");
    out.uploaded = row.column<bool>("uploaded");
    out.multipartId = row.column<std::optional<std::string>>("multipartId");
    out.parts = row.column<std::optional<std::string>>("completedParts");
    return out;
  });
}

fs::path SyncBlobTransfer::transferDirectory(std::string_view name) const {
  return createSyncCacheFolder(paths_.root, name);
}

// The multipart fields are cleared in the same statement, so a finished blob keeps no progress
// that a later upload could try to resume.
void SyncBlobTransfer::markUploaded(const std::string& hash) {
  database_.write([&](Connection& c) {
    c.execute(
        "UPDATE sync_blob_state SET uploaded=1,multipartId=NULL,completedParts=NULL WHERE "
        "hash=?",
        hash);
  });
}

// Runs inside a shared task, so the same hash is not uploaded twice at a time here. restartAllowed
// is false on the one repeated try, which keeps the recursion a single level deep.
void SyncBlobTransfer::uploadBlob(const std::string& hash, bool restartAllowed,
                                  std::stop_token stop) {
  const std::optional<Blob> row = blob(hash);
  if (!row) throw SyncQueueError::snapshotUnavailable();
  if (row->uploaded) return;
  if (row->size < 1 || row->size > SyncWire::maxBlobBytes)
    throw SyncProtocolError::invalidPayload("a blob is 1 to 263,192,576 bytes");

  fs::path source;
  if (row->path) {
    const SyncVerifiedBlob verified =
        openVerifiedBlobFile(paths_.root, *row->path, hash, row->size, stop);
    // A stored absolute path is replaced by its normal form once the file has proved good. The old
    // path in the WHERE clause keeps a value written meanwhile from being overwritten.
    if (verified.relativePath != *row->path) {
      database_.write([&](Connection& c) {
        c.execute("UPDATE sync_blob_state SET localPath=? WHERE hash=? AND localPath=?",
                  verified.relativePath, hash, *row->path);
      });
    }
    source = verified.url;
  } else if (row->data) {
    // This name is no UUID with ".mch", so syncBlobFileURL would refuse it; the path is therefore
    // never stored in localPath, and the file is written again from the row on each try.
    source = transferDirectory(kSyncBlobsFolder) / (hash + ".mnc");
    writeFileDurably(source, *row->data, 0600);
  } else {
    throw SyncQueueError::snapshotUnavailable();
  }

  // For bytes kept in the row this is the first check against the hash; a cached file has been
  // verified once above.
  const auto [digest, count] = sha256OfFile(source, stop);
  if (digest != hash || count != static_cast<std::uint64_t>(row->size))
    throw SyncProtocolError::invalidPayload("the blob's file is not the blob");

  ordered_json request;
  request["hash"] = hash;
  request["size"] = row->size;
  const Prepare prepared = HTTPSyncTransport::decodeAnswer<Prepare>(
      transport_->send("/v1/blobs/prepare", "POST", request.dump(), stop));
  if (prepared.hash != hash) throw SyncHTTPError::invalidResponse();
  // The service already holds the blob, so nothing is sent and only the row needs to catch up.
  if (prepared.ready) return markUploaded(hash);

  // A missing mode equals neither text and ends as an invalid response below.
  if (prepared.mode == "single") {
    if (!prepared.url || !prepared.headers || !prepared.expiresAt)
      throw SyncHTTPError::invalidResponse();
    Signed signedPut;
    signedPut.url = *prepared.url;
    signedPut.headers = *prepared.headers;
    signedPut.expiresAt = *prepared.expiresAt;
    try {
      putObject(source, row->size, hash, signedPut, stop);
    } catch (const SyncHTTPError& error) {
      // An object is there already (an earlier PUT whose answer was lost): the commit checks
      // its bytes, and one that is not the blob is removed for the next try.
      if (!isServerError(error, 412, "blob_upload_failed")) throw;
    }
    // The row is marked only after the service has confirmed the blob. A crash in between leaves
    // uploaded at 0, and the next upload asks the service again.
    commit(hash, std::nullopt, stop);
    return markUploaded(hash);
  }
  if (prepared.mode != "multipart") throw SyncHTTPError::invalidResponse();

  try {
    uploadMultipart(hash, *row, prepared, source, stop);
  } catch (const SyncHTTPError& error) {
    // Object storage no longer knows the upload, or the service found it incomplete: one
    // fresh start, from the row as it now stands.
    const bool lostUpload = isServerError(error, 404, "blob_upload_failed") ||
                            isServerError(error, 409, "multipart_incomplete");
    if (!restartAllowed || !lostUpload) throw;
    // uploadMultipart refuses a missing uploadId before it sends any request, so a server error
    // that reaches this line implies the id is there.
    restart(hash, *prepared.uploadId, stop);
    uploadBlob(hash, false, stop);
  }
}

void SyncBlobTransfer::uploadMultipart(const std::string& hash, const Blob& row,
                                       const Prepare& prepared, const fs::path& source,
                                       std::stop_token stop) {
  const fs::path folder = transferDirectory(kSyncBlobsFolder);
  // Rounds up: a blob of exactly kPartSize bytes makes one part, one byte more makes two. The
  // service must arrive at the same size and count, since the offsets below are computed from
  // them.
  const std::int64_t partCount = (row.size + kPartSize - 1) / kPartSize;
  if (!prepared.uploadId || prepared.uploadId->empty() || prepared.partSize != kPartSize ||
      prepared.partCount != partCount)
    throw SyncHTTPError::invalidResponse();
  const std::string& uploadId = *prepared.uploadId;

  std::vector<Part> completed;
  // Stored parts count only for the upload they were sent to. When the service names another id,
  // the list starts empty and every part is sent again.
  if (row.multipartId == uploadId && row.parts) {
    const json stored = parseSyncJSON(*row.parts);
    if (!stored.is_array()) throw SyncDecodingError("the stored parts are a list");
    for (const json& entry : stored) {
      const SyncJSONObject object(entry);
      completed.push_back({object.integer("partNumber"), object.text("etag")});
    }
    if (static_cast<std::int64_t>(completed.size()) > partCount)
      throw SyncHTTPError::invalidResponse();
    // The stored numbers must run 1, 2, 3 without a gap, because the next part to send is taken
    // from the length of the list.
    for (std::size_t i = 0; i < completed.size(); ++i)
      if (completed[i].partNumber != static_cast<std::int64_t>(i) + 1)
        throw SyncHTTPError::invalidResponse();
  }
  // Saved before the first part goes out, so the row names this upload from the start and loses
  // the parts of any earlier one.
  saveMultipartProgress(hash, uploadId, completed);

  UniqueFd file(openRegularFile(source, false));
  if (file.get() < 0) throw FileError("open", source, ENOENT);
  while (static_cast<std::int64_t>(completed.size()) < partCount) {
    throwIfCancelled(stop);
    const std::int64_t number = static_cast<std::int64_t>(completed.size()) + 1;
    const std::int64_t offset = (number - 1) * kPartSize;
    // For a blob of two and a half parts, parts 1 and 2 are full and part 3 starts at 2 *
    // kPartSize with the remaining half.
    const std::int64_t length = std::min(row.size - offset, kPartSize);
    const std::string bytes = readAt(file.get(), offset, length, source);
    // The file became shorter after it was hashed, so it is no longer the blob that was announced.
    if (static_cast<std::int64_t>(bytes.size()) != length)
      throw SyncQueueError::snapshotUnavailable();

    const fs::path partFile = folder / ("part-" + newUUIDv7(clock_.now()));
    writeNewFile(partFile, bytes);
    // Runs at the end of each round and on every exception, so at most one part's copy lies in the
    // folder for this upload. It comes after writeNewFile, which cleans up after its own failure.
    struct RemovePart {
      const fs::path& path;
      ~RemovePart() { removeQuietly(path); }
    } removePart{partFile};

    ordered_json request;
    request["hash"] = hash;
    request["partNumber"] = number;
    // The URL is asked for once the part's file is ready, so none of its time before expiry goes
    // into reading and syncing the part.
    const Signed signedPart = HTTPSyncTransport::decodeAnswer<Signed>(
        transport_->send("/v1/blobs/part", "POST", request.dump(), stop));
    if (signedPart.partNumber != number) throw SyncHTTPError::invalidResponse();
    // Unique for each part of each upload, so a file transfer for one part cannot be confused with
    // another's by its label.
    const std::string label = hash + ":" + uploadId + ":" + std::to_string(number);
    std::string etag = putObject(partFile, length, label, signedPart, stop);
    completed.push_back({number, std::move(etag)});
    // Progress is saved after every part: an interrupted upload resumes behind the last one
    // recorded and repeats at most the part under way.
    saveMultipartProgress(hash, uploadId, completed);
  }
  commit(hash, completed, stop);
  file.close();
  markUploaded(hash);
}

// Stores the whole list each time, in the form uploadMultipart reads back: objects with partNumber
// and etag, in part order. An empty list is stored as "[]", not as NULL.
void SyncBlobTransfer::saveMultipartProgress(const std::string& hash, const std::string& uploadId,
                                             const std::vector<Part>& parts) {
  ordered_json list = ordered_json::array();
  for (const Part& part : parts)
    list.push_back(ordered_json{{"partNumber", part.partNumber}, {"etag", part.etag}});
  const std::string text = list.dump();
  database_.write([&](Connection& c) {
    c.execute("UPDATE sync_blob_state SET multipartId=?,completedParts=? WHERE hash=?", uploadId,
              text, hash);
  });
}

void SyncBlobTransfer::commit(const std::string& hash,
                              const std::optional<std::vector<Part>>& parts, std::stop_token stop) {
  ordered_json request;
  request["hash"] = hash;
  // A single PUT leaves "parts" out altogether; a multipart upload names each part with the ETag
  // storage gave for it.
  if (parts) {
    request["parts"] = ordered_json::array();
    for (const Part& part : *parts)
      request["parts"].push_back(
          ordered_json{{"partNumber", part.partNumber}, {"etag", part.etag}});
  }
  const Ready answer = HTTPSyncTransport::decodeAnswer<Ready>(
      transport_->send("/v1/blobs/commit", "POST", request.dump(), stop));
  if (answer.hash != hash || !answer.ready) throw SyncHTTPError::invalidResponse();
}

void SyncBlobTransfer::restart(const std::string& hash, const std::string& uploadId,
                               std::stop_token stop) {
  ordered_json request;
  request["hash"] = hash;
  request["uploadId"] = uploadId;
  const Ready answer = HTTPSyncTransport::decodeAnswer<Ready>(
      transport_->send("/v1/blobs/restart", "POST", request.dump(), stop));
  // Only the hash is compared; ready is decoded but not asked for, since after a restart the blob
  // still has to be uploaded.
  if (answer.hash != hash) throw SyncHTTPError::invalidResponse();
}

std::string SyncBlobTransfer::putObject(const fs::path& file, std::int64_t size,
                                        const std::string& label, const Signed& signedPut,
                                        std::stop_token stop) {
  // Checked right before each PUT, so that a URL which expired in the meantime is refused without
  // sending a byte.
  Signed::validate(signedPut, hostSuffix_, serviceOrigin_, nowMs());
  const std::string length = std::to_string(size);
  const auto& headers = signedPut.headers;
  // Names and values are compared exactly, upper and lower case included. For 5 bytes the length
  // header must read "Content-Length" with "5".
  const auto has = [&](std::string_view name, std::string_view value) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
      return header.first == name && header.second == value;
    });
  };
  // The type and exact length, and where the server asks for it "If-None-Match: *", with which
  // storage refuses a PUT onto an object already there; no header besides.
  const auto named = [&](const auto& header) {
    return (header.first == "Content-Type" && header.second == kOctetStream) ||
           (header.first == "Content-Length" && header.second == length) ||
           (header.first == "If-None-Match" && header.second == "*");
  };
  if (!has("Content-Type", kOctetStream) || !has("Content-Length", length) ||
      !std::all_of(headers.begin(), headers.end(), named))
    throw SyncHTTPError::invalidResponse();

  HttpsRequest request;
  request.url = signedPut.url;
  request.method = "PUT";
  for (const auto& [name, value] : headers) request.headers.push_back(name + ": " + value);
  request.maxResponseBytes = kMaxUploadAnswerBytes;
  request.timeoutSeconds = kRequestTimeoutSeconds;
  request.uploadBytes = static_cast<std::uint64_t>(size);

  HttpsResponse response;
  // With files_ given, the transfer is handed to it together with the label; otherwise this
  // object's own session sends the file from a descriptor that stays open until perform returns.
  if (files_) {
    response = files_->upload(request, file, label, stop);
  } else {
    UniqueFd fd(openRegularFile(file, false));
    if (fd.get() < 0) throw FileError("open", file, ENOENT);
    request.uploadFd = fd.get();
    response = session_.perform(request, stop);
  }
  if (response.status < 200 || response.status > 299)
    throw SyncHTTPError::server(response.status, "blob_upload_failed");
  // Kept as sent, quotes included; only the white space that ends a header line is no part
  // of its value.
  std::optional<std::string> etag = response.header("ETag");
  if (etag) {
    while (!etag->empty() && (etag->back() == ' ' || etag->back() == '\t')) etag->pop_back();
  }
  // The tag is stored in the row and sent back in the commit, so an empty or oversized one is
  // refused here. This holds for a single PUT too, although its caller does not use the tag.
  if (!etag || etag->empty() || etag->size() > kMaxETagBytes)
    throw SyncHTTPError::invalidResponse();
  return *etag;
}

fs::path SyncBlobTransfer::download(const std::string& hash, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw Cancelled();
  }
  SyncWire::validateHash(hash);
  runShared(downloading_, hash, stop,
            [&](std::stop_token taskStop) { downloadBlob(hash, taskStop); });
  // The path is built from the hash because callers that joined a running download get no result
  // from its work, only its end or its error.
  return paths_.root / std::string(kSyncDownloadsFolder) / hash;
}

fs::path SyncBlobTransfer::downloadBlob(const std::string& hash, std::stop_token stop) {
  const fs::path folder = transferDirectory(kSyncDownloadsFolder);
  const fs::path destination = folder / hash;
  const std::string relative = std::string(kSyncDownloadsFolder) + "/" + hash;

  // A copy already here counts only when it is a regular file reached without any link,
  // whose bytes hash to its name while it is read; anything else is removed and fetched anew.
  struct stat status {};
  // lstat describes the name itself, so a link put in place of the blob is seen as a link and
  // removed, not followed.
  if (::lstat(destination.c_str(), &status) == 0) {
    if (S_ISREG(status.st_mode)) {
      try {
        // The true size is not known before the service is asked, so the file's own size is passed
        // and the hash alone decides.
        openVerifiedBlobFile(paths_.root, relative, hash, status.st_size, stop);
        return destination;
      } catch (const SyncProtocolError&) {
      } catch (const SyncQueueError&) {
      }
    }
    // Already gone is as good as removed. A folder under this name cannot be unlinked and ends the
    // download with an error.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
      throw FileError("remove", destination, errno);
  } else if (errno != ENOENT) {
    throw FileError("lstat", destination, errno);
  }

  ordered_json request;
  request["hash"] = hash;
  const Signed answer = HTTPSyncTransport::decodeAnswer<Signed>(
      transport_->send("/v1/blobs/download", "POST", request.dump(), stop));
  Signed::validate(answer, hostSuffix_, serviceOrigin_, nowMs());
  // The answer must repeat the hash and stay within the blob limits. Headers are refused because
  // the GET below sends none, so a URL signed with some would not match it.
  if (answer.hash != hash || !answer.size || *answer.size < 1 ||
      *answer.size > SyncWire::maxBlobBytes || !answer.headers.empty())
    throw SyncHTTPError::invalidResponse();
  const std::int64_t size = *answer.size;

  HttpsRequest get;
  get.url = answer.url;
  get.method = "GET";
  // The announced size caps the body; the count checked after the transfer catches one that is
  // shorter.
  get.maxResponseBytes = static_cast<std::size_t>(size);
  get.timeoutSeconds = kRequestTimeoutSeconds;

  if (files_) {
    // The temporary file belongs to this method once the call returns, so every failure from here
    // on, a stop included, removes it.
    auto [temporary, response] = files_->download(get, size, hash, stop);
    try {
      if (response.status != 200)
        throw SyncHTTPError::server(response.status, "blob_download_failed");
      const auto [digest, count] = sha256OfFile(temporary, stop);
      if (count != static_cast<std::uint64_t>(size) || digest != hash)
        throw SyncProtocolError::invalidPayload("the downloaded blob is not the one announced");
      throwIfCancelled(stop);
      // Never replaces a file that appeared under the name meanwhile: that case is reported as
      // EEXIST and the new copy is removed.
      if (!renameExclusive(temporary, destination)) throw FileError("rename", destination, EEXIST);
    } catch (...) {
      removeQuietly(temporary);
      throw;
    }
    // Syncing the folder makes the new name itself last through a crash, which syncing the file
    // would not do.
    fsyncDirectory(folder);
    return destination;
  }

  // The body goes to an unnamed file in the folder, which gets its name only once verified:
  // a failure or a crash leaves nothing behind.
  UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file.get() < 0) throw FileError("create", folder, errno);
  get.downloadFd = file.get();
  const HttpsResponse response = session_.perform(get, stop);
  if (response.status != 200) throw SyncHTTPError::server(response.status, "blob_download_failed");
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  // Hashes through the descriptor that received the body, as the file has no path yet; the
  // destination serves only to name it in errors.
  const auto [digest, count] = hashOpenFile(file.get(), destination, stop);
  if (count != static_cast<std::uint64_t>(size) || digest != hash)
    throw SyncProtocolError::invalidPayload("the downloaded blob is not the one announced");
  throwIfCancelled(stop);
  // The content is on disk before the file gets its name, so a crash cannot leave a blob under its
  // hash with part of its bytes missing.
  if (::fsync(file.get()) != 0) throw FileError("fsync", destination, errno);
  // An unnamed file can be linked through its /proc entry, and AT_SYMLINK_FOLLOW makes linkat take
  // the file behind that entry. An existing destination is an error and is not replaced.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) != 0)
    throw FileError("link", destination, errno);
  fsyncDirectory(folder);
  return destination;
}

// May be called again, as the destructor does after an explicit close. It must not run inside a
// transfer's own work, because it waits for that work to end.
void SyncBlobTransfer::close() noexcept {
  std::vector<std::shared_ptr<Task>> uploads, downloads;
  {
    // The lock covers only the flag and the copying of the lists. Held during the waits below, it
    // would block runShared from removing its entry and finishing, and the waits would never end.
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [hash, task] : uploading_) uploads.push_back(task);
    for (const auto& [hash, task] : downloading_) downloads.push_back(task);
  }
  for (const auto& task : uploads) task->stop.request_stop();
  for (const auto& task : downloads) task->stop.request_stop();
  // All stops and the session's cancellation come before the first wait, so the transfers wind
  // down together and not one after another.
  session_.invalidateAndCancel();
  for (const auto& task : uploads) task->awaitQuietly();
  for (const auto& task : downloads) task->awaitQuietly();
}

}  // namespace kivo
