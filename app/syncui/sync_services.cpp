/*
 * Decides which sync identity a library uses and whether a launch may sync, and builds the parts
 * that carry the sync out. A library's folder or recovery marker gives its namespace, which
 * syncLaunchSettings tests before it turns sync on for a test run. SyncServiceAddress::read
 * gathers the server, storage suffix and trust settings, and liveSyncServices puts them in one
 * shared record that its factories read at each call, so a changed address reaches whatever is
 * made afterwards. Engines built here write through EnvironmentCommitCoordinator, which takes each
 * write from the calling thread to the main thread.
 */
#include "syncui/sync_services.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "crypto/digest.h"
#include "foundation/app_identity.h"
#include "sync/sync_keyring.h"
#include "syncui/main_thread_call.h"

namespace kivo {

// The first non-empty PRETTY_HOSTNAME wins; an empty one is passed over, so the host name still
// gets its turn. A missing file ends the loop at once with the same result.
std::string computerName(const std::filesystem::path& machineInfo) {
  std::ifstream in(machineInfo);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    // The prefix is 16 characters long, so PRETTY_HOSTNAME="Studio PC" leaves "Studio PC" with its
    // quotes, which the next step strips.
    std::string value = line.substr(16);
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  // The array starts zeroed and the call is given one byte less than its size, so the name ends in
  // a zero even when it is cut short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return {};
}

// A missing file, broken JSON, and an id that is absent, empty or not a string all give none, so
// the caller then treats the folder as an ordinary library.
std::optional<std::string> recoveryLibraryID(const AppPaths& library) {
  try {
    std::ifstream in(library.root / std::string(SyncRecoveryLibrary::markerFileName));
    if (!in) return std::nullopt;
    const auto json = nlohmann::json::parse(in);
    const auto id = json.find("id");
    if (id == json.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
    return id->get<std::string>();
  } catch (const std::exception&) {
    // An unreadable marker counts as none.
    return std::nullopt;
  }
}

// The result selects the stored account, so changing a prefix or the hashed text would leave
// existing accounts unfound. The marker is tested first: a recovery library keeps its own
// namespace even in the default folder.
std::string syncNamespace(const AppPaths& library) {
  if (const auto id = recoveryLibraryID(library)) return "mac.recovery." + *id;
  const std::filesystem::path defaultFolder = AppPaths::defaultLibraryURL();
  if (AppPaths::isSameFolder(library.root, defaultFolder)) return "mac.production.v1";
  // The legacy folder shares the default folder's namespace, so the same account is found from
  // either.
  if (const auto legacy = AppPaths::legacyLibrary(defaultFolder);
      legacy && AppPaths::isSameFolder(library.root, legacy->root))
    return "mac.production.v1";
  // Any other folder is told apart by a hash of its path text, so two copies in different folders
  // do not share an account.
  return "mac.test." + sha256Hex(library.root.string());
}

SyncLaunchSettings syncLaunchSettings(const LibraryLaunch& launch, bool buildOffersSync,
                                      const Environment& environment) {
  const SyncLaunchSettings asLaunched{launch.syncPolicy, buildOffersSync};
  if (!AppPaths::isTestRun(environment)) return asLaunched;
  const auto asked = environment.find("KIVONOTES_SYNC_TEST_LIBRARY");
  // Only the exact value "1" asks for it; anything else leaves the launch as it was.
  if (asked == environment.end() || asked->second != "1") return asLaunched;
  const std::string nameSpace = syncNamespace(launch.paths);
  // A launch that already syncs keeps its policy; only a recovery namespace also has its setup
  // forced to available.
  if (launch.syncPolicy == SyncLaunchPolicy::enabled)
    return nameSpace.starts_with("mac.recovery.")
               ? SyncLaunchSettings{SyncLaunchPolicy::enabled, true}
               : asLaunched;
  // With sync not enabled and no build support, a mac.test. library becomes enabled and available,
  // while mac.production.v1 stays as launched. This keeps a test run off the regular account.
  if (!nameSpace.starts_with("mac.test.")) return asLaunched;
  return {SyncLaunchPolicy::enabled, true};
}

namespace {

// The test CA of a test run (KIVONOTES_SYNC_TEST_CA), which every request trusts there.
std::optional<std::string> testTrustedCertificates() {
  const char* testRun = std::getenv("KIVONOTES_TEST_RUN");
  if (!testRun || std::string(testRun) != "1") return std::nullopt;
  const char* ca = std::getenv("KIVONOTES_SYNC_TEST_CA");
  if (!ca || !*ca) return std::nullopt;
  std::ifstream in(ca);
  std::stringstream pem;
  pem << in.rdbuf();
  // A path that could not be opened has left the stream failed, which counts as no test CA.
  if (!in) return std::nullopt;
  return pem.str();
}

std::optional<std::string> trustedBesidesSystem(const std::optional<std::string>& chosen,
                                                const std::optional<std::string>& test) {
  if (!chosen && !test) return std::nullopt;
  // The line break keeps the END line of the first PEM text apart from the BEGIN line of the
  // second when the first has no final newline.
  return chosen.value_or("") + "\n" + test.value_or("");
}

}  // namespace

SyncServiceAddress SyncServiceAddress::read(const ResourceBundle& bundle,
                                            const UserDefaults& defaults) {
  SyncServiceAddress address;
  // A stored choice comes before the bundle's value; with neither, the address is empty.
  address.serviceURL = defaults.string(kServiceURLKey)
                           .value_or(ReleaseFeatures::syncServiceURL(bundle).value_or(""));
  address.objectStorageHostSuffix =
      defaults.string(kHostSuffixKey)
          .value_or(ReleaseFeatures::objectStorageHostSuffix(bundle).value_or(""));
  address.trustedCertificatePEM = defaults.string(kCertificateKey);
  const char* testRun = std::getenv("KIVONOTES_TEST_RUN");
  address.session.extraTrustedCertificatesPEM =
      trustedBesidesSystem(address.trustedCertificatePEM, testTrustedCertificates());
  if (testRun && std::string(testRun) == "1") {
    if (const char* connect = std::getenv("KIVONOTES_SYNC_TEST_CONNECT_TO"); connect && *connect) {
      std::stringstream entries(connect);
      std::string entry;
      // Entries are separated by commas and empty ones dropped, so "a,,b" adds two.
      while (std::getline(entries, entry, ',')) {
        if (!entry.empty()) address.session.connectTo.push_back(entry);
      }
    }
  }
  return address;
}

SyncServices liveSyncServices(UserDefaults& defaults, SyncServiceAddress address) {
  auto keychain =
      std::make_shared<SecretServiceSyncKeyring>(std::string(AppIdentity::syncKeychainService));
  // The lambdas below share ownership of this record, so it lives as long as any of them. It has
  // no lock: changeAddress must run on the thread that calls the factories.
  auto shared = std::make_shared<SyncServiceAddress>(std::move(address));
  SyncServices services;
  services.defaults = &defaults;
  // This is a copy; changeAddress updates the shared record, not this field.
  services.serviceURL = shared->serviceURL;
  services.credentials = [keychain](const std::string& nameSpace) {
    return std::make_shared<KeyringSyncStore>(nameSpace, keychain);
  };
  services.transport = [shared](const SyncDeviceIdentity& identity,
                                std::shared_ptr<KeyringSyncStore> store) {
    return std::make_shared<HTTPSyncTransport>(shared->serviceURL, identity.signingKey,
                                               std::move(store), shared->session);
  };
  services.enrollment = [shared](const SyncDeviceIdentity& identity,
                                 std::shared_ptr<KeyringSyncStore> store) {
    return std::make_shared<SyncEnrollment>(shared->serviceURL, identity.id, identity.signingKey,
                                            identity.transferKey.publicKey(), std::move(store),
                                            shared->session);
  };
  services.engine = [shared](AppEnvironment& environment, std::weak_ptr<void> alive,
                             const StoredSyncAccount& account,
                             std::shared_ptr<HTTPSyncTransport> transport) {
    return makeSyncEngineParts(environment, std::move(alive), account, std::move(transport),
                               shared->objectStorageHostSuffix, shared->session);
  };
  // The test run's CA, kept across changes of the chosen certificate.
  const std::optional<std::string> testTrust = testTrustedCertificates();
  services.changeAddress = [shared, testTrust](const std::string& serviceURL,
                                               const std::string& objectStorageHostSuffix,
                                               const std::optional<std::string>& certificate) {
    shared->serviceURL = serviceURL;
    shared->objectStorageHostSuffix = objectStorageHostSuffix;
    shared->trustedCertificatePEM = certificate;
    // Rebuilt from both parts rather than appended to, so the previously chosen certificate stops
    // being trusted. The connect-to entries in the session stay.
    shared->session.extraTrustedCertificatesPEM = trustedBesidesSystem(certificate, testTrust);
  };
  services.checkSession = [shared, testTrust](const std::optional<std::string>& certificate) {
    // Works on a copy, so trying a certificate changes nothing for the running services until
    // changeAddress is called.
    HttpsClientOptions session = shared->session;
    session.extraTrustedCertificatesPEM = trustedBesidesSystem(certificate, testTrust);
    return session;
  };
  return services;
}

SyncEngineParts makeSyncEngineParts(AppEnvironment& environment, std::weak_ptr<void> alive,
                                    const StoredSyncAccount& account,
                                    std::shared_ptr<HTTPSyncTransport> transport,
                                    const std::string& objectStorageHostSuffix,
                                    const HttpsClientOptions& objectStorage) {
  SyncEngineParts parts;
  // Made before the engine, which takes the same object. The transport is passed on as a copy here
  // because the engine needs it too; only that last use may move it.
  parts.blobs =
      std::make_shared<SyncBlobTransfer>(environment.database(), environment.paths(), transport,
                                         objectStorageHostSuffix, objectStorage);
  parts.engine = std::make_shared<SyncEngine>(
      environment.database(), environment.paths(), account.keys.accountID, account.keys.vaultKey,
      std::move(transport), parts.blobs,
      std::make_shared<EnvironmentCommitCoordinator>(environment, std::move(alive)));
  return parts;
}

EnvironmentCommitCoordinator::EnvironmentCommitCoordinator(AppEnvironment& environment,
                                                           std::weak_ptr<void> alive)
    : environment_(&environment), alive_(std::move(alive)) {}

// Call it from a worker thread, since it can block. The lambda borrows the operation by reference,
// so it must not run after this call returns.
void EnvironmentCommitCoordinator::commit(const Operation& operation) {
  // Here, not on the main thread, which the backup the write may wait for needs.
  environment_->syncedWriteHold().waitToWrite();
  // Cancelled, without running the write, once the environment's controller is gone.
  callOnMain(environment_->main(), alive_, [&] {
    // The write runs inside the environment's callback, not after it, and the envelope handed over
    // is not used.
    environment_->prepareForSyncedNote([&](const std::optional<CryptoEnvelope>&) { operation(); });
  });
}

void EnvironmentCommitCoordinator::commitInScope(const SyncCommitScope&,
                                                 const Operation& operation) {
  commit(operation);
}

}  // namespace kivo
