// The sync controller of the open library: its construction and namespace, its texts, the
// runner's guard and failure texts, and the account's keys, a pass and the device list against
// the local sync service.
#include "syncui/sync_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/app_test_support.h"
#include "app/sync/sync_controller_fixture.h"
#include "app/sync/sync_service_account.h"
#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "crypto/note_privacy_error.h"
#include "db/database_error.h"
#include "db/note_privacy.h"
#include "foundation/user_defaults.h"
#include "foundation/uuid_v7.h"
#include "http/https_client.h"
#include "store/note_rows.h"
#include "sync/account_key_error.h"
#include "sync/recovery_key.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_enrollment.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncapply/sync_materializer.h"
#include "syncui/sync_controller_support.h"
#include "syncui/sync_server_check.h"
#include "syncui/sync_settings_texts.h"
#include "syncwire/sync_wire.h"
#include "test_support/db_test_support.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/unsigned_envelope.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using Property = SyncController::Property;

// ---- construction and the namespace

TEST_F(SyncControllerTest, TheBuildAndTheLaunchDecideWhatTheControllerShows) {
  make();
  const std::string nameSpace = syncNamespace(paths_);
  defaults_.set(nameSpace + ".paused", true);
  defaults_.set(nameSpace + ".recoveryNotice", "kept notice");
  struct Case {
    SyncLaunchPolicy policy;
    bool available;
    std::string status;
    bool paused;
  } cases[] = {
      {SyncLaunchPolicy::enabled, false, "Sync is not available in this version", false},
      {SyncLaunchPolicy::localOnly, false, "Sync is not available in this version", false},
      {SyncLaunchPolicy::localOnly, true, "Sync is off for this library copy", false},
      {SyncLaunchPolicy::enabled, true, "Sync is not connected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SyncController& sync = controller(c.policy, c.available);
    EXPECT_EQ(sync.status(), c.status);
    EXPECT_EQ(sync.paused(), c.paused);
    EXPECT_EQ(sync.nameSpace().empty(), !c.paused);
    EXPECT_EQ(sync.recoveryNotice().has_value(), c.paused);
    EXPECT_EQ(sync.deviceName(), "Desk");
    EXPECT_FALSE(sync.connected());
    EXPECT_FALSE(sync.ready());
    EXPECT_TRUE(sync.devices().empty());
    const int before = storesMade_;
    if (c.paused) continue;
    EXPECT_THROW(sync.requireCredentialStore(), SyncOffForLibraryCopy);
    EXPECT_EQ(storesMade_, before) << "a library copy never makes a keyring store";
  }
}

TEST_F(SyncControllerTest, TheCredentialStoreIsMadeOnceAndAFailingFactoryIsAskedAgain) {
  SyncController& sync = controller();
  failStores_ = true;
  EXPECT_THROW(sync.requireCredentialStore(), SyncKeyringError);
  failStores_ = false;
  const auto first = sync.requireCredentialStore();
  EXPECT_EQ(sync.requireCredentialStore(), first);
  EXPECT_EQ(storesMade_, 2);
}

TEST_F(SyncControllerTest, EachLibraryFolderHasANamespaceOfItsOwn) {
  const fs::path defaultFolder = AppPaths::defaultLibraryURL();
  fs::create_directories(defaultFolder);
  fs::create_symlink(defaultFolder, temp_.path() / "link");
  // The legacy folder sits beside the product's default folder only (not a development one's).
  const auto legacy = AppPaths::legacyLibrary(defaultFolder);
  if (legacy) fs::create_directories(legacy->root);
  const fs::path recovery = temp_.path() / "Recovery";
  fs::create_directories(recovery);
  std::ofstream(recovery / std::string(SyncRecoveryLibrary::markerFileName))
      << R"({"id":"R-42","origin":"x"})";

  EXPECT_EQ(syncNamespace(AppPaths{defaultFolder}), "mac.production.v1");
  EXPECT_EQ(syncNamespace(AppPaths{temp_.path() / "link"}), "mac.production.v1");
  if (legacy) {
    EXPECT_EQ(syncNamespace(*legacy), "mac.production.v1");
  }
  const fs::path productFolder = temp_.path() / "Support" / std::string(AppPaths::folderName);
  fs::create_directories(productFolder);
  EXPECT_TRUE(syncNamespace(AppPaths{AppPaths::legacyLibrary(productFolder)->root})
                  .starts_with("mac.test."))
      << "the legacy folder of another default folder is any folder";
  EXPECT_EQ(syncNamespace(AppPaths{recovery}), "mac.recovery.R-42");
  const std::string a = syncNamespace(AppPaths{temp_.path() / "A"});
  const std::string b = syncNamespace(AppPaths{temp_.path() / "B"});
  EXPECT_EQ(a, "mac.test." + sha256Hex((temp_.path() / "A").string()));
  EXPECT_EQ(a.size(), 9u + 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, syncNamespace(AppPaths{temp_.path() / "A"}));

  // A marker that does not read counts as none.
  std::ofstream(recovery / std::string(SyncRecoveryLibrary::markerFileName)) << "{";
  EXPECT_TRUE(syncNamespace(AppPaths{recovery}).starts_with("mac.test."));
}

TEST_F(SyncControllerTest, OnlyATestRunThatAsksSyncsTheLibraryCopyItOpened) {
  const AppPaths copy{temp_.path() / "Copy"};
  const fs::path recovery = temp_.path() / "Recovery";
  fs::create_directories(recovery);
  std::ofstream(recovery / std::string(SyncRecoveryLibrary::markerFileName))
      << R"({"id":"R-7","origin":"x"})";
  const Environment asked = {{"KIVONOTES_TEST_RUN", "1"}, {"KIVONOTES_SYNC_TEST_LIBRARY", "1"}};
  const SyncLaunchSettings local{SyncLaunchPolicy::localOnly, false};
  const SyncLaunchSettings synced{SyncLaunchPolicy::enabled, true};
  struct Case {
    const char* name;
    AppPaths library;
    SyncLaunchPolicy policy;
    bool buildOffersSync;
    Environment environment;
    SyncLaunchSettings expected;
  } cases[] = {
      {"a test run that asks", copy, SyncLaunchPolicy::localOnly, false, asked, synced},
      {"the variable outside a test run",
       copy,
       SyncLaunchPolicy::localOnly,
       false,
       {{"KIVONOTES_SYNC_TEST_LIBRARY", "1"}},
       local},
      {"another test-run value",
       copy,
       SyncLaunchPolicy::localOnly,
       false,
       {{"KIVONOTES_TEST_RUN", "yes"}, {"KIVONOTES_SYNC_TEST_LIBRARY", "1"}},
       local},
      {"a test run that does not ask",
       copy,
       SyncLaunchPolicy::localOnly,
       false,
       {{"KIVONOTES_TEST_RUN", "1"}},
       local},
      {"another value of the variable",
       copy,
       SyncLaunchPolicy::localOnly,
       false,
       {{"KIVONOTES_TEST_RUN", "1"}, {"KIVONOTES_SYNC_TEST_LIBRARY", "true"}},
       local},
      {"a recovery library", AppPaths{recovery}, SyncLaunchPolicy::localOnly, false, asked, local},
      {"a selected recovery library", AppPaths{recovery}, SyncLaunchPolicy::enabled, false, asked,
       synced},
      {"a selected recovery library outside a test run",
       AppPaths{recovery},
       SyncLaunchPolicy::enabled,
       false,
       {{"KIVONOTES_SYNC_TEST_LIBRARY", "1"}},
       {SyncLaunchPolicy::enabled, false}},
      {"the regular library keeps the build's answer",
       copy,
       SyncLaunchPolicy::enabled,
       false,
       asked,
       {SyncLaunchPolicy::enabled, false}},
      {"a copy in a build with sync",
       copy,
       SyncLaunchPolicy::localOnly,
       true,
       {},
       {SyncLaunchPolicy::localOnly, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryLaunch launch;
    launch.paths = c.library;
    launch.syncPolicy = c.policy;
    EXPECT_EQ(syncLaunchSettings(launch, c.buildOffersSync, c.environment), c.expected);
  }
}

// ---- texts

TEST(SyncTexts, TheSummarySaysWhatWaits) {
  struct Case {
    std::int64_t unlock, uploads, downloads, attachments, conflicts;
    std::string text;
  } cases[] = {
      {0, 0, 0, 0, 0, "All notes are up to date"},
      {0, 1, 0, 0, 0, "1 uploads and 0 downloads waiting"},
      {2, 3, 0, 0, 1, "2 encrypted changes need your note password \u00B7 1 edit waiting to merge"},
      {1, 0, 4, 0, 0, "1 encrypted change needs your note password"},
      {0, 0, 0, 2, 0, "2 attachments are unavailable on this computer"},
      {0, 0, 0, 0, 3, "3 edits waiting to merge"},
      {0, 5, 6, 1, 2,
       "5 uploads and 6 downloads waiting \u00B7 2 edits waiting to merge \u00B7 1 attachments are "
       "unavailable on this computer"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        SyncController::summaryText(c.unlock, c.uploads, c.downloads, c.attachments, c.conflicts),
        c.text);
  EXPECT_EQ(NotePrivacy::unreadableNotesText(1),
            "1 protected note cannot be opened with the current notes password. Their encrypted "
            "contents are kept.");
  EXPECT_EQ(NotePrivacy::unreadableNotesText(3),
            "3 protected notes cannot be opened with the current notes password. Their encrypted "
            "contents are kept.");
}

// A lock or unlock here that stays unfinished is told among the held changes, the note named as
// this library has it, with what it waits for and what a person can do.
TEST_F(SyncControllerTest, AnUnfinishedLockOrUnlockIsToldWithWhatToDo) {
  controller();
  const AppDatabase db = environment_->database();
  const Note plain = db.write(
      [](Connection& c) { return NoteRows::insertNote(c, std::nullopt, "Trip plan", Timestamp{}); });
  const Note locked = db.write(
      [](Connection& c) { return NoteRows::insertNote(c, std::nullopt, "Secret", Timestamp{}); });
  test::exec(db, "UPDATE note SET isLocked=1 WHERE id=?", locked.id);
  using Cause = SyncUnfinishedTransition::Cause;
  struct Case {
    SyncUnfinishedTransition transition;
    std::string line;
  } cases[] = {
      {{locked.id, true, Cause::unsavedEdits},
       std::string("A locked note") + sync_settings_texts::kLockWaits +
           sync_settings_texts::kWaitsForEdits},
      {{locked.id, true, Cause::workInProgress},
       std::string("A locked note") + sync_settings_texts::kLockWaits +
           sync_settings_texts::kWaitsForWork},
      {{locked.id, true, Cause::diskFull},
       std::string("A locked note") + sync_settings_texts::kLockWaits +
           sync_settings_texts::kWaitsForSpace},
      {{plain.id, false, Cause::backupsUnwritable},
       "\u201CTrip plan\u201D" + std::string(sync_settings_texts::kUnlockWaits) +
           sync_settings_texts::kWaitsForBackups},
      {{plain.id, false, Cause::unsavedEdits},
       "\u201CTrip plan\u201D" + std::string(sync_settings_texts::kUnlockWaits) +
           sync_settings_texts::kWaitsForEdits},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SyncController::heldTexts(db, {}, {}, {c.transition}),
              std::vector<std::string>{c.line});
  EXPECT_TRUE(SyncController::heldTexts(db, {}, {}, {}).empty());
}

// The account's notes password that the locked notes here cannot take is told with what a
// person can do, and offers no version of this computer's to send.
TEST_F(SyncControllerTest, ANotesPasswordTheLockedNotesCannotTakeIsToldWithWhatToDo) {
  controller();
  const AppDatabase db = environment_->database();
  const SyncHeldEntity held{SyncEntityType::keyBundle, "lock-vault",
                            SyncHeldEntity::Reason::otherNotesKey, std::nullopt};
  EXPECT_EQ(SyncController::heldTexts(db, {held}, {}, {}),
            std::vector<std::string>{
                "The notes password waits: this computer\u2019s locked notes use a notes key other "
                "than the account\u2019s. Unlock the notes locked on this computer and sync "
                "again, then lock them again with the account\u2019s notes password."});
  EXPECT_TRUE(SyncController::heldItemsOf(db, {held}).empty());
}

// Every held kind has its way out: this computer's version goes over the held one where it
// has a version of its own; where it has none, or its own item takes the held one's place, the
// held version can be set aside.
TEST_F(SyncControllerTest, EveryHeldKindOffersAWayOut) {
  controller();
  const AppDatabase db = environment_->database();
  const Note garden = db.write(
      [](Connection& c) { return NoteRows::insertNote(c, std::nullopt, "Garden", Timestamp{}); });
  test::exec(db,
             "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
             "VALUES('a-1',?,'rose.png','rose.png',0,0)",
             garden.id);
  test::exec(db, "INSERT INTO setting(key,value) VALUES('editor.font','\"serif\"')");
  test::exec(db, "INSERT INTO tag(id,pathKey,displayPath) VALUES('t-1','ideas','ideas')");
  test::exec(db,
             "INSERT INTO sync_entity_state(entityType,localId,entityId) VALUES"
             "('setting','editor.font','m-setting'),('tagPreference','t-1','m-tag'),"
             "('externalRef','[\"bear\",\"B-1\"]','m-ref')");
  using Reason = SyncHeldEntity::Reason;
  using Way = SyncController::HeldItem::Way;
  struct Case {
    const char* what;
    SyncHeldEntity held;
    SyncController::HeldItem offered;
  } cases[] = {
      {"a note here", {SyncEntityType::note, garden.id, Reason::unreadable, std::nullopt},
       {SyncEntityType::note, garden.id, "Garden", true, Way::sendLocal}},
      {"a note not here", {SyncEntityType::note, "n-away", Reason::unreadable, "Holiday"},
       {SyncEntityType::note, "n-away", "Holiday", false, Way::setAside}},
      {"an attachment here", {SyncEntityType::attachment, "a-1", Reason::olderVersion, std::nullopt},
       {SyncEntityType::attachment, "a-1", "rose.png in Garden", false, Way::sendLocal}},
      {"an attachment in another's place",
       {SyncEntityType::attachment, "a-1", Reason::collision, std::nullopt},
       {SyncEntityType::attachment, "a-1", "rose.png in Garden", false, Way::setAside}},
      {"an attachment not here", {SyncEntityType::attachment, "a-2", Reason::unreadable, std::nullopt},
       {SyncEntityType::attachment, "a-2", "An attachment", false, Way::setAside}},
      {"a setting here", {SyncEntityType::setting, "m-setting", Reason::unreadable, std::nullopt},
       {SyncEntityType::setting, "m-setting", "The setting editor.font", false, Way::sendLocal}},
      {"a setting not here", {SyncEntityType::setting, "m-other", Reason::unreadable, std::nullopt},
       {SyncEntityType::setting, "m-other", "A setting", false, Way::setAside}},
      {"a tag's settings", {SyncEntityType::tagPreference, "m-tag", Reason::unreadable, std::nullopt},
       {SyncEntityType::tagPreference, "m-tag", "#ideas", false, Way::sendLocal}},
      {"an import link here", {SyncEntityType::externalRef, "m-ref", Reason::unreadable, std::nullopt},
       {SyncEntityType::externalRef, "m-ref", "An import link", false, Way::sendLocal}},
      {"an import link not here",
       {SyncEntityType::externalRef, "m-away", Reason::collision, std::nullopt},
       {SyncEntityType::externalRef, "m-away", "An import link", false, Way::setAside}},
      {"a note that waits for its picture",
       {SyncEntityType::note, garden.id, Reason::waitsForAnother, std::nullopt},
       {SyncEntityType::note, garden.id, "Garden", true, Way::sendLocal}},
      {"a picture that waits for its note, not here",
       {SyncEntityType::attachment, "a-2", Reason::waitsForAnother, std::nullopt},
       {SyncEntityType::attachment, "a-2", "An attachment", false, Way::setAside}},
  };
  for (const Case& c : cases) {
    const std::vector<SyncController::HeldItem> items = SyncController::heldItemsOf(db, {c.held});
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_EQ(items.front(), c.offered) << c.what << ": " << items.front().name;
  }
}

TEST(SyncTexts, EachFailureHasItsSentence) {
  const std::string attention = "Sync needs attention";
  const std::string described = "<description>";
  struct Case {
    std::exception_ptr error;
    std::string status;
    std::optional<std::string> message;
  } cases[] = {
      {std::make_exception_ptr(Cancelled()), "Sync cancelled", std::nullopt},
      {std::make_exception_ptr(SyncHTTPError::server(429, "rate_limited")), attention,
       "The sync service is busy. Your changes are saved here; try again shortly."},
      {std::make_exception_ptr(SyncHTTPError::authenticationRequired()), attention,
       "Sign in again with your passkey to reconnect this device."},
      {std::make_exception_ptr(SyncHTTPError::server(401, "refresh_expired")), attention,
       "Sign in again with your passkey to reconnect this device."},
      {std::make_exception_ptr(SyncHTTPError::server(401, "device_revoked")), attention,
       sync_settings_texts::kRemovedFromAccount},
      {std::make_exception_ptr(SyncHTTPError::server(401, "invalid_token")), attention,
       sync_settings_texts::kRemovedFromAccount},
      // A new account the server refused: not its bare status.
      {std::make_exception_ptr(SyncHTTPError::server(403, "provisioning_required")), attention,
       "That setup code is not right. Use the code that the server's setup-code command shows, "
       "or make a new one with setup-code --renew."},
      {std::make_exception_ptr(SyncHTTPError::server(403, "registration_closed")), attention,
       "This server takes no new accounts. Sign in with a passkey of its account instead, or "
       "start the server with --open-registration."},
      {std::make_exception_ptr(SyncHTTPError::server(403, "forbidden")), attention, described},
      // The certificate, presented again after the service took no change without it, refused.
      {std::make_exception_ptr(SyncHTTPError::server(403, "account_key_required")), attention,
       sync_settings_texts::kCertificateRefused},
      {std::make_exception_ptr(SyncHTTPError::server(400, "invalid_certificate")), attention,
       sync_settings_texts::kCertificateRefused},
      // A connection request the service let expire, or holds no more.
      {std::make_exception_ptr(SyncHTTPError::server(410, "transfer_expired")), attention,
       sync_settings_texts::kTransferExpired},
      {std::make_exception_ptr(SyncHTTPError::server(404, "transfer_not_found")), attention,
       sync_settings_texts::kRequestEnded},
      // A service that serves only newer builds, and a 426 that does not say so.
      {std::make_exception_ptr(SyncHTTPError::server(426, "client_outdated", 86'400.0)),
       "Update Kivo Notes on this computer", sync_settings_texts::kUpdateThisAppMessage},
      {std::make_exception_ptr(SyncHTTPError::server(426, "upgrade")), attention, described},
      {std::make_exception_ptr(SyncHTTPError::server(
           401, "clock_skew", std::nullopt,
           sync_controller_support::millisecondsSince1970(std::chrono::system_clock::now()) +
               61'000)),
       attention,
       "This computer's clock is off by 1 minute (it is behind). Turn on automatic date and time, "
       "then try again."},
      {std::make_exception_ptr(SyncNotePasswordError::differentVaults()), attention,
       "The published libraries use different note-password encryption keys. Create a separate "
       "recovery library to reconcile safely; the original and pending changes are kept."},
      {std::make_exception_ptr(AccountKeyError(AccountKeyError::Kind::invalidEnvelope)), attention,
       "That recovery key does not unlock this account. Check all 24 words."},
      {std::make_exception_ptr(CryptoError(CryptoError::Kind::wrongPassword)), attention,
       "That note password did not unlock the protected notes. Please try again."},
      {std::make_exception_ptr(NotePrivacyError(NotePrivacyError::Kind::accessRevoked)), attention,
       "Protected-note access ended. Enter your note password again to continue."},
      // Their own descriptions, not the sentences of their neighbours.
      {std::make_exception_ptr(SyncHTTPError::server(503, "unavailable")), attention, described},
      {std::make_exception_ptr(AccountKeyError(AccountKeyError::Kind::expiredTransfer)), attention,
       sync_settings_texts::kTransferExpired},
      {std::make_exception_ptr(CryptoError(CryptoError::Kind::tampered)), attention, described},
      {std::make_exception_ptr(NotePrivacyError(NotePrivacyError::Kind::pendingEdits)), attention,
       described},
      {std::make_exception_ptr(SyncKeyringError::invalidState()), attention,
       "The saved sync identity is invalid. Reconnect this device using your passkey and "
       "recovery key."},
  };
  for (const Case& c : cases) {
    SyncController::FailureTexts texts = SyncController::failureTexts(c.error);
    std::string expected = c.message.value_or("");
    if (c.message == described) {
      try {
        std::rethrow_exception(c.error);
      } catch (const std::exception& e) {
        expected = e.what();
      }
    }
    EXPECT_EQ(texts.status, c.status);
    EXPECT_EQ(texts.errorMessage.value_or(""), expected);
  }
}

// A connection that failed is said in a sentence of the product's own: neither the connection
// library's words (which name hosts, ports and its internals) nor a type's name.
TEST(SyncTexts, AFailedConnectionIsSaidWithoutTheLibrarysWords) {
  const std::string raw =
      "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to localhost:43605 ";
  struct Case {
    std::exception_ptr error;
    const char* message;
  } cases[] = {
      {std::make_exception_ptr(HttpsError::failed(raw)), sync_settings_texts::kServerUnreachable},
      {std::make_exception_ptr(HttpsError::answerLost()), sync_settings_texts::kServerUnreachable},
      {std::make_exception_ptr(HttpsError::timedOut()), sync_settings_texts::kServerUnreachable},
      {std::make_exception_ptr(HttpsError::untrustedCertificate(raw)),
       sync_settings_texts::kUntrustedServer},
  };
  for (const Case& c : cases) {
    const SyncController::FailureTexts texts = SyncController::failureTexts(c.error);
    EXPECT_EQ(texts.status, "Sync needs attention");
    EXPECT_EQ(texts.errorMessage, std::optional<std::string>(c.message));
    EXPECT_EQ(texts.errorMessage->find("OpenSSL"), std::string::npos);
  }
}

// No sentence a person reads names a type, an enumeration's case or a library's own words,
// whichever failure it tells of and wherever it is shown; the log keeps those.
TEST(SyncTexts, NoFailureIsSaidByItsTypeOrALibrarysWords) {
  using Key = AccountKeyError::Kind;
  const std::string raw = "[json.exception.type_error.302] type must be string, but is null";
  struct Case {
    const char* name;
    std::exception_ptr error;
  } cases[] = {
      {"invalidRecoveryKey", std::make_exception_ptr(AccountKeyError(Key::invalidRecoveryKey))},
      {"invalidEnvelope", std::make_exception_ptr(AccountKeyError(Key::invalidEnvelope))},
      {"expiredTransfer", std::make_exception_ptr(AccountKeyError(Key::expiredTransfer))},
      {"wrongRecipient", std::make_exception_ptr(AccountKeyError(Key::wrongRecipient))},
      {"unsignedEnvelope", std::make_exception_ptr(AccountKeyError(Key::unsignedEnvelope))},
      {"staleEnvelope", std::make_exception_ptr(AccountKeyError(Key::staleEnvelope))},
      {"keyring status", std::make_exception_ptr(SyncKeyringError::status(-25308))},
      {"keyring state", std::make_exception_ptr(SyncKeyringError::invalidState())},
      {"keyring account", std::make_exception_ptr(SyncKeyringError::accountMismatch())},
      {"identifier", std::make_exception_ptr(SyncProtocolError::invalidIdentifier())},
      {"payload", std::make_exception_ptr(SyncProtocolError::invalidPayload("a deletion"))},
      {"encoding", std::make_exception_ptr(SyncProtocolError::invalidEncoding())},
      {"version", std::make_exception_ptr(SyncProtocolError::unsupportedVersion())},
      {"too large", std::make_exception_ptr(SyncProtocolError::responseTooLarge())},
      {"stale revision", std::make_exception_ptr(SyncProtocolError::staleRevision())},
      {"decoding", std::make_exception_ptr(SyncDecodingError("no accountId"))},
      {"endpoint", std::make_exception_ptr(SyncHTTPError::invalidEndpoint())},
      {"answer", std::make_exception_ptr(SyncHTTPError::invalidResponse())},
      {"status", std::make_exception_ptr(SyncHTTPError::server(500, "http_error"))},
      {"connection", std::make_exception_ptr(HttpsError::failed(raw))},
      {"a library's", std::make_exception_ptr(std::runtime_error(raw))},
      {"the system's", std::make_exception_ptr(std::system_error(
                           std::make_error_code(std::errc::permission_denied), raw))},
      {"no exception", std::make_exception_ptr(42)},
      {"the database's", std::make_exception_ptr(
                             DatabaseError(5, "database is locked", "UPDATE notes SET text = ?"))},
  };
  // A type as the code writes it or as the compiler mangles it, or a case's or a key's
  // camel-cased name.
  const std::regex internal(R"([A-Z][A-Za-z]+Error\b|N4kivo|\b[a-z]+[A-Z][A-Za-z]*\b)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sentences[] = {
        SyncController::failureTexts(c.error).errorMessage.value_or(""),
        SyncController::pairingFailureText(c.error),
        // What Check Server shows under its button.
        failedSyncServerCheck(c.error).message};
    for (const std::string& sentence : sentences) {
      EXPECT_FALSE(sentence.empty());
      EXPECT_FALSE(std::regex_search(sentence, internal)) << sentence;
      for (const char* raw : {"json", "SQLite", "UPDATE"})
        EXPECT_EQ(sentence.find(raw), std::string::npos) << sentence;
      EXPECT_EQ(sentence.back(), '.') << sentence;
    }
  }
  // Each key error says what happened to it, not the sentence of no sentence.
  std::set<std::string> said;
  for (Key kind : {Key::invalidRecoveryKey, Key::invalidEnvelope, Key::expiredTransfer,
                   Key::wrongRecipient, Key::unsignedEnvelope, Key::staleEnvelope})
    said.insert(SyncController::pairingFailureText(std::make_exception_ptr(AccountKeyError(kind))));
  EXPECT_EQ(said.size(), 6u);
  EXPECT_EQ(said.count(sync_settings_texts::kNotCompleted), 0u);
  // A full disk says so, whichever layer met it.
  EXPECT_EQ(SyncController::failureTexts(
                std::make_exception_ptr(DatabaseError(13, "database or disk is full")))
                .errorMessage,
            std::optional<std::string>(sync_settings_texts::kDiskFull));
  // Where typed words were in play, an envelope that did not open is the words' fault.
  EXPECT_EQ(
      SyncController::failureTexts(std::make_exception_ptr(AccountKeyError(Key::invalidEnvelope)))
          .errorMessage,
      std::optional<std::string>(sync_settings_texts::kRecoveryKeyRefused));
}

// ---- observation and the runner

TEST_F(SyncControllerTest, OnlyRealChangesAreHeardAndTheDeviceListAlwaysIs) {
  SyncController& sync = controller();
  std::vector<Property> heard;
  auto token = sync.observe([&](Property p) { heard.push_back(p); });
  sync.setDeviceName("Desk");
  EXPECT_TRUE(heard.empty());
  sync.setDeviceName("Laptop");
  EXPECT_EQ(heard, std::vector<Property>{Property::deviceName});

  // A failing operation: busy on and off, then the texts; a second failure of the same kind
  // changes nothing that is heard but busy.
  heard.clear();
  act([] { throw SyncHTTPError::server(429, "rate_limited"); });
  EXPECT_EQ(sync.status(), "Sync needs attention");
  EXPECT_EQ(heard, (std::vector<Property>{Property::busy, Property::errorMessage, Property::status,
                                          Property::busy}));
  heard.clear();
  act([] { throw SyncHTTPError::server(429, "rate_limited"); });
  EXPECT_EQ(heard, (std::vector<Property>{Property::busy, Property::errorMessage,
                                          Property::errorMessage, Property::busy}))
      << "the message is cleared when an action starts, the status stays";
  // A successful one clears the message and leaves the status to the operation.
  act([] {});
  EXPECT_FALSE(sync.errorMessage());
  EXPECT_EQ(sync.status(), "Sync needs attention");
}

TEST_F(SyncControllerTest, TheRunnerRefusesSilently) {
  struct Case {
    const char* why;
    SyncLaunchPolicy policy;
    bool available;
    bool quiesced;
  } cases[] = {
      {"library copy", SyncLaunchPolicy::localOnly, true, false},
      {"not available", SyncLaunchPolicy::enabled, false, false},
      {"quiesced", SyncLaunchPolicy::enabled, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SyncController& sync = controller(c.policy, c.available);
    if (c.quiesced) {
      bool quiet = false;
      sync.quiesce(std::chrono::seconds(30), [&](bool q) { quiet = q; });
      EXPECT_TRUE(quiet);
    }
    const std::string status = sync.status();
    bool ran = false, done = false;
    sync.runAction([&] { ran = true; }, [&] { done = true; });
    EXPECT_TRUE(done) << "a refusal answers at once";
    runUntilIdle();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(sync.busy());
    EXPECT_EQ(sync.status(), status);
  }
  // While one runs, a second is refused and its body never runs.
  SyncController& sync = controller();
  std::promise<void> release;
  bool secondRan = false, secondDone = false, firstDone = false;
  auto gate = release.get_future().share();
  sync.runAction([gate] { gate.wait(); }, [&] { firstDone = true; });
  EXPECT_TRUE(sync.busy());
  sync.runAction([&] { secondRan = true; }, [&] { secondDone = true; });
  EXPECT_TRUE(secondDone);
  release.set_value();
  waitFor([&] { return firstDone; });
  EXPECT_FALSE(secondRan);
  EXPECT_FALSE(sync.busy());
}

// ---- the account against the service

TEST_F(SyncControllerTest, AServiceWithoutKeysGetsTheFirstKeysAndTheWordsWaitToBeSaved) {
  SyncController& sync = controller();
  const auto device = signIn();
  const std::int64_t since = service().lastRequest();
  act([&] {
    sync.connect();
    sync.refreshAccountState();
  });
  EXPECT_EQ(sync.status(), "Save your recovery key") << sync.errorMessage().value_or("");
  EXPECT_TRUE(sync.connected());
  EXPECT_EQ(defaults_.boolean(sync.nameSpace() + ".connected"), true);
  EXPECT_FALSE(sync.ready());
  EXPECT_FALSE(sync.recoveryWords()) << "secrets are hidden while the application is inactive";
  EXPECT_EQ(keyRequests(since, device, "POST").size(), 1u);
  EXPECT_EQ(keyRequests(since, device, "GET").size(), 2u) << "the missing bundle, then the new one";
  EXPECT_EQ(transportsMade_, 1);

  const auto account = store_->account();
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->pendingRecoveryWords);
  EXPECT_EQ(RecoveryKey::fromWords(*account->pendingRecoveryWords).words(),
            *account->pendingRecoveryWords);
  int words = 1;
  for (char c : *account->pendingRecoveryWords) words += c == ' ';
  EXPECT_EQ(words, 24);
  // What the service holds is the stored envelope, at the first revision.
  HTTPSyncTransport other(service().url(), device.signingKey, store_, service().clientOptions());
  const SyncKeyBundle bundle = other.fetchKeyBundle();
  EXPECT_EQ(bundle.envelope, account->envelope);
  EXPECT_EQ(bundle.revision, 1);
  // The words alone find the account from a computer the service never saw: the first keys
  // went up with their locator.
  {
    auto stranger = std::make_shared<KeyringSyncStore>("stranger", keychain_);
    const SyncDeviceIdentity identity = stranger->identity();
    SyncEnrollment enrollment(service().url(), identity.id, identity.signingKey,
                              identity.transferKey.publicKey(), stranger,
                              service().clientOptions());
    const SyncRecoveredAccount recovered = enrollment.recover(*account->pendingRecoveryWords);
    EXPECT_EQ(recovered.credentials.accountId, account->keys.accountID);
    enrollment.close();
  }

  // Shown once secrets may be; a second run makes no new keys and no second transport.
  sync.setSecretsVisible(true);
  const std::int64_t again = service().lastRequest();
  act([&] {
    sync.connect();
    sync.refreshAccountState();
  });
  EXPECT_EQ(sync.recoveryWords(), account->pendingRecoveryWords);
  EXPECT_EQ(keyRequests(again, device, "POST").size(), 0u);
  EXPECT_EQ(store_->account()->envelope, account->envelope);
  EXPECT_EQ(transportsMade_, 1);
}

TEST_F(SyncControllerTest, ALibraryThatSyncedBeforeNeverGetsFreshKeys) {
  SyncController& sync = controller();
  const auto device = signIn();
  const std::pair<const char*, const char*> rows[] = {
      {"sync_outbox",
       "INSERT INTO sync_outbox (mutationId, entityType, localId, generation, wireMutation) "
       "VALUES ('m1', 'note', 'n1', 1, x'00')"},
      {"sync_shadow",
       "INSERT INTO sync_shadow (entityType, entityId, serverRevision, sequence, wireEntity) "
       "VALUES ('note', 'e1', 1, 1, x'00')"},
      {"sync_inbox",
       "INSERT INTO sync_inbox (sequence, entityType, entityId, serverRevision, wireEntity) "
       "VALUES (1, 'note', 'e1', 1, x'00')"},
  };
  for (const auto& [table, insertRow] : rows) {
    SCOPED_TRACE(table);
    test::exec(environment_->database(), insertRow);
    const std::int64_t since = service().lastRequest();
    act([&] {
      sync.connect();
      sync.refreshAccountState();
    });
    EXPECT_EQ(sync.errorMessage(),
              "The saved sync identity is invalid. Reconnect this device using your passkey and "
              "recovery key.");
    EXPECT_EQ(sync.status(), "Sync needs attention");
    EXPECT_EQ(keyRequests(since, device, "POST").size(), 0u) << "nothing uploaded";
    EXPECT_FALSE(store_->account()) << "no keys made";
    test::exec(environment_->database(), (std::string("DELETE FROM ") + table).c_str());
  }
}

TEST_F(SyncControllerTest, AnotherCodeOfTheMissingBundleReachesTheUser) {
  SyncController& sync = controller();
  const auto device = signIn();
  service().script(device, "/v1/keys", {{"status", 404}, {"error", "something_else"}});
  act([&] {
    sync.connect();
    sync.refreshAccountState();
  });
  EXPECT_EQ(sync.status(), "Sync needs attention");
  EXPECT_FALSE(store_->account());
}

TEST_F(SyncControllerTest, AnEnvelopeReplacedElsewhereIsTakenOverWithANotice) {
  SyncController& sync = controller();
  const auto device = readyAccount();
  const auto account = *store_->account();
  // Another device replaced the recovery key: same keys, a new envelope.
  HTTPSyncTransport other(service().url(), device.signingKey, store_, service().clientOptions());
  const std::int64_t held = other.fetchKeyBundle().revision;
  const AccountKeyEnvelope replaced = account.keys.makeEnvelope(RecoveryKey::generate(), held);
  other.storeKeyBundle(replaced, held);

  act([&] { sync.refreshAccountState(); });
  EXPECT_EQ(store_->account()->envelope, replaced);
  EXPECT_EQ(sync.recoveryNotice(), std::string(sync_settings_texts::kReplacedNotice));
  EXPECT_EQ(defaults_.string(sync.nameSpace() + ".recoveryNotice"),
            std::string(sync_settings_texts::kReplacedNotice));
  EXPECT_TRUE(sync.ready());
  EXPECT_EQ(enginesMade_, 1) << "the engine of the account is kept";

  // Keys of another account key are no replacement the service takes...
  defaults_.remove(sync.nameSpace() + ".recoveryNotice");
  const AccountKeyEnvelope foreign =
      AccountKeys::generate(account.keys.accountID).makeEnvelope(RecoveryKey::generate());
  const auto refused = test::errorOf<SyncHTTPError>(
      [&] { other.storeKeyBundle(foreign, other.fetchKeyBundle().revision); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 403);
  EXPECT_EQ(refused->code(), "account_key_required");
  // ...and an envelope handed out in place of the account's is not taken: neither one this
  // device cannot open, nor the genuine one naming another recovery key. No error, no new
  // notice, waiting for approval. Nor is the account's own older envelope handed out again,
  // which would bring back the recovery key replaced since.
  AccountKeyEnvelope theirRecovery = replaced;
  theirRecovery.recoveryPublicKey = SyncWire::base64URLEncode(
      AccountKeys::recoverySigningKey(account.keys.accountID, RecoveryKey::generate()).publicKey());
  const std::int64_t revision = other.fetchKeyBundle().revision;
  for (const AccountKeyEnvelope& handedOut : {foreign, theirRecovery, account.envelope}) {
    service().script(device, "/v1/keys",
                     {{"status", 200},
                      {"body", {{"envelope", handedOut.toJSON()}, {"revision", revision + 1}}}});
    act([&] { sync.refreshAccountState(); });
    EXPECT_EQ(store_->account()->envelope, replaced);
    EXPECT_FALSE(sync.errorMessage());
    EXPECT_TRUE(sync.needsRecovery());
    EXPECT_FALSE(sync.ready());
    EXPECT_EQ(sync.status(), "Approve this device from a connected device to start sync");
    EXPECT_FALSE(defaults_.string(sync.nameSpace() + ".recoveryNotice"));
  }
}

// An account whose envelope was stored before envelopes were signed keeps syncing: a device with
// the keys signs the same envelope once the recovery words prove it, and from then on the service
// takes no envelope, removal or approval that the account key did not sign.
TEST_F(SyncControllerTest, AnEnvelopeFromBeforeSignaturesIsSignedWithTheRecoveryWordsProof) {
  SyncController& sync = controller();
  KeyringSyncStore& store = *sync.requireCredentialStore();
  const SyncDeviceIdentity identity = store.identity();
  const std::string accountId = newUUIDv7(std::chrono::system_clock::now());
  const AccountKeys keys = AccountKeys::generate(accountId);
  const RecoveryKey recovery = RecoveryKey::generate();
  const AccountKeyEnvelope legacy = test::unsignedEnvelope(keys, recovery);
  service().control("POST", "/test/accounts",
                    {{"accountId", accountId}, {"envelope", legacy.toJSON()}});
  // It held its session when the service was upgraded, and holds the keys: that proves nothing
  // the service can check, so it asks for the words.
  test::joinAccount(service(), store, accountId, /*signsFirst=*/true);
  store.saveAccount(keys, legacy, std::nullopt);
  act([&] {
    sync.connect();
    sync.refreshAccountState();
  });
  EXPECT_FALSE(sync.ready());
  EXPECT_TRUE(sync.needsRecovery());
  EXPECT_EQ(sync.errorMessage(), sync_settings_texts::kConfirmKeysWithWords);
  HTTPSyncTransport transport(service().url(), identity.signingKey, store_,
                              service().clientOptions());
  EXPECT_EQ(transport.fetchKeyBundle().revision, 1) << "signed without the words";

  bool done = false;
  sync.recover(recovery.words(), [&] { done = true; });
  waitFor([&] { return done; });
  EXPECT_TRUE(sync.ready()) << sync.status() << " / " << sync.errorMessage().value_or("");
  const SyncKeyBundle bundle = transport.fetchKeyBundle();
  EXPECT_EQ(bundle.revision, 2);
  EXPECT_EQ(bundle.envelope, keys.signEnvelope(legacy, 1));
  EXPECT_EQ(store.account()->envelope, bundle.envelope);
  EXPECT_FALSE(sync.recoveryNotice());
  // The unsigned envelope is no longer taken in its place.
  const auto refused =
      test::errorOf<SyncHTTPError>([&] { transport.storeKeyBundle(legacy, bundle.revision); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), "account_key_required");
}

// ---- local writes of sync

TEST_F(SyncControllerTest, LocalWritesOfSyncComeAfterTheOpenEditorsTextAndNotAfterClosing) {
  make();
  const std::string id = insert("Draft");
  auto shown = std::make_shared<test::TestEditor>(*environment_, &main_);
  test::TestEditor& editor = *shown;
  environment_->registerEditor(shown);
  editor.show(id);
  type(*editor.session(), " and more");
  auto life = std::make_shared<int>(0);
  EnvironmentCommitCoordinator coordinator(*environment_, life);

  // Whatever the scope, the write sees the typed text committed; a write that removes the
  // note closes its editor's session.
  std::string seen;
  coordinator.commitInScope(SyncCommitScope::note(id), [&] {
    seen = storedText(id);
    test::exec(environment_->database(), "DELETE FROM note WHERE id = ?", id);
  });
  EXPECT_EQ(seen, "Draft and more");
  EXPECT_EQ(editor.detached, 1);
  EXPECT_TRUE(editor.shownGone);
  EXPECT_FALSE(environment_->existingSession(id));

  bool ran = false;
  environment_->closeSync();
  EXPECT_THROW(coordinator.commit([&] { ran = true; }), Cancelled);
  life.reset();
  EXPECT_THROW(coordinator.commitInScope(SyncCommitScope::unknown(), [&] { ran = true; }),
               Cancelled);
  EXPECT_FALSE(ran);
}

// ---- a pass

TEST_F(SyncControllerTest, SyncNowBacksUpFirstAndPushesWhatTheEditorHolds) {
  SyncController& sync = controller();
  const auto device = readyAccount();
  const std::string id = insert("Groceries");
  auto shown = std::make_shared<test::TestEditor>(*environment_, &main_);
  test::TestEditor& editor = *shown;
  environment_->registerEditor(shown);
  editor.show(id);
  type(*editor.session(), " and milk");
  ASSERT_NE(storedText(id), "Groceries and milk") << "the typed text is not committed yet";

  bool done = false, secondDone = false;
  sync.syncNow([&] { done = true; });
  const std::int64_t during = service().lastRequest();
  sync.syncNow([&] { secondDone = true; });
  EXPECT_TRUE(secondDone) << "a second Sync Now while one runs is refused at once";
  waitFor([&] { return done; });
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
  EXPECT_EQ(sync.status(), "All notes are up to date");
  EXPECT_TRUE(sync.lastSync());
  EXPECT_EQ(storedText(id), "Groceries and milk");
  EXPECT_EQ(test::scalar<std::int64_t>(environment_->database(), "SELECT COUNT(*) FROM sync_dirty")
                .value_or(-1),
            0)
      << "what was pushed is the committed text, typed part included";
  EXPECT_TRUE(SyncQueue(environment_->database()).isEnabled());
  bool backedUp = false;
  for (const auto& entry : fs::directory_iterator(paths_.backupsURL()))
    backedUp = backedUp || entry.is_regular_file() || entry.is_directory();
  EXPECT_TRUE(backedUp) << "a backup comes before the first sync";
  int pushes = 0;
  for (const auto& r : service().requestsSince(during, device))
    pushes += r["path"] == "/v1/sync/push";
  EXPECT_GT(pushes, 0);

  // The device list: this device, named by the pass.
  ASSERT_EQ(sync.devices().size(), 1u);
  EXPECT_TRUE(sync.devices()[0].current);
  EXPECT_EQ(sync.devices()[0].name, sync.deviceName()) << "named by the pass, as the field is";
  editor.session()->flush();
}

// An attachment a failed first pass left staged is installed before the first sync's backup,
// which would refuse the library while it is open, and the next pass goes through.
TEST_F(SyncControllerTest, AFirstSyncAfterAPassThatLeftAFileStagedBacksUpAndSyncs) {
  SyncController& sync = controller();
  readyAccount();
  const std::string id = insert("Scan");
  const std::string batch = "AAAAAAAA-0000-4000-8000-000000000001";
  test::exec(environment_->database(),
             "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) "
             "VALUES (?, ?, 0, '[\"scan.bin\"]', '2026-01-01T00:00:00Z')",
             batch, id);
  test::putBytes(paths_.attachmentsURL() / ".staging" / batch / id / "scan.bin", "scan bytes");

  bool done = false;
  sync.syncNow([&] { done = true; });
  waitFor([&] { return done; });
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
  EXPECT_EQ(sync.status(), "All notes are up to date");
  EXPECT_TRUE(SyncQueue(environment_->database()).isEnabled());
  EXPECT_EQ(test::bytesOf(paths_.attachmentsURL() / id / "scan.bin"), "scan bytes");
  EXPECT_EQ(
      test::scalar<std::int64_t>(environment_->database(), "SELECT COUNT(*) FROM staging_batch"),
      0);
  EXPECT_FALSE(fs::is_empty(paths_.backupsURL())) << "the backup came first";
}

// Another device of the account, its name sealed with `key`.
void addDevice(test::SyncTestService& service, const std::string& accountId, const std::string& id,
               const std::string& name, const SymmetricKey& key) {
  service.control(
      "POST", "/test/devices",
      {{"accountId", accountId},
       {"deviceId", id},
       {"signingKey",
        SyncWire::base64URLEncode(Ed25519PrivateKey(SymmetricKey::random()).publicKey())},
       {"transferKey", SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey())},
       {"encryptedName", SyncDeviceInfo::sealName(name, accountId, id, key)}});
}

TEST_F(SyncControllerTest, ADeviceNameThatDoesNotOpenShowsAsUnnamedAndThePassSucceeds) {
  SyncController& sync = controller();
  const auto device = readyAccount();
  const auto account = *store_->account();
  // A second device whose name is sealed with a key this account does not hold, and a third
  // whose access was removed.
  addDevice(service(), device.accountId, "dev-foreign-name", "Phone", SymmetricKey::random());
  addDevice(service(), device.accountId, "dev-named", "Phone", account.keys.vaultKey);
  addDevice(service(), device.accountId, "dev-revoked", "Phone", account.keys.vaultKey);
  HTTPSyncTransport mine(service().url(), device.signingKey, store_, service().clientOptions());
  mine.renameDevice("Study", device.accountId, device.deviceId, account.keys.vaultKey);
  mine.revokeDevice("dev-revoked", account.keys);

  bool done = false;
  sync.syncNow([&] { done = true; });
  waitFor([&] { return done; });
  EXPECT_EQ(sync.status(), "All notes are up to date") << sync.errorMessage().value_or("");
  std::map<std::string, std::string> names;
  for (const auto& row : sync.devices()) names[row.id] = row.name;
  EXPECT_EQ(names, (std::map<std::string, std::string>{{device.deviceId, "Study"},
                                                       {"dev-foreign-name", "Unnamed device"},
                                                       {"dev-named", "Phone"}}));
  EXPECT_EQ(sync.deviceName(), "Study") << "this device takes the name the service holds";
}

// Several homes on one computer each start from its host name: a device named first takes one
// that the account's other devices do not have, so that the list tells them apart.
TEST_F(SyncControllerTest, ADeviceNamedFirstTakesANameNoOtherDeviceHas) {
  SyncController& sync = controller();
  const auto device = readyAccount();
  const auto account = *store_->account();
  addDevice(service(), device.accountId, "dev-desk", "Desk", account.keys.vaultKey);
  addDevice(service(), device.accountId, "dev-desk-2", "Desk 2", account.keys.vaultKey);
  for (int pass = 0; pass < 2; ++pass) {
    bool done = false;
    sync.syncNow([&] { done = true; });
    waitFor([&] { return done; });
  }
  EXPECT_EQ(sync.deviceName(), "Desk 3");
  std::map<std::string, std::string> names;
  for (const auto& row : sync.devices()) names[row.id] = row.name;
  EXPECT_EQ(names,
            (std::map<std::string, std::string>{
                {device.deviceId, "Desk 3"}, {"dev-desk", "Desk"}, {"dev-desk-2", "Desk 2"}}));
}

TEST_F(SyncControllerTest, TheServicesFaultsEndAPassWithTheirTextsAndLoseNothing) {
  SyncController& sync = controller();
  const auto device = readyAccount();
  const std::string id = insert("Kept here");
  const std::string attention = "Sync needs attention";
  struct Case {
    const char* what;
    nlohmann::json answer;
    std::string status;
    std::optional<std::string> message;  // none: any description of the error
  } cases[] = {
      // Renewed once by the transport: the user sees nothing of it.
      {"expired session",
       {{"status", 401}, {"error", "session_expired"}},
       "All notes are up to date",
       std::string()},
      {"busy service",
       {{"status", 429}, {"error", "rate_limited"}, {"retryAfter", "5"}},
       attention,
       "The sync service is busy. Your changes are saved here; try again shortly."},
      {"redirect",
       {{"status", 302}, {"location", "https://elsewhere.test/"}},
       attention,
       std::nullopt},
      {"oversized answer", {{"status", 200}, {"size", 5 * 1024 * 1024}}, attention, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service().script(device, "/v1/sync/pull", c.answer);
    bool done = false;
    sync.syncNow([&] { done = true; });
    waitFor([&] { return done; });
    EXPECT_EQ(sync.status(), c.status) << sync.errorMessage().value_or("");
    if (c.message)
      EXPECT_EQ(sync.errorMessage().value_or(""), *c.message);
    else
      EXPECT_TRUE(sync.errorMessage());
    EXPECT_EQ(storedText(id), "Kept here");
    EXPECT_FALSE(sync.busy());
  }
}

}  // namespace
}  // namespace kivo
