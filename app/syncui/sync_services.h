#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "environment/app_environment.h"
#include "foundation/app_paths.h"
#include "foundation/error.h"
#include "foundation/library_launch.h"
#include "foundation/sync_recovery_library.h"
#include "foundation/user_defaults.h"
#include "http/https_client.h"
#include "sync/http_sync_transport.h"
#include "sync/keyring_sync_store.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_commit_coordinator.h"
#include "sync/sync_enrollment.h"
#include "syncengine/sync_engine.h"

namespace kivo {

class SyncController;
class SyncScheduler;

// Sync is off for this library: a copy opened with a launch folder, or a build without sync.
class SyncOffForLibraryCopy : public Error {
 public:
  SyncOffForLibraryCopy() : Error("Sync is off for this library copy.") {}
};

// The engine of an account and the blob transfer made with it.
struct SyncEngineParts {
  std::shared_ptr<SyncBlobTransfer> blobs;
  std::shared_ptr<SyncEngine> engine;
};

// Everything the controller makes that touches the keyring, the network or the engine, built
// once at launch. Each factory may throw; the controller calls them on the main thread.
struct SyncServices {
  UserDefaults* defaults = nullptr;  // outlives the controller
  // The sync service's base address, which pairing codes name as their origin.
  std::string serviceURL;
  std::function<std::shared_ptr<KeyringSyncStore>(const std::string& nameSpace)> credentials;
  std::function<std::shared_ptr<HTTPSyncTransport>(const SyncDeviceIdentity&,
                                                   std::shared_ptr<KeyringSyncStore>)>
      transport;
  // The client of the sign-in and recovery routes for this device, saving into the store.
  std::function<std::shared_ptr<SyncEnrollment>(const SyncDeviceIdentity&,
                                                std::shared_ptr<KeyringSyncStore>)>
      enrollment;
  std::function<SyncEngineParts(AppEnvironment&, std::weak_ptr<void> environmentAlive,
                                const StoredSyncAccount&, std::shared_ptr<HTTPSyncTransport>)>
      engine;
  // Writes the backup before the first sync and answers its file; a dated backup in the
  // library's Backups folder when empty.
  std::function<std::filesystem::path(AppEnvironment&, std::stop_token)> firstSyncBackup;
  // The scheduler of automatic runs; may answer none.
  std::function<std::unique_ptr<SyncScheduler>(SyncController&, AppEnvironment&)> scheduler;
  // Opens a sign-in page in the user's web browser; false when nothing opened it.
  std::function<bool(const std::string& url)> openURL;
  // While the answer lives, a sign-in link of the flow that any launch is given reaches this
  // library, whichever library holds the application's name; may answer none. Main thread.
  std::function<std::shared_ptr<void>(const std::string& flowId)> awaitSignInLink;
  // Whether the application is the active one; always when empty.
  std::function<bool()> isAppActive;
  // Points the transports, enrollments and engines made from now on at another server, with
  // the certificate trusted besides the system's (none: the system's only).
  std::function<void(const std::string& serviceURL, const std::string& objectStorageHostSuffix,
                     const std::optional<std::string>& trustedCertificatePEM)>
      changeAddress;
  // The session of a server's check before it is saved: the test run's trust and connections,
  // with `certificate` trusted besides the system's instead of the saved one.
  std::function<HttpsClientOptions(const std::optional<std::string>& certificate)> checkSession;
};

// Where the live services reach the service and its object store.
struct SyncServiceAddress {
  // The user-defaults keys of the server the person chose in the Sync tab.
  static constexpr std::string_view kServiceURLKey = "SyncServiceURL";
  static constexpr std::string_view kHostSuffixKey = "SyncObjectStorageHostSuffix";
  static constexpr std::string_view kCertificateKey = "SyncTrustedCertificate";
  std::string serviceURL;
  std::string objectStorageHostSuffix;
  HttpsClientOptions session;
  // The certificate the person chose for a server with its own; the test CA joins it.
  std::optional<std::string> trustedCertificatePEM;
  // The information file's values, each replaced by its user-defaults key when that is set;
  // the test CA and connect-to entries only in a test run.
  static SyncServiceAddress read(const ResourceBundle& bundle, const UserDefaults& defaults);
};

// The sync a launch gets: its policy, and whether the build's sync setup counts as available.
struct SyncLaunchSettings {
  SyncLaunchPolicy policy = SyncLaunchPolicy::localOnly;
  bool setupAvailable = false;
  bool operator==(const SyncLaunchSettings&) const = default;
};
// The launch's policy and the build's answer; but a test run (KIVONOTES_TEST_RUN=1) that asks
// with KIVONOTES_SYNC_TEST_LIBRARY=1 has the library copy it opened sync as the regular library
// does, under the folder's own test namespace, so that tests run the whole application against
// a local service. The regular library is never opened so; a recovery library that its launch
// syncs (the one its origin selected) has its sync set up then, under its own namespace.
SyncLaunchSettings syncLaunchSettings(const LibraryLaunch& launch, bool buildOffersSync,
                                      const Environment& environment);

// The engine of `account` over the environment's library, with its attachments through the
// object store at `objectStorageHostSuffix`; its writes go through the environment's sessions.
SyncEngineParts makeSyncEngineParts(AppEnvironment& environment, std::weak_ptr<void> alive,
                                    const StoredSyncAccount& account,
                                    std::shared_ptr<HTTPSyncTransport> transport,
                                    const std::string& objectStorageHostSuffix,
                                    const HttpsClientOptions& objectStorage);

// The live record: the keyring of the desktop, the transport to `address`, the engine over the
// library with a commit coordinator of its environment, and no scheduler yet.
SyncServices liveSyncServices(UserDefaults& defaults, SyncServiceAddress address);

// This computer's name as the user sees it: PRETTY_HOSTNAME of /etc/machine-info, else the
// host name; empty when neither is known.
std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The keyring account and user-defaults prefix of a library's sync account.
std::string syncNamespace(const AppPaths& library);
// The identifier of a valid recovery-library marker in the folder, if any.
std::optional<std::string> recoveryLibraryID(const AppPaths& library);

// Hands every local write of a sync apply to the environment, on the main thread, so that no
// write runs while an open editor still holds uncommitted text.
class EnvironmentCommitCoordinator final : public SyncCommitCoordinator {
 public:
  // `alive` expires with the controller that owns the engine, before the environment ends.
  EnvironmentCommitCoordinator(AppEnvironment& environment, std::weak_ptr<void> alive);
  void commit(const Operation& operation) override;
  // The scope is not looked at: every write commits the open sessions the same way.
  void commitInScope(const SyncCommitScope& scope, const Operation& operation) override;

 private:
  AppEnvironment* environment_;
  std::weak_ptr<void> alive_;
};

}  // namespace kivo
