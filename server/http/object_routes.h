#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "server/blobs/folder_blob_store.h"
#include "server/http/request_head.h"
#include "server/routes/service_request.h"

namespace kivo {

// The URLs of blobs the server keeps itself: PUT and GET under FolderBlobStore::kPathPrefix,
// each allowed only by its signature, a PUT only with the signed length and content type.
// Answered as object stores do, so that a device reads both alike. A URL is checked on the
// clock that signed it, the service's.
bool isObjectTarget(std::string_view target);

// Whether a PUT's head may send its body: the access its URL signs, or the refusal.
struct ObjectPut {
  std::optional<PresignedAccess> access;
  std::optional<ServiceAnswer> refusal;
};
ObjectPut checkObjectPut(const FolderBlobStore& store, const RequestHead& head,
                         const Clock& clock);
// Stores the body of a PUT checkObjectPut() allowed; blocks on the disk.
ServiceAnswer storeObject(FolderBlobStore& store, const PresignedAccess& access,
                          const std::string& body);

// The file a GET is answered with, or the refusal.
struct ObjectGet {
  std::optional<std::filesystem::path> file;
  std::optional<ServiceAnswer> refusal;
};
ObjectGet checkObjectGet(const FolderBlobStore& store, const RequestHead& head,
                         const Clock& clock);

}  // namespace kivo
