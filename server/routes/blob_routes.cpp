// Blobs: the device prepares one (a single upload or an upload in parts), puts its bytes to the
// presigned URLs it is handed, and commits; the commit checks the stored object against the
// prepared size and SHA-256 before a mutation may name the blob. Objects are named by the
// server's own identifiers only.
#include <chrono>
#include <exception>

#include "foundation/uuid_v7.h"
#include "server/blobs/blob_rows.h"
#include "server/routes/sync_service.h"
#include "server/routes/wire_checks.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

// How long a URL handed to a device stays valid.
constexpr std::int64_t kPresignSeconds = 900;
constexpr std::size_t kMaxETagBytes = 1024;

std::string hashOf(const ordered_json& body) {
  const std::string hash = RequestFields(body, "invalid_hash").text("hash");
  try {
    SyncWire::validateHash(hash);
  } catch (const std::exception&) {
    throw ServiceError(400, "invalid_hash");
  }
  return hash;
}

std::int64_t partCount(std::int64_t size) { return (size + kBlobPartSize - 1) / kBlobPartSize; }

// Whole seconds for storage, milliseconds on the wire.
std::int64_t expiresSeconds(const RouteContext& context) {
  return context.now / 1000 + kPresignSeconds;
}

// A URL's access, signed at the request's time and ending kPresignSeconds after it.
PresignedAccess presignedAccess(const RouteContext& context, std::string method, std::string key,
                                std::optional<std::string> uploadId,
                                std::optional<std::int64_t> partNumber, std::int64_t length) {
  return {std::move(method),   std::move(key), std::move(uploadId),
          partNumber,          length,         expiresSeconds(context),
          context.now / 1000};
}

ordered_json readyAnswer(const std::string& hash, bool isReady) {
  ordered_json out = ordered_json::object();
  out["hash"] = hash;
  out["ready"] = isReady;
  return out;
}

ordered_json headersOf(const PresignedRequest& request) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, value] : request.headers) out[name] = value;
  return out;
}

BlobRow blobRow(RouteContext& context, const std::string& hash, bool lock) {
  std::optional<BlobRow> row =
      BlobRows(context.store.transaction()).find(context.session.accountId, hash, lock);
  if (!row) throw ServiceError(404, "blob_not_found");
  return *row;
}

// A changed row between a look outside the transaction and the locked one: the device asks
// again in a moment.
ServiceError rowChanged() { return ServiceError(503, "service_unavailable", 1); }

ordered_json prepareBlob(BlobService& blobs, RouteContext& context) {
  const ordered_json body = context.body();
  const std::string hash = hashOf(body);
  const std::int64_t size = RequestFields(body, "invalid_size").integer("size");
  if (size < 1 || size > SyncWire::maxBlobBytes) throw ServiceError(400, "invalid_size");
  const std::string& account = context.session.accountId;
  BlobRows rows(context.store.transaction());
  const bool multipart = size > kBlobPartSize;
  // A new upload is made in storage before any row is locked, for the object the row names.
  std::optional<std::string> made;
  std::string madeFor;
  if (multipart) {
    const std::optional<BlobRow> seen = rows.find(account, hash, false);
    const bool resumes = seen && seen->uploadId && seen->size == size;
    if (!(seen && seen->committed) && !resumes) {
      madeFor =
          seen ? seen->objectId : newUUIDv7(Timestamp(std::chrono::milliseconds(context.now)));
      context.commitSoFar();
      made = blobs.store.createUpload(blobObjectKey(account, madeFor));
    }
  }
  // Dropped again, for the sweep, when the row went another way meanwhile.
  const auto dropMade = [&] {
    if (made) rows.discard(blobObjectKey(account, madeFor), made, false, context.now);
    made.reset();
  };
  // Prepares of one account are serialized, so that the quota holds.
  if (!context.store.lockAccount(account)) {
    dropMade();
    context.commitSoFar();
    throw ServiceError(404, "account_not_found");
  }
  std::optional<BlobRow> row = rows.find(account, hash, true);
  if (row && row->committed) {
    dropMade();
    // Named again: the sweep counts its grace from now.
    rows.markCommitted(account, hash, context.now);
    return readyAnswer(hash, true);
  }
  if (blobs.accountQuotaBytes &&
      rows.storedBytes(account, hash) + size > *blobs.accountQuotaBytes) {
    dropMade();
    context.commitSoFar();
    throw ServiceError(507, "quota_exceeded");
  }

  BlobRow next = row.value_or(BlobRow{
      hash, size, false,
      madeFor.empty() ? newUUIDv7(Timestamp(std::chrono::milliseconds(context.now))) : madeFor,
      std::nullopt});
  const std::string key = blobObjectKey(account, next.objectId);
  // An upload under way goes on where the device left it; one of another size is dropped.
  const bool resumes = multipart && row && row->uploadId && row->size == size;
  if (resumes) {
    dropMade();
  } else {
    if (row && row->uploadId) rows.discard(key, row->uploadId, false, context.now);
    next.uploadId = std::nullopt;
    if (multipart) {
      if (!made || madeFor != next.objectId) {
        dropMade();
        context.commitSoFar();
        throw rowChanged();
      }
      next.uploadId = made;
    }
  }
  next.size = size;
  rows.prepare(account, next, context.now);

  ordered_json out = readyAnswer(hash, false);
  if (!multipart) {
    const std::int64_t expires = expiresSeconds(context);
    const PresignedRequest put =
        blobs.store.presign(presignedAccess(context, "PUT", key, std::nullopt, std::nullopt, size));
    out["mode"] = "single";
    out["url"] = put.url;
    out["headers"] = headersOf(put);
    out["expiresAt"] = expires * 1000;
    return out;
  }
  out["mode"] = "multipart";
  out["uploadId"] = *next.uploadId;
  out["partSize"] = kBlobPartSize;
  out["partCount"] = partCount(size);
  return out;
}

