#include "server/program/sync_server_program.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "foundation/clock.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "server/admin/admin_commands.h"
#include "server/auth/installation.h"
#include "server/auth/sign_in_routes.h"
#include "server/blobs/folder_blob_store.h"
#include "server/blobs/s3_blob_store.h"
#include "server/config/server_config.h"
#include "server/http/certificate_fingerprint.h"
#include "server/http/https_server.h"
#include "server/http/tls_identity.h"
#include "server/program/journal_log.h"
#include "server/routes/server_info.h"
#include "server/routes/sync_service.h"
#include "server/storage/private_cluster.h"
#include "server/storage/server_schema.h"

#ifndef KIVO_SERVER_VERSION
#define KIVO_SERVER_VERSION "0"
#endif

namespace kivo {

namespace {

constexpr int kUsageStatus = 64;
constexpr auto kSweepInterval = std::chrono::minutes(1);

const Log& serverLog() { return Log::of("server"); }

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sweeps expired rows now and then until it is destroyed.
class Sweeper {
 public:
  explicit Sweeper(SyncService& service)
      : thread_([this, &service] {
          std::unique_lock lock(mutex_);
          while (!stopping_) {
            if (wake_.wait_for(lock, kSweepInterval, [this] { return stopping_; })) break;
            lock.unlock();
            service.sweep();
            lock.lock();
          }
        }) {}
  ~Sweeper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

std::shared_ptr<const TlsIdentity> loadIdentity(const ServerConfig& config,
                                                const std::optional<OwnCertificate>& own) {
  if (own) return TlsIdentity::load(own->certificateFile, own->keyFile);
  return TlsIdentity::load(*config.certificateFile, *config.keyFile);
}

int run(const ServerConfig& config) {
  // Signals are taken by the main thread only (sigwait below), not by the server's threads.
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::filesystem::path dataDir = std::filesystem::absolute(config.dataDir);
  std::filesystem::create_directories(dataDir);
  // As root the private cluster runs as another user, who must pass through this folder to its
  // own one inside it; nothing else of the folder is open to it.
  ::chmod(dataDir.c_str(), ::geteuid() == 0 && !config.database ? 0711 : 0700);

  std::optional<PrivateCluster> cluster;
  std::string conninfo;
  if (config.database) {
    conninfo = *config.database;
  } else {
    cluster.emplace(dataDir / "postgres", PrivateCluster::defaultBinDir());
    cluster->start();
    conninfo = cluster->conninfo();
  }
  struct ClusterStop {
    std::optional<PrivateCluster>& cluster;
    ~ClusterStop() {
      if (!cluster) return;
      try {
        cluster->stop();
      } catch (const std::exception& error) {
        serverLog().error(std::string("the private database did not stop: ") + error.what());
      }
    }
  } clusterStop{cluster};

  bool firstAccountAwaited = false;
  {
    PgConnection connection(conninfo);
    ServerSchema::migrate(connection);
    Installation::ensure(connection, nowMs());
    firstAccountAwaited = Installation::accountCount(connection) == 0;
  }

  const BlobConfig& blobConfig = config.blobs;
  const bool ownBlobs = blobConfig.backend == BlobConfig::Backend::folder;
  std::optional<OwnCertificate> own;
  if (!config.certificateFile)
    own = ensureOwnCertificate(dataDir / "tls", config.listenHost, ownBlobs ? blobConfig.host : "");
  std::shared_ptr<const TlsIdentity> identity = loadIdentity(config, own);

  std::unique_ptr<FolderBlobStore> folderBlobs;
  std::unique_ptr<S3BlobStore> s3Blobs;
  if (ownBlobs) {
    // Without a blob host of their own, blobs are at the public URL (set below, once the port
    // is known).
    folderBlobs = std::make_unique<FolderBlobStore>(
        dataDir / "blobs", blobConfig.host.empty() ? "" : "https://" + blobConfig.host);
  } else {
    s3Blobs = std::make_unique<S3BlobStore>(blobConfig, loadS3Credentials(blobConfig));
  }
  BlobService blobs{folderBlobs ? static_cast<BlobStore&>(*folderBlobs) : *s3Blobs, blobConfig.graceSeconds * 1000,
                    blobConfig.accountQuotaBytes};

  PgPool pool(conninfo, config.databaseConnections);
  SyncService service(
      pool, SessionLifetimes{config.accessTokenMilliseconds, config.refreshTokenMilliseconds},
      SystemClock::shared(), &blobs);
  HttpsSettings settings;
  settings.host = config.listenHost;
  settings.port = config.port;
  settings.threads = config.threads;
  settings.workQueue = static_cast<std::size_t>(config.workQueue);
  settings.maxConnections = static_cast<std::size_t>(config.maxConnections);
  settings.connectionsPerAddress = static_cast<std::size_t>(config.connectionsPerAddress);
  settings.trustedProxy = config.trustedProxy;
  settings.objects = folderBlobs.get();
  HttpsServer https(service, identity, settings);
  const int port = https.bind();
  const std::string url = "https://" + config.listenHost + ":" + std::to_string(port);
  const std::string publicUrl = config.publicUrl.value_or(
      "https://" +
      (config.listenHost == "127.0.0.1" ? std::string("localhost") : config.listenHost) + ":" +
      std::to_string(port));
  addSignIn(service, SignInSettings{publicUrl, config.openRegistration});
  // Devices take blob URLs at the service's own origin as they are; a host suffix is handed
  // out only for blobs elsewhere.
  std::optional<std::string> blobHostSuffix;
  if (!ownBlobs) {
    blobHostSuffix = hostSuffixOf(s3Blobs->host());
  } else if (!blobConfig.host.empty()) {
    blobHostSuffix = hostSuffixOf(blobConfig.host);
  } else {
    folderBlobs->setOrigin(publicUrl);
  }
  addServerInfo(service, blobHostSuffix);

  std::thread serving([&https] { https.serve(); });
  // The ready file tells that the server answers.
  https.waitUntilServing();
  nlohmann::ordered_json ready = {{"pid", ::getpid()},
                                  {"url", url},
                                  {"port", port},
                                  {"publicUrl", publicUrl},
                                  {"fingerprint", identity->fingerprint()},
                                  {"caFile", own ? own->caFile.string() : ""},
                                  {"privateDatabase", cluster.has_value()}};
  if (!own) ready["caFile"] = nullptr;
  const std::filesystem::path readyFile = dataDir / "server.json";
  writeFileDurably(readyFile, ready.dump(2) + "\n", 0600);
  // The address devices are given is the one the sign-in pages are on: a device takes a page
  // only from the host it talks to.
  std::cout << "Kivo Notes sync server on " << publicUrl << " (listening on " << url << ")\n"
            << "  certificate SHA-256: " << identity->fingerprint() << "\n";
  if (own)
    std::cout << "  CA file (trust it on each device): " << own->caFile.string()
              << "\n  CA file SHA-256: " << certificateFileFingerprint(own->caFile).value_or("?")
              << "\n";
  std::cout << "  blobs: "
            << (ownBlobs ? "in " + (dataDir / "blobs").string() + ", served at " +
                               (blobConfig.host.empty() ? publicUrl : "https://" + blobConfig.host)
                         : "in the bucket " + blobConfig.s3Bucket + " at " + blobConfig.s3Endpoint)
            << "\n";
  std::cout << "  database: "
            << (cluster ? "private cluster in " + (dataDir / "postgres").string()
                        : std::string("as named"))
            << "\n  sign-in page: " << publicUrl << "/auth\n";
  if (firstAccountAwaited) {
    // The command as it must be typed here: `make sync-server` runs a program of the build
    // folder on a data folder of its own.
    std::error_code unknown;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", unknown);
    std::cout << "  no account yet: `"
              << (self.empty() ? std::string("kivonotes-sync-server") : self.string())
              << " setup-code --data-dir " << dataDir.string()
              << "` shows the setup code that creates the first account\n";
  }
  std::cout << "SIGHUP reads the certificate again; Ctrl-C or SIGTERM stops." << std::endl;

  {
    Sweeper sweeper(service);
    for (;;) {
      int number = 0;
      if (sigwait(&signals, &number) != 0) continue;
      if (number != SIGHUP) break;
      try {
        https.setIdentity(loadIdentity(config, own));
        serverLog().notice("the certificate was read again");
      } catch (const TlsError& error) {
        serverLog().error("the certificate was not read again, the old one serves on: " +
                          error.message());
      }
    }
  }
  https.stop();
  serving.join();
  std::error_code ignored;
  std::filesystem::remove(readyFile, ignored);
  return 0;
}

}  // namespace

int runSyncServerProgram(const std::vector<std::string>& arguments) {
  ServerCommand command;
  try {
    command = parseServerCommandLine(arguments);
  } catch (const ServerConfigError& error) {
    std::cerr << "kivonotes-sync-server: " << error.what() << "\n";
    return kUsageStatus;
  }
  switch (command.kind) {
    case ServerCommand::Kind::help:
      std::cout << serverHelpText(command.name);
      return 0;
    case ServerCommand::Kind::admin:
      return runAdminCommand(command, std::cout, std::cerr);
    case ServerCommand::Kind::version:
      std::cout << "kivonotes-sync-server " << KIVO_SERVER_VERSION << "\n";
      return 0;
    case ServerCommand::Kind::run:
      break;
  }
  logToJournalWhenThere();
  try {
    return run(command.config);
  } catch (const std::exception& error) {
    std::cerr << "kivonotes-sync-server: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace kivo
