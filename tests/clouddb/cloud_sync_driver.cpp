// cloud-sync-driver: a test program that runs the real iCloud sync coordinator of one library
// folder over the cloud folder, one command a run, as one computer of the end-to-end tests.
//
//   cloud-sync-driver --library DIR --cloud DIR [options] COMMAND [ARGS]
//
// Options:
//   --password TEXT    the notes password typed on this computer
//   --memory-keychain  the account seed in a keychain of this run only (every command of the run
//                      shares it) instead of the desktop keyring the environment names
//   --record FILE      appends every crash point label the run passes, one a line
//   --part-bytes N     the size of an attachment's parts (4 MiB unless given)
// Commands, several of which may follow each other separated by "then":
//   switch-on --words-saved|--skip   sync   state   words   join --words "W1 … W24"
//   upload-again   upload-missing   delete-copy   remove-key   switch-off   replace-words
// Every result is a line "name: value" on standard output: "state:" with the state's case,
// "count:" and "failure:" where the state has them, "words:" for new recovery words,
// "rotation:", "recovery:", and "error:" with the kind of a failure (exit status 3).
// KIVONOTES_CRASH_POINT (with KIVONOTES_TEST_RUN=1) kills the run at a label.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backup/library_backup.h"
#include "backuppackage/backup_package.h"
#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_sync_store_error.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudkeys/cloud_recovery.h"
#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "cloudkeys/keyring_cloud_key_seed_store.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "gettingstarted/getting_started_notes.h"
#include "store/note_store.h"
#include "sync/account_key_error.h"

namespace kivo {
namespace {

constexpr const char* kAccessGroup = "TEAMID.com.saltfernstudio.morvelin";
constexpr std::int64_t kDefaultPartBytes = 4 * 1024 * 1024;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The library folder as the application opens it: a new folder gets the getting-started notes,
// a backup is a portable backup in its own catalogue.
class FolderLibrary final : public CloudSyncLibrary {
 public:
  FolderLibrary(AppDatabase database, AppPaths paths)
      : database_(std::move(database)), paths_(std::move(paths)) {}
  AppDatabase database() const override { return database_; }
  AppPaths paths() const override { return paths_; }
  SyncLaunchPolicy syncPolicy() const override { return SyncLaunchPolicy::enabled; }
  std::string makeBackup() override {
    const LibraryBackup library{database_, paths_};
    const std::filesystem::path written = BackupPackage(library).createRolling();
    // Verified: the catalogue lists the file and the package reads back whole.
    for (const LocalLibraryBackup& backup : library.localBackups()) {
      if (backup.url != written) continue;
      BackupPackage(library).inspect(written);
      return backup.id;
    }
    return {};
  }
  std::shared_ptr<SyncCommitCoordinator> commitCoordinator() override { return nullptr; }
  // No editor runs in this program.
  void commitOpenSessions() override {}
  CloudJournalRecoveryState journalRecoveryState() override {
    return CloudJournalRecoveryState::ready;
  }
  bool runAwaitingSyncKey(const std::function<bool()>& operation) override { return operation(); }
  void unlockNotes(const std::string&) override {}
  void allowSealedJournalMoveAside() override {}

