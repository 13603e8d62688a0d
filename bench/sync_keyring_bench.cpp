// Reading the sync credentials from the desktop keyring through the store (the item looked up,
// its secret fetched over the Secret Service session, the JSON decoded and checked) against
// bare libsecret lookups of the same item's secret, 1,000 of each per iteration, timed
// alternately in one run on a private bus and keyring (--benchmark_filter=SyncKeyring). The
// ratio says what the store adds to the keyring's own round trip.
#include <benchmark/benchmark.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "foundation/app_identity.h"
#include "paired_samples.h"
#include "sync/keyring_sync_store.h"
#include "syncwire/sync_wire.h"
#include "test_support/private_keyring.h"

namespace {

constexpr int kReads = 1000;

void BM_SyncKeyringCredentialsReads(benchmark::State& state) {
  using namespace kivo;
  static const test::PrivateKeyring keyring;
  keyring.enter();
  const std::string service(AppIdentity::syncKeychainService);
  const std::string nameSpace = "mac.production.v1";
  KeyringSyncStore store(nameSpace, std::make_shared<SecretServiceSyncKeyring>(service));
  const SyncDeviceIdentity identity = store.identity();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  store.saveCredentials(
      {"bench-account", identity.id, SyncWire::base64URLEncode(std::string(32, 'a')),
       SyncWire::base64URLEncode(std::string(32, 'r')), now + 900'000, now + 2'592'000'000});
  SecretSchema* schema = secret_schema_new(service.c_str(), SECRET_SCHEMA_NONE, "account",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);

  bench::AlternatingTimes times;
  std::size_t bytes = 0;
  for (auto _ : state) {
    times.time(
        [&] {
          for (int i = 0; i < kReads; ++i) bytes += store.credentials()->accessToken.size();
        },
        [&] {
          for (int i = 0; i < kReads; ++i) {
            GError* error = nullptr;
            gchar* secret = secret_password_lookup_sync(schema, nullptr, &error, "account",
                                                        nameSpace.c_str(), nullptr);
            if (error) {
              state.SkipWithError(error->message);
              g_error_free(error);
              return;
            }
            bytes += secret ? std::string_view(secret).size() : 0;
            secret_password_free(secret);
          }
        });
  }
  benchmark::DoNotOptimize(bytes);
  times.report(state, "store", "libsecret");
  secret_schema_unref(schema);
}
BENCHMARK(BM_SyncKeyringCredentialsReads)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
