#include "cloud_bench_library.h"

#include "db/connection.h"

namespace kivo::bench {

namespace {

CloudDatabaseGateway::Options gatewayOptions(const AppPaths& paths) {
  CloudDatabaseGateway::Options options;
  options.pinDirectory = paths.root / "CloudGatewayPins";
  return options;
}

}  // namespace

CloudBenchLibrary::CloudBenchLibrary(const std::string& prefix,
                                     const std::filesystem::path& cloudFolder,
                                     InMemoryCloudKeySeedStore& seeds)
    : store_(prefix),
      gatewayStore_(store_.store().db()),
      gateway_(cloudFolder, gatewayStore_, gatewayOptions(store_.paths())),
      library_(store_.store().db(), store_.paths()) {
  gateway_.prepare();
  coordinator_ = std::make_unique<CloudSyncCoordinator>(CloudSyncCoordinator::Services{
      .library = library_,
      .gateway = gateway_,
      .seeds = seeds,
      .probe = seeds,
      .configuration = CloudDatabaseConfiguration{container, zone},
      .blobSettings = {},
      .clock = clock_,
      .checkpoint = {},
      .appBuild = std::nullopt,
      .cancelOperations = {},
  });
}

bool CloudBenchLibrary::bind() {
  const std::optional<AccountKeys> keys =
      coordinator_->resolveKeys(RecoveryChoice::acknowledgedRisk(), true).keys;
  if (!keys) return false;
  gatewayStore_.bindAccount(keys->accountID, container, zone, gateway_.accountState().userHash);
  db().write([](Connection& c) { c.execute("UPDATE sync_control SET enabled=1 WHERE id=1"); });
  session_ = coordinator_->makeSession(*keys);
  runCycle();
  return true;
}

}  // namespace kivo::bench
