#include "server/program/sync_server_program.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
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

// Runs `task` every `interval` until it is destroyed.
class Periodic {
 public:
  Periodic(std::chrono::milliseconds interval, std::function<void()> task)
      : thread_([this, interval, task = std::move(task)] {
          std::unique_lock lock(mutex_);
          while (!stopping_) {
            if (wake_.wait_for(lock, interval, [this] { return stopping_; })) break;
            lock.unlock();
            task();
            lock.lock();
          }
        }) {}
  ~Periodic() {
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

// A reason not to run, said as it is.
class RefusedError : public Error {
 public:
  explicit RefusedError(std::string message) : Error(std::move(message)) {}
};

// The user a server started as root becomes once it listens: the data folder's owner.
struct Owner {
  uid_t uid;
  gid_t gid;
  std::string name;
};

Owner ownerOf(const std::filesystem::path& dataDir) {
  struct stat info {};
  if (::stat(dataDir.c_str(), &info) != 0)
    throw RefusedError("Started as root, the server only takes its port and then runs as the "
                       "owner of its data folder, and " + dataDir.string() +
                       " does not exist: make it for the user the server is to run as (install "
                       "-d -o USER -m 0700 " + dataDir.string() + ").");
  if (info.st_uid == 0)
    throw RefusedError("The data folder " + dataDir.string() +
                       " belongs to root, and the server does not run as root: give it to the "
                       "user the server is to run as (chown -R USER " + dataDir.string() +
                       ") or start it as that user.");
  const passwd* entry = ::getpwuid(info.st_uid);
  if (entry == nullptr)
    throw RefusedError("The data folder " + dataDir.string() + " belongs to the user id " +
                       std::to_string(info.st_uid) + ", which has no account.");
  return Owner{info.st_uid, entry->pw_gid, entry->pw_name};
}

// Gives up root for good: the owner's groups, group and user.
void become(const Owner& owner) {
  if (::initgroups(owner.name.c_str(), owner.gid) != 0 || ::setgid(owner.gid) != 0 ||
      ::setuid(owner.uid) != 0)
    throw RefusedError("The server could not become the user " + owner.name + ": " +
                       std::generic_category().message(errno) + ".");
  if (::setuid(0) == 0) throw RefusedError("The server could not give up root.");
}

// One server per data folder: a second would share its cluster and overwrite its ready file.
// Held until the process ends. `create` false takes only a lock file that is there (root makes
// none: its files would be root's).
bool lockDataFolder(const std::filesystem::path& dataDir, bool create = true) {
  const std::filesystem::path lockFile = dataDir / "server.lock";
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0 && !create) return false;
  if (fd < 0)
    throw RefusedError("The data folder " + dataDir.string() + " cannot be written: " +
                       std::generic_category().message(errno) + ".");
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  struct stat info {};
  const passwd* entry = ::stat(dataDir.c_str(), &info) == 0 ? ::getpwuid(info.st_uid) : nullptr;
  throw RefusedError("Another kivonotes-sync-server runs on the data folder " + dataDir.string() +
                     (entry ? std::string(" as ") + entry->pw_name : std::string()) +
                     ": stop it first (for the packaged server: systemctl stop "
                     "kivonotes-sync-server).");
}

// A secret file that others than the server's user and group can read is said so; it is still
// read, as a file an administrator made readable on purpose would be.
void warnOfReadableSecrets(const ServerConfig& config) {
  std::vector<std::filesystem::path> secrets;
  if (config.databaseFile) secrets.push_back(*config.databaseFile);
  if (config.keyFile) secrets.push_back(*config.keyFile);
  if (config.blobs.s3CredentialsFile) secrets.push_back(*config.blobs.s3CredentialsFile);
  for (const std::filesystem::path& file : secrets) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) continue;
    const bool others = (info.st_mode & S_IROTH) != 0;
    const bool foreignGroup = (info.st_mode & S_IRGRP) != 0 && info.st_gid != ::getegid();
    if (!others && !foreignGroup) continue;
    const std::string text = "the secret file " + file.string() + " can be read by " +
                             (others ? "every user" : "its group") + ": chmod 600 " +
                             file.string();
    serverLog().notice(text);
    std::cerr << "kivonotes-sync-server: warning: " << text << "\n";
  }
}