ordered_json presignPart(BlobService& blobs, RouteContext& context) {
  const ordered_json body = context.body();
  const std::string hash = hashOf(body);
  const std::int64_t number = RequestFields(body, "invalid_part").integer("partNumber");
  const BlobRow row = blobRow(context, hash, false);
  if (row.committed || !row.uploadId) throw ServiceError(404, "upload_not_found");
  if (number < 1 || number > partCount(row.size)) throw ServiceError(400, "invalid_part");
  const std::int64_t length = std::min(kBlobPartSize, row.size - (number - 1) * kBlobPartSize);
  const std::int64_t expires = expiresSeconds(context);
  const PresignedRequest put =
      blobs.store.presign(presignedAccess(context, "PUT",
                                          blobObjectKey(context.session.accountId, row.objectId),
                                          row.uploadId, number, length));
  ordered_json out = ordered_json::object();
  out["url"] = put.url;
  out["headers"] = headersOf(put);
  out["expiresAt"] = expires * 1000;
  out["partNumber"] = number;
  return out;
}

// The ETags of a commit in parts: parts 1 to `count` in their order.
std::vector<std::string> etagsOf(const ordered_json& body, std::int64_t count) {
  const auto found = body.find("parts");
  if (found == body.end() || !found->is_array() ||
      static_cast<std::int64_t>(found->size()) != count)
    throw ServiceError(409, "multipart_incomplete");
  std::vector<std::string> etags;
  std::int64_t number = 0;
  for (const ordered_json& entry : *found) {
    const RequestFields fields = RequestFields::of(entry, "invalid_parts");
    const std::int64_t given = fields.integer("partNumber");
    std::string etag = fields.text("etag");
    if (given != ++number) throw ServiceError(409, "multipart_incomplete");
    if (etag.empty() || etag.size() > kMaxETagBytes) throw ServiceError(400, "invalid_parts");
    etags.push_back(std::move(etag));
  }
  return etags;
}

