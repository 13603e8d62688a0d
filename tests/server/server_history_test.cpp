// Three devices of one account through the real server, playing seeded random histories (those
// of the local service's test), with its blobs in its own folder and in an S3-compatible store;
// bench/sync_histories.sh runs long ones of both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "blob_server.h"
#include "server_library.h"
#include "syncengine/random_history.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

int fromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoi(value) : fallback;
}

class ServerHistoryTest : public ::testing::TestWithParam<Backend> {};

TEST_P(ServerHistoryTest, ThreeDevicesThroughTheServerConverge) {
  ServerFixture fixture;
  TempDir temp;
  BlobServer server(fixture, GetParam(), temp.path());
  HistoryPlayer player(3, [&](int history) {
    ServerAccount account(fixture);
    std::vector<std::unique_ptr<HistoryDevice>> devices;
    for (int d = 0; d < 3; ++d) {
      auto library = std::make_unique<ServerLibrary>(
          account, account.join(), server.url(),
          temp.path() / ("h" + std::to_string(history)) / ("d" + std::to_string(d)),
          server.serviceOptions(), server.blobHostSuffix(), server.blobOptions());
      auto inner = library->http;
      devices.push_back(std::make_unique<LibraryDevice<ServerLibrary>>(
          std::move(library), inner, account.accountId, account.vaultKey));
    }
    return devices;
  });
  player.check(static_cast<std::uint64_t>(fromEnvironment("KIVO_SYNC_HISTORY_SEED", 1)),
               fromEnvironment("KIVO_SYNC_HISTORIES", 3),
               fromEnvironment("KIVO_SYNC_HISTORY_LENGTH", 60));
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerHistoryTest,
                         ::testing::Values(Backend::ownAddress, Backend::s3Path), backendName);

}  // namespace
}  // namespace kivo::test