int run(const ServerConfig& config) {
  // Signals are taken by the main thread only (sigwait below), not by the server's threads.
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::filesystem::path dataDir = std::filesystem::absolute(config.dataDir);
  // Root only takes the port (one below 1024) and becomes the data folder's owner; the rest,
  // TLS and every parser included, runs as that user.
  const bool root = ::geteuid() == 0;
  const std::optional<Owner> owner = root ? std::optional<Owner>(ownerOf(dataDir)) : std::nullopt;
  // A server running on the folder is found before its port is.
  const bool locked = root && lockDataFolder(dataDir, false);
  const int listenFd = root ? HttpsServer::openListener(config.listenHost, config.port) : -1;
  if (owner) become(*owner);
  std::filesystem::create_directories(dataDir);
  ::chmod(dataDir.c_str(), 0700);
  if (!locked) lockDataFolder(dataDir);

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
  if (own && own->newCa)
    serverLog().notice("the server's own certificate neared its end and its CA's key was gone: "
                       "a new CA was made, which every device must be handed again");
  else if (own && own->renewed)
    serverLog().notice("the server's own certificate was made again by its CA");
  warnOfReadableSecrets(config);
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
  if (config.benchmarkEcho) service.serveEcho();
  HttpsSettings settings;
  settings.host = config.listenHost;
  settings.port = config.port;
  settings.listenFd = listenFd;
  settings.threads = config.threads;
  settings.workQueue = static_cast<std::size_t>(config.workQueue);
  if (config.maxConnections)
    settings.maxConnections = static_cast<std::size_t>(*config.maxConnections);
  settings.connectionsPerAddress = static_cast<std::size_t>(config.connectionsPerAddress);
  if (config.bodyMemoryBytes)
    settings.bodyMemory = static_cast<std::size_t>(*config.bodyMemoryBytes);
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
            << "\n  sign-in page: " << publicUrl << "/auth\n"
            << "  registration: "
            << (config.openRegistration
                    ? "open: anyone who reaches the server makes an account with \"Create Passkey "
                      "and Account\", no setup code"
                    : "the first account only, with the setup code (--open-registration lets "
                      "others make their own)")
            << "\n";
  if (firstAccountAwaited) {
    // The command as it must be typed here: `make sync-server` runs a program of the build
    // folder on a data folder of its own.
    std::error_code unknown;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", unknown);
    // Started as root, the server runs as the folder's owner, and the command must too: as
    // root it is refused.
    std::cout << "  no account yet: `" << (owner ? "runuser -u " + owner->name + " -- " : "")
              << (self.empty() ? std::string("kivonotes-sync-server") : self.string())
              << " setup-code --data-dir " << dataDir.string()
              << "` shows the setup code that creates the first account\n";
  }
  std::cout << "SIGHUP reads the certificate again; Ctrl-C or SIGTERM stops." << std::endl;

  // A private cluster that died is started again (its processes may take a moment to go);
  // one that cannot be stops the server with a failure, for its supervisor to start it again.
  std::atomic<bool> clusterLost = false;
  int failedStarts = 0;
  std::optional<Periodic> watcher;
  if (cluster)
    watcher.emplace(std::chrono::seconds(5), [&] {
      if (clusterLost || cluster->running()) return;
      serverLog().error("the private database stopped: starting it again");
      try {
        cluster->start();
        failedStarts = 0;
        pool.discardIdle();
      } catch (const std::exception& error) {
        serverLog().error(std::string("the private database did not start: ") + error.what());
        if (++failedStarts < 6) return;
        serverLog().fault("the private database cannot be started: the server stops");
        clusterLost = true;
        ::kill(::getpid(), SIGTERM);
      }
    });
  {
    Periodic sweeper(kSweepInterval, [&service] { service.sweep(); });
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
  watcher.reset();
  https.stop();
  serving.join();
  std::error_code ignored;
  std::filesystem::remove(readyFile, ignored);
  return clusterLost ? 1 : 0;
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