// Storage is read and joined with no row held; a short transaction then commits the row if it
// is still the one checked.
ordered_json commitBlob(BlobService& blobs, RouteContext& context) {
  const ordered_json body = context.body();
  const std::string hash = hashOf(body);
  const std::string& account = context.session.accountId;
  const BlobRow row = blobRow(context, hash, false);
  if (row.committed) return readyAnswer(hash, true);
  const std::string key = blobObjectKey(account, row.objectId);
  const auto parts = body.find("parts");
  std::vector<std::string> etags;
  if (!row.uploadId) {
    if (parts != body.end() && !parts->is_null()) throw ServiceError(400, "invalid_parts");
  } else {
    etags = etagsOf(body, partCount(row.size));
  }
  context.commitSoFar();
  if (row.uploadId) {
    // Joined already when an earlier commit was cut short after the store joined the parts: the
    // store no longer knows the upload, and may say so with an error rather than a refusal.
    bool joined = false;
    std::exception_ptr joinFailure;
    try {
      joined = blobs.store.completeUpload(key, *row.uploadId, etags);
    } catch (const BlobStoreError&) {
      joinFailure = std::current_exception();
    }
    if (!joined) {
      const std::optional<StoredObject> whole = blobs.store.read(key);
      if (!whole || whole->size != row.size || whole->sha256 != hash) {
        if (joinFailure) std::rethrow_exception(joinFailure);
        throw ServiceError(409, "multipart_incomplete");
      }
    }
  }
  const std::optional<StoredObject> stored = blobs.store.read(key);
  if (!stored) throw ServiceError(409, "blob_not_uploaded");
  if (stored->size != row.size || stored->sha256 != hash) {
    // Nothing that does not match stays: the device puts the bytes again.
    blobs.store.remove(key);
    throw ServiceError(409, "blob_mismatch");
  }
  // Locked: a commit and the sweep of an abandoned upload do not pass each other.
  BlobRows rows(context.store.transaction());
  const std::optional<BlobRow> now = rows.find(account, hash, true);
  if (!now) throw ServiceError(404, "blob_not_found");
  if (now->committed) return readyAnswer(hash, true);
  if (now->objectId != row.objectId || now->uploadId != row.uploadId || now->size != row.size)
    throw rowChanged();
  rows.markCommitted(account, hash, context.now);
  if (row.uploadId) rows.discard(key, row.uploadId, false, context.now);
  return readyAnswer(hash, true);
}

ordered_json restartUpload(BlobService&, RouteContext& context) {
  const ordered_json body = context.body();
  const std::string hash = hashOf(body);
  const std::string uploadId = RequestFields(body).text("uploadId");
  const BlobRow row = blobRow(context, hash, true);
  if (row.committed) return readyAnswer(hash, true);
  if (row.uploadId == uploadId) {
    BlobRows rows(context.store.transaction());
    rows.discard(blobObjectKey(context.session.accountId, row.objectId), row.uploadId, false,
                 context.now);
    rows.setUpload(context.session.accountId, hash, std::nullopt);
  }
  return readyAnswer(hash, false);
}

ordered_json presignDownload(BlobService& blobs, RouteContext& context) {
  const std::string hash = hashOf(context.body());
  const BlobRow row = blobRow(context, hash, false);
  if (!row.committed) throw ServiceError(404, "blob_not_found");
  const std::int64_t expires = expiresSeconds(context);
  const PresignedRequest get =
      blobs.store.presign(presignedAccess(context, "GET",
                                          blobObjectKey(context.session.accountId, row.objectId),
                                          std::nullopt, std::nullopt, 0));
  ordered_json out = ordered_json::object();
  out["url"] = get.url;
  out["headers"] = ordered_json::object();
  out["expiresAt"] = expires * 1000;
  out["size"] = row.size;
  out["hash"] = hash;
  return out;
}

}  // namespace

std::vector<Route> blobRoutes(BlobService& blobs) {
  const auto with = [&blobs](ordered_json (*handler)(BlobService&, RouteContext&)) {
    return [&blobs, handler](RouteContext& context) { return handler(blobs, context); };
  };
  return {
      needingAccountKey(
          {"POST", "/v1/blobs/prepare", Credential::access, kMaxServiceBody, with(prepareBlob)}),
      needingAccountKey(
          {"POST", "/v1/blobs/part", Credential::access, kMaxServiceBody, with(presignPart)}),
      needingAccountKey(
          {"POST", "/v1/blobs/commit", Credential::access, kMaxServiceBody, with(commitBlob)}),
      needingAccountKey(
          {"POST", "/v1/blobs/restart", Credential::access, kMaxServiceBody, with(restartUpload)}),
      {"POST", "/v1/blobs/download", Credential::access, kMaxServiceBody, with(presignDownload)},
  };
}

}  // namespace kivo