 private:
  AppDatabase database_;
  AppPaths paths_;
};

struct Options {
  std::filesystem::path library;
  std::filesystem::path cloud;
  std::optional<std::string> password;
  bool memoryKeychain = false;
  std::optional<std::filesystem::path> record;
  std::int64_t partBytes = kDefaultPartBytes;
  std::vector<std::vector<std::string>> commands;
};

Options parse(const std::vector<std::string>& args) {
  Options options;
  std::size_t at = 1;
  const auto value = [&](const std::string& name) {
    if (at + 1 >= args.size()) throw UsageError("missing value for " + name);
    return args[++at];
  };
  for (; at < args.size() && args[at].starts_with("--"); ++at) {
    const std::string& name = args[at];
    if (name == "--library") {
      options.library = value(name);
    } else if (name == "--cloud") {
      options.cloud = value(name);
    } else if (name == "--password") {
      options.password = value(name);
    } else if (name == "--memory-keychain") {
      options.memoryKeychain = true;
    } else if (name == "--record") {
      options.record = value(name);
    } else if (name == "--part-bytes") {
      options.partBytes = std::stoll(value(name));
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  if (options.library.empty() || options.cloud.empty())
    throw UsageError("--library and --cloud are required");
  options.library = std::filesystem::absolute(options.library);
  options.cloud = std::filesystem::absolute(options.cloud);
  options.commands.emplace_back();
  for (; at < args.size(); ++at) {
    if (args[at] == "then") {
      options.commands.emplace_back();
    } else {
      options.commands.back().push_back(args[at]);
    }
  }
  for (const auto& command : options.commands)
    if (command.empty()) throw UsageError("missing command");
  return options;
}

const char* kindName(CloudSyncState::Kind kind) {
  using K = CloudSyncState::Kind;
  static const std::map<K, const char*> names{
      {K::accountChanged, "accountChanged"},
      {K::zoneRemoved, "zoneRemoved"},
      {K::itemsMissingInCloud, "itemsMissingInCloud"},
      {K::offline, "offline"},
      {K::upToDate, "upToDate"},
      {K::itemsUnreadable, "itemsUnreadable"},
      {K::failed, "failed"},
      {K::off, "off"},
      {K::notAvailableInThisBuild, "notAvailableInThisBuild"},
      {K::signedOutOfICloud, "signedOutOfICloud"},
      {K::restricted, "restricted"},
      {K::waitingForICloud, "waitingForICloud"},
      {K::waitingForKeychain, "waitingForKeychain"},
      {K::keychainUnavailable, "keychainUnavailable"},
      {K::needsRecoveryKey, "needsRecoveryKey"},
      {K::recoveryNotSaved, "recoveryNotSaved"},
      {K::needsNotePassword, "needsNotePassword"},
      {K::quotaFull, "quotaFull"},
      {K::syncing, "syncing"},
      {K::paused, "paused"},
      {K::needsAppUpdate, "needsAppUpdate"},
  };
  const auto found = names.find(kind);
  return found == names.end() ? "unknown" : found->second;
}

void print(const CloudSyncState& state) {
  std::cout << "state: " << kindName(state.kind()) << "\n";
  if (state.kind() == CloudSyncState::Kind::itemsUnreadable ||
      state.kind() == CloudSyncState::Kind::itemsMissingInCloud)
    std::cout << "count: " << state.count() << "\n";
  if (state.kind() == CloudSyncState::Kind::failed)
    std::cout << "failure: " << state.failureKind() << "\n";
  std::cout << "message: " << state.message() << "\n";
}

// The kind of a failure as one word.
std::string errorName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CloudCoordinatorError& e) {
    using K = CloudCoordinatorError::Kind;
    static const std::map<K, const char*> names{
        {K::libraryCopyNeverSyncs, "libraryCopyNeverSyncs"},
        {K::boundToPrivateServer, "boundToPrivateServer"},
        {K::ownedElsewhere, "ownedElsewhere"},
        {K::recoveryChoiceRequired, "recoveryChoiceRequired"},
        {K::backupNotVerified, "backupNotVerified"},
        {K::notRunning, "notRunning"},
        {K::accountNotCurrent, "accountNotCurrent"},
        {K::keyBundleCacheMissing, "keyBundleCacheMissing"},
        {K::copyNotDeleted, "copyNotDeleted"},
    };
    return names.at(e.kind());
  } catch (const CloudKeyError& e) {
    using K = CloudKeyError::Kind;
    static const std::map<K, const char*> names{
        {K::keychainUnavailable, "keychainUnavailable"},
        {K::bundleUnreadable, "bundleUnreadable"},
        {K::seedNotStored, "seedNotStored"},
        {K::acknowledgementRequired, "acknowledgementRequired"},
        {K::recoveryWordsNotConfirmed, "recoveryWordsNotConfirmed"},
        {K::invalidRecoveryKey, "invalidRecoveryKey"},
        {K::bundleNotWritten, "bundleNotWritten"},
        {K::noBundle, "noBundle"},
        {K::keyMismatch, "keyMismatch"},
        {K::bundleRollback, "bundleRollback"},
        {K::accountMismatch, "accountMismatch"},
        {K::seedConflict, "seedConflict"},
        {K::creationIncomplete, "creationIncomplete"},
        {K::alreadyComplete, "alreadyComplete"},
    };
    return names.at(e.kind());
  } catch (const AccountKeyError& e) {
    return e.kind() == AccountKeyError::Kind::invalidRecoveryKey ? "invalidRecoveryKey"
                                                                 : "accountKeyError";
  } catch (const CloudSyncStoreError&) {
    return "storeError";
  } catch (const std::exception&) {
    return "failed";
  }
}

// New recovery words, confirmed as a person would by typing back the asked ones.
RecoveryChoice savedWords() {
  const RecoveryKeyOffer offer = RecoveryKeyOffer::make();
  std::vector<std::string> words;
  std::istringstream split(offer.words);
  for (std::string word; split >> word;) words.push_back(word);
  std::map<int, std::string> typed;
  for (const int position : offer.checkPositions) typed[position] = words.at(position);
  std::cout << "words: " << offer.words << "\n";
  return offer.confirmRecoveryWords(typed);
}

void runCommand(CloudSyncCoordinator& coordinator, const Options& options,
                const std::vector<std::string>& command) {
  const std::string& name = command[0];
  const auto flag = [&](const std::string& text) {
    return command.size() == 2 && command[1] == text;
  };
  if (name == "switch-on" && (flag("--words-saved") || flag("--skip"))) {
    const RecoveryChoice choice =
        flag("--skip") ? RecoveryChoice::skipRecovery(true) : savedWords();
    print(coordinator.switchOn(choice, options.password));
  } else if (name == "sync" && command.size() == 1) {
    CloudSyncState state = coordinator.start();
    if (options.password && state.kind() == CloudSyncState::Kind::needsNotePassword)
      state = coordinator.syncNow(options.password);
    print(state);
  } else if (name == "state" && command.size() == 1) {
    const bool switchedOn = coordinator.store().readBackend() == SyncBackend::cloudkit;
    print(switchedOn ? coordinator.restingState() : CloudSyncState::of(CloudSyncState::Kind::off));
  } else if (name == "words" && command.size() == 1) {
    std::cout << "recovery: " << cloudRecoveryStateText(coordinator.recoveryState()) << "\n";
  } else if (name == "join" && command.size() == 3 && command[1] == "--words") {
    print(coordinator.enterRecoveryKey(command[2], options.password));
  } else if (name == "upload-again" && command.size() == 1) {
    // As the application's action does: the copy made again, a sync, and what iCloud then
    // lacks put back and synced.
    coordinator.uploadAgain();
    CloudSyncState state = coordinator.start();
    if (state.kind() == CloudSyncState::Kind::itemsMissingInCloud) {
      coordinator.restoreMissingItems();
      state = coordinator.syncNow(options.password);
    }
    print(state);
  } else if (name == "upload-missing" && command.size() == 1) {
    // As the application's "Upload them again" does: what iCloud lacks put back, then a sync.
    CloudSyncState state = coordinator.start();
    if (state.kind() == CloudSyncState::Kind::itemsMissingInCloud) {
      coordinator.restoreMissingItems();
      state = coordinator.syncNow(options.password);
    }
    print(state);
  } else if (name == "delete-copy" && command.size() == 1) {
    const bool deleted =
        coordinator.deleteCloudCopy() == CloudSyncCoordinator::CopyDeletion::deleted;
    std::cout << "deleted: " << (deleted ? "yes" : "no") << "\n";
    print(coordinator.currentState());
  } else if (name == "remove-key" && command.size() == 1) {
    coordinator.removeAccountKey();
    print(coordinator.currentState());
  } else if (name == "switch-off" && command.size() == 1) {
    coordinator.switchOff();
    print(coordinator.currentState());
  } else if (name == "replace-words" && command.size() == 1) {
    if (!coordinator.hasSession()) {
      const CloudSyncState started = coordinator.start();
      if (started.kind() != CloudSyncState::Kind::upToDate) print(started);
    }
    const CloudRecoveryRotationOutcome outcome = coordinator.replaceRecoveryWords(savedWords());
    std::cout << "rotation: "
              << (outcome.kind == CloudRecoveryRotationOutcome::Kind::replaced ? "replaced"
                                                                               : "lostRace")
              << "\n";
    if (outcome.kind == CloudRecoveryRotationOutcome::Kind::replaced)
      std::cout << "revision: " << outcome.revision << "\n";
  } else {
    throw UsageError("unknown command " + name);
  }
  std::cout.flush();
}

int run(const Options& options) {
  const AppPaths paths{options.library};
  const bool created = !std::filesystem::exists(options.library);
  paths.createDirectories();
  const AppDatabase database(paths.databaseURL());
  GettingStartedNotes::seedIfNew(NoteStore(database, nullptr, paths), created);

  std::unique_ptr<CloudKeySeedStore> seedStore;
  CloudKeyringProbe* probe = nullptr;
  // The library's own name in the keyring, for its pending key creation.
  const std::string nameSpace = "library." + options.library.string();
  if (options.memoryKeychain) {
    auto seeds = std::make_unique<InMemoryCloudKeySeedStore>(
        std::make_shared<InMemoryCloudKeyring>(), nameSpace);
    probe = seeds.get();
    seedStore = std::move(seeds);
  } else {
    auto seeds = std::make_unique<KeyringCloudKeySeedStore>(nameSpace, kAccessGroup);
    probe = seeds.get();
    seedStore = std::move(seeds);
  }

  CloudSyncStore gatewayStore(database);
  CloudDatabaseGateway::Options gatewayOptions;
  gatewayOptions.pinDirectory = paths.root / "CloudGatewayPins";
  LocalCloudGateway gateway(options.cloud, gatewayStore, gatewayOptions);
  FolderLibrary library(database, paths);
  SystemClock clock;
  CloudBlobSettings blobs;
  blobs.partBytes = options.partBytes;
  auto crash = std::make_shared<CrashPoint>();
  int status = 0;
  {
    CloudSyncCoordinator coordinator(CloudSyncCoordinator::Services{
        .library = library,
        .gateway = gateway,
        .seeds = *seedStore,
        .probe = *probe,
        .configuration = CloudDatabaseConfiguration{"iCloud.test.kivo", "KivoNotes"},
        .blobSettings = blobs,
        .clock = clock,
        .crash = crash,
        .checkpoint = nullptr,
        .appBuild = std::nullopt,
        .cancelOperations = [&gateway] { gateway.cancelOperations(); },
    });
    for (const auto& command : options.commands) {
      try {
        runCommand(coordinator, options, command);
      } catch (const UsageError&) {
        throw;
      } catch (const std::exception& error) {
        std::cout << "error: " << errorName(std::current_exception()) << "\n" << std::flush;
        std::cerr << error.what() << "\n";
        status = 3;
        break;
      }
    }
  }
  if (options.record) {
    std::ofstream record(*options.record, std::ios::app);
    for (const std::string& label : crash->recordedLabels()) record << label << "\n";
  }
  return status;
}

}  // namespace
}  // namespace kivo

int main(int argc, char** argv) {
  try {
    return kivo::run(kivo::parse(std::vector<std::string>(argv, argv + argc)));
  } catch (const kivo::UsageError& error) {
    std::cerr << "cloud-sync-driver: " << error.what() << "\n";
    return 64;
  } catch (const std::exception& error) {
    std::cerr << "cloud-sync-driver: " << error.what() << "\n";
    return 1;
  }
}
