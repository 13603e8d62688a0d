#pragma once

namespace httplib {
class Server;
}

namespace kivo {

class FolderBlobStore;

// The URLs of blobs the server keeps itself: PUT and GET under FolderBlobStore::kPathPrefix,
// each allowed only by its signature, a PUT only with the signed length and content type.
// Registered before the service's own routes, which would take them otherwise.
void serveObjects(httplib::Server& server, FolderBlobStore& store);

}  // namespace kivo
