#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/routes/sync_service.h"

namespace kivo {

// What a client asks before it saves this server's address: that it is a sync server, and the
// host-name suffix of the object storage that its presigned addresses name (none while it
// hands out none).
inline constexpr std::string_view kServerInfoPath = "/v1/server";
inline constexpr std::string_view kServerInfoService = "kivonotes-sync-server";

void addServerInfo(SyncService& service, const std::optional<std::string>& objectStorageHostSuffix);

}  // namespace kivo
