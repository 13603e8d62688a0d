// Pairing a new library with a connected one by six words, both controllers on one manual main
// thread and clock, each library with its own keyring, against the local sync service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/sync/sync_pairing_fixture.h"
#include "sync/account_key_error.h"
#include "sync/recovery_key.h"
#include "sync/sync_keyring.h"
#include "syncui/pairing_requests_refresh.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_settings_texts.h"
#include "syncwire/sync_wire.h"

namespace kivo {
namespace {

// Follows one pairing from both screens in the order the controllers need: receive, list, compare,
// approve, take the package, confirm. After each step both sides are checked, since a step taken
// early, such as approving before comparing, must change nothing.
TEST_F(SyncPairingTest, TwoLibrariesPairFromTheRequestListAndTheNewOnePullsEveryNote) {
  SyncController& old = connected();
  const std::string note = insert("Shared groceries");
  // The note has to be at the service before the pairing: the last checks read it from the new
  // library's database under the same id.
  run([&](auto done) { old.syncNow(done); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  SyncController& fresh = newDevice();

  // Taken after newDevice(), so the requests of signing in stay out of the exact list checked
  // below.
  const std::int64_t since = service().lastRequest();
  startReceiving(fresh);
  EXPECT_EQ(fresh.status(), "Approve this device in Kivo Notes on your connected device");
  EXPECT_TRUE(fresh.receiving());
  EXPECT_FALSE(fresh.busy()) << "the task outlives the operation";
  // One first round: the transfer is opened once, then the challenge and the package are each
  // asked for. These are the three requests startReceiving() waits for; a later round repeats only
  // the last two.
  EXPECT_EQ(requests(since, *other_.device),
            (std::vector<std::string>{"POST /v1/transfers/start", "POST /v1/transfers/challenge",
                                      "POST /v1/transfers/receive"}));

  const SyncPendingTransferRequest request = listedRequest(old);
  EXPECT_EQ(request.transferId, fresh.receivingInvitation()->transferId);
  // The callback comes even when there is nothing to approve, or run() would wait for it in vain.
  run([&](auto done) { old.approveSending(done); });
  EXPECT_FALSE(old.sendingTransfer()) << "nothing to approve before a comparison";

  const std::int64_t compared = service().lastRequest();
  run([&](auto done) { old.compareRequest(request, done); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  // Comparing posts the challenge alone. The package with the key goes out by an offer, which must
  // not appear in this list before the user approves.
  EXPECT_EQ(requests(compared, *account_), std::vector<std::string>{"POST /v1/transfers/prepare"});
  EXPECT_TRUE(old.senderAwaitingConfirmation());
  ASSERT_TRUE(old.senderVerificationWords());
  const std::string words = *old.senderVerificationWords();

  // The new device learns of the challenge by asking in its next round, so its words need time to
  // pass on the manual clock, not just turns of the main thread.
  passTimeUntil([&] { return fresh.receivingVerificationWords().has_value(); });
  EXPECT_EQ(fresh.receivingVerificationWords(), words) << "both screens show the same words";
  EXPECT_EQ(fresh.status(), "Compare the six words, then approve on your connected device");
  // Hidden while the window is inactive, back when it is active again.
  fresh.updateSecretsVisibility(false);
  old.updateSecretsVisibility(false);
  EXPECT_FALSE(fresh.receivingVerificationWords());
  EXPECT_FALSE(old.senderVerificationWords());
  // An approval with the words hidden is dropped but leaves the comparison open, so the same
  // approval works below once they show again.
  run([&](auto done) { old.approveSending(done); });
  EXPECT_TRUE(old.senderAwaitingConfirmation()) << "no approval with the words hidden";
  fresh.updateSecretsVisibility(true);
  old.updateSecretsVisibility(true);
  EXPECT_EQ(fresh.receivingVerificationWords(), words);
  EXPECT_EQ(old.senderVerificationWords(), words);

  run([&](auto done) { old.approveSending(done); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_FALSE(old.senderAwaitingConfirmation());
  EXPECT_TRUE(old.pendingDeviceRequests().empty()) << "the request that got its key is gone";
  EXPECT_EQ(old.senderVerificationWords(), words) << "shown until the comparison is done";

  const std::int64_t received = service().lastRequest();
  // The task stops by itself once it has the package. The key is then only pending: the account's
  // keys reach the store when confirmPairing() runs, which is why the store's account is still
  // empty here.
  passTimeUntil([&] { return !fresh.receiving(); });
  EXPECT_EQ(fresh.errorMessage(), std::nullopt);
  ASSERT_TRUE(fresh.pendingPairing());
  EXPECT_EQ(fresh.pendingPairing()->verificationWords, words);
  EXPECT_EQ(fresh.status(), "Compare all six words on both devices");
  EXPECT_FALSE(fresh.receivingInvitation());
  EXPECT_FALSE(fresh.needsRecovery());
  EXPECT_FALSE(other_.store->account()) << "unusable until confirmed here";
  // This ack belongs to receiving the package; it is sent before the user confirms.
  EXPECT_EQ(acks(received).size(), 1u);

  run([&](auto done) { fresh.confirmPairing(done); });
  EXPECT_EQ(fresh.errorMessage(), std::nullopt) << fresh.status();
  EXPECT_TRUE(fresh.ready());
  EXPECT_FALSE(fresh.pendingPairing());
  // Nothing calls syncNow() on the new library. Confirming the pairing ends with a pass of its
  // own, so the note is here once that operation is done.
  EXPECT_EQ(test::scalar<std::string>(other_.environment->database(),
                                      "SELECT text FROM note WHERE id = ?", note),
            "Shared groceries");
  EXPECT_EQ(test::scalar<std::int64_t>(other_.environment->database(), "SELECT COUNT(*) FROM note"),
            test::scalar<std::int64_t>(environment_->database(), "SELECT COUNT(*) FROM note"));

  run([&](auto done) { fresh.confirmPairing(done); });
  EXPECT_EQ(fresh.errorMessage(), kInvalidState) << "a second confirmation finds nothing pending";
  // Approving left the words on this screen for the user to finish comparing; ending the sending
  // is what takes them away.
  old.endSending();
  EXPECT_FALSE(old.sendingTransfer());
  EXPECT_FALSE(old.senderVerificationWords());
}

// The six words show on this computer only once the service holds the challenge that lets the
// new device show them: a refused or unanswered prepare leaves no words and nothing to approve,
// and comparing again posts the same challenge, so that both screens show one set of words.
TEST_F(SyncPairingTest, TheWordsShowOnlyOnceTheServiceHoldsTheChallenge) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  const SyncPendingTransferRequest request = listedRequest(old);
  // What must hold after each prepare that failed from this computer's view. The request stays
  // listed unchanged, because compareRequest() is called with the same value again, and an
  // approval must not reach the service.
  const auto nothingToCompare = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(old.errorMessage()) << "the failure is said";
    EXPECT_FALSE(old.senderVerificationWords());
    EXPECT_FALSE(old.senderAwaitingConfirmation());
    EXPECT_FALSE(old.sendingTransfer());
    EXPECT_EQ(old.pendingDeviceRequests(), std::vector<SyncPendingTransferRequest>{request})
        << "still there to compare again";
    const std::int64_t since = service().lastRequest();
    run([&](auto done) { old.approveSending(done); });
    EXPECT_TRUE(requests(since, *account_).empty()) << "nothing to approve";
  };

  service().script(*account_, "/v1/transfers/prepare", {{"status", 503}, {"error", "busy"}});
  run([&](auto done) { old.compareRequest(request, done); });
  nothingToCompare("a refused prepare");

  // Taken by the service, its answer lost on the way back, and the one sending again dropped:
  // the new device shows its words.
  const std::string taken = holdPrepare();
  // Called without run(), whose wait for the callback could not end while the service holds the
  // prepare.
  bool done = false;
  old.compareRequest(request, [&] { done = true; });
  waitFor([&] { return held(taken); });
  // The second hold is set before the first is released. Otherwise the repeated prepare could slip
  // through between the two calls, and its answer would bring up the words this case wants absent.
  const std::string resent = holdPrepare();
  service().control("POST", "/test/hold/release", {{"holdId", taken}, {"action", "lose"}});
  // Goes on when the repeat arrives or when the comparison gives up, whichever comes first.
  waitFor([&] { return done || held(resent); });
  service().control("POST", "/test/hold/release", {{"holdId", resent}, {"action", "drop"}});
  waitFor([&] { return done; });
  nothingToCompare("a prepare whose answer was lost");
  // The first prepare was taken although its answer was lost, so the new device already has words
  // while this computer shows an error. From here on a different challenge would put two different
  // sets on the screens.
  passTimeUntil([&] { return fresh.receivingVerificationWords().has_value(); });

  run([&](auto done) { old.compareRequest(request, done); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_TRUE(old.senderAwaitingConfirmation());
  // Equal words prove that comparing again reused the challenge: the new device has kept the words
  // it got from the first one.
  EXPECT_EQ(old.senderVerificationWords(), fresh.receivingVerificationWords())
      << "the challenge the new device took";
  run([&](auto done) { old.approveSending(done); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  passTimeUntil([&] { return !fresh.receiving(); });
  ASSERT_TRUE(fresh.pendingPairing()) << fresh.errorMessage().value_or("");
  run([&](auto done) { fresh.confirmPairing(done); });
  EXPECT_TRUE(fresh.ready()) << fresh.errorMessage().value_or("");
}

// A request the new device ended is said so and leaves the list; a comparison ended here while
// its challenge was on the way shows no words once the service takes it. Neither leaves anything
// behind: the next request is compared as the first.
TEST_F(SyncPairingTest, ARequestEndedOnEitherSideLeavesNoWordsAndTheNextOneIsCompared) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  SyncPendingTransferRequest request = listedRequest(old);
  // Runs one way of ending the request, then compares it. The lambda holds request by reference,
  // so each call uses the listing assigned just before it, and that listing is not refreshed in
  // between: the end is noticed only by comparing.
  const auto ended = [&](const char* how, const std::function<void()>& end) {
    SCOPED_TRACE(how);
    end();
    run([&](auto done) { old.compareRequest(request, done); });
    EXPECT_EQ(old.errorMessage(), std::string(sync_settings_texts::kRequestEnded));
    EXPECT_FALSE(old.senderVerificationWords());
    EXPECT_FALSE(old.sendingTransfer());
    EXPECT_TRUE(old.pendingDeviceRequests().empty());
  };
  // Only the answer says expired; the request itself lives on at the service. That is why it can
  // be listed again right after this case.
  ended("expired on the service", [&] {
    service().script(*account_, "/v1/transfers/prepare",
                     {{"status", 410}, {"error", "transfer_expired"}});
  });
  request = listedRequest(old);
  // expiresAt counts milliseconds, so adding 1000 puts the clock one second past it. The time is
  // put back afterwards because the new device reads the same clock and would stop receiving by it
  // too.
  const Timestamp now = clock_.now();
  ended("past its expiry by this computer's clock", [&] {
    clock_.setWallTime(Timestamp(std::chrono::milliseconds(request.expiresAt + 1000)));
  });
  clock_.setWallTime(now);
  request = listedRequest(old);
  // The cancel reaches the service while the request is still in the connected computer's list, so
  // the refusal of the prepare is what tells it and empties the list.
  ended("cancelled on the new device", [&] { run([&](auto done) { fresh.cancelPairing(done); }); });

  run([&](auto done) { fresh.requestApprovalAgain(done); });
  ASSERT_TRUE(fresh.receivingInvitation()) << fresh.errorMessage().value_or("");
  request = listedRequest(old);
  const std::string hold = holdPrepare();
  bool done = false;
  old.compareRequest(request, [&] { done = true; });
  waitFor([&] { return held(hold); });
  // Ended while the prepare is still held. The answer released next arrives for a comparison that
  // no longer exists: it must neither bring its words back nor count as an error.
  old.endSending();
  service().control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "finish"}});
  waitFor([&] { return done; });
  EXPECT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_FALSE(old.senderVerificationWords()) << "the comparison was ended";
  EXPECT_FALSE(old.senderAwaitingConfirmation());

  // The service has taken a challenge for the last request, whose comparison is over, so the new
  // device opens another transfer. A normal comparison now shows that nothing of the ended one is
  // left.
  run([&](auto done) { fresh.requestApprovalAgain(done); });
  request = listedRequest(old);
  run([&](auto done) { old.compareRequest(request, done); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  ASSERT_TRUE(old.senderVerificationWords());
  passTimeUntil([&] { return fresh.receivingVerificationWords().has_value(); });
  EXPECT_EQ(old.senderVerificationWords(), fresh.receivingVerificationWords());
}

// The first round makes three requests, each further one two: 3 after startReceiving(), still 3
// after 2900 ms, 5 after another 100 ms. The transfer is not started again between rounds.
TEST_F(SyncPairingTest, EachRoundAsksTwiceEveryThreeSecondsUntilAChallengeComes) {
  connected();
  SyncController& fresh = newDevice();
  const std::int64_t since = service().lastRequest();
  startReceiving(fresh);
  // startReceiving() returns while the pause waits, so the three seconds count from here. Letting
  // the main thread run afterwards gives a round that came too early the chance to send and be
  // noticed.
  clock_.advance(std::chrono::milliseconds(2900));
  runUntilIdle();
  EXPECT_EQ(requests(since, *other_.device).size(), 3u) << "no round before 3 s";
  clock_.advance(std::chrono::milliseconds(100));
  // The count alone could be reached while the last request is still unanswered. The waiting pause
  // shows that the round is over.
  waitFor([&] { return requests(since, *other_.device).size() == 5u && pausing(); });
  EXPECT_EQ(fresh.status(), "Approve this device in Kivo Notes on your connected device");
  EXPECT_EQ(requests(since, *other_.device).back(), "POST /v1/transfers/receive");
}

// Receiving is refused when the library has its keys, when a change waits in the outbox, or when
// the shadow knows an entity of the service. The refusal comes before a transfer is opened, so the
// service hears nothing of it.
TEST_F(SyncPairingTest, AKeyIsNeverReceivedWhereOneIsHeldOrTheLibrarySynced) {
  SyncController& old = connected();
  const std::int64_t since = service().lastRequest();
  run([&](auto done) { old.receiveSyncKeyIfIdle(done); });
  EXPECT_EQ(old.errorMessage(), kInvalidState) << "a ready library";
  EXPECT_FALSE(old.receivingInvitation());

  SyncController& fresh = newDevice();
  // Each row must be enough by itself. Both tables are emptied after every turn, so the shadow row
  // is tried with an empty outbox.
  const char* rows[] = {
      "INSERT INTO sync_outbox (mutationId, entityType, localId, generation, wireMutation) "
      "VALUES ('m1', 'note', 'n1', 1, x'00')",
      "INSERT INTO sync_shadow (entityType, entityId, serverRevision, sequence, wireEntity) "
      "VALUES ('note', 'e1', 1, 1, x'00')",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    test::exec(other_.environment->database(), row);
    run([&](auto done) { fresh.receiveSyncKeyIfIdle(done); });
    EXPECT_EQ(fresh.errorMessage(), kInvalidState);
    EXPECT_EQ(fresh.status(), "Sync needs attention");
    EXPECT_FALSE(fresh.receivingInvitation());
    EXPECT_FALSE(fresh.receiving());
    test::exec(other_.environment->database(), "DELETE FROM sync_outbox");
    test::exec(other_.environment->database(), "DELETE FROM sync_shadow");
  }
  // Other requests, such as those of signing in, are allowed since then; only the opening of a
  // transfer must be absent, on either device.
  for (const std::string& r : requests(since, *account_)) EXPECT_NE(r, "POST /v1/transfers/start");
  for (const std::string& r : requests(since, *other_.device))
    EXPECT_NE(r, "POST /v1/transfers/start");
}

// A computer the account removed, its library synced, signs out and in again as a new computer
// and is paired by the six words; a library that synced with another account still never is.
TEST_F(SyncPairingTest, AComputerTheAccountRemovedIsPairedAgainWithTheLibraryItSynced) {
  SyncController& old = connected();
  const std::string shared = insert("Shared groceries");
  run([&](auto done) { old.syncNow(done); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  SyncController& laptop = newDevice();
  // The full pairing, run once for the new library and once after the removal. Ending the sending
  // at the end lets the second call start from the same state as the first. A failed ASSERT leaves
  // only this lambda, not the test.
  const auto pair = [&] {
    startReceiving(laptop);
    const SyncPendingTransferRequest request = listedRequest(old);
    run([&](auto done) { old.compareRequest(request, done); });
    passTimeUntil([&] { return laptop.receivingVerificationWords().has_value(); });
    run([&](auto done) { old.approveSending(done); });
    ASSERT_EQ(old.errorMessage(), std::nullopt);
    passTimeUntil([&] { return !laptop.receiving(); });
    run([&](auto done) { laptop.confirmPairing(done); });
    old.endSending();
    ASSERT_EQ(laptop.errorMessage(), std::nullopt) << laptop.status();
    ASSERT_TRUE(laptop.ready());
  };
  pair();
  run([&](auto done) { laptop.syncNow(done); });
  ASSERT_EQ(laptop.errorMessage(), std::nullopt);
  // Kept now because signing out gives the store another identity, and the test must tell the two
  // apart.
  const std::string removedId = other_.store->identity().id;

  run([&](auto done) { old.removeDevice(removedId, done); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  // The laptop finds out about its removal from the service's answer to a request of its own.
  run([&](auto done) { laptop.refreshDevices(done); });
  ASSERT_EQ(laptop.errorMessage(), std::string(sync_settings_texts::kRemovedFromAccount));
  // Written while removed: it leaves once the computer is paired again.
  const std::string written = newUUIDv7(clock_.now());
  other_.environment->database().write([&](Connection& c) {
    return NoteRows::insertNote(c, written, "Packing list", clock_.now(), std::nullopt);
  });
  run([&](auto done) { laptop.signOut(done); });
  ASSERT_NE(other_.store->identity().id, removedId);
  // The store has a new identity after signing out, so the device is set again too. requests() and
  // acks() pick by it, and startReceiving() would otherwise count the removed computer's requests
  // and never see the first round end.
  other_.device = test::joinAccount(service(), *other_.store, account_->accountId);
  on(laptop, [&] {
    laptop.connect();
    laptop.refreshAccountState();
  });
  ASSERT_TRUE(laptop.needsRecovery()) << laptop.status();
  // This library is no longer empty: it has synced and holds a note written since. It is paired
  // all the same because what it synced belongs to this account; the last part of the test changes
  // just that and is refused.
  pair();
  // Listed under the name its field shows, by the pass the pairing ends with and on the other
  // computer by its next one.
  const std::string rejoined = other_.store->identity().id;
  // A missing row gives a text that no device name matches, so the comparison fails with a
  // readable reason.
  const auto listedName = [&](const SyncController& sync) {
    for (const SyncController::Device& row : sync.devices())
      if (row.id == rejoined) return row.name;
    return std::string("(not listed)");
  };
  // Without this the next check could pass with the placeholder for an unnamed device on both
  // sides.
  EXPECT_NE(laptop.deviceName(), sync_settings_texts::kUnnamedDevice);
  EXPECT_EQ(listedName(laptop), laptop.deviceName());
  // The laptop syncs first: its note and its name must be at the service before the other
  // computer's pass looks for them.
  run([&](auto done) { laptop.syncNow(done); });
  EXPECT_EQ(laptop.errorMessage(), std::nullopt);
  run([&](auto done) { old.syncNow(done); });
  EXPECT_EQ(listedName(old), laptop.deviceName());
  EXPECT_EQ(test::scalar<std::string>(environment_->database(),
                                      "SELECT text FROM note WHERE id = ?", written),
            "Packing list");
  EXPECT_EQ(test::scalar<std::int64_t>(other_.environment->database(),
                                       "SELECT COUNT(*) FROM note WHERE id = ?", shared),
            1);

  // Its library bound to another account: no key is asked for.
  run([&](auto done) { laptop.signOut(done); });
  // Only the account id changes; the rest of the library stays as the last pass left it, so the
  // refusal below can come from nothing else.
  test::exec(other_.environment->database(),
             "UPDATE sync_control SET accountId = 'another-account' WHERE id = 1");
  other_.device = test::joinAccount(service(), *other_.store, account_->accountId);
  on(laptop, [&] { laptop.connect(); });
  run([&](auto done) { laptop.receiveSyncKeyIfIdle(done); });
  EXPECT_EQ(laptop.errorMessage(), kInvalidState);
  EXPECT_FALSE(laptop.receivingInvitation());
}

// The new device holds on to the challenge whose words it showed and takes only the package that
// belongs to it. A mismatch stops the task before anything is stored, leaving the user to cancel.
TEST_F(SyncPairingTest, APackageThatIsNotTheComparedChallengeStopsThePairing) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  const SyncPendingTransferRequest request = listedRequest(old);
  run([&](auto done) { old.compareRequest(request, done); });
  passTimeUntil([&] { return fresh.receivingVerificationWords().has_value(); });

  // The service hands over a package expiring a second before the compared challenge.
  const auto account = store_->account();
  ASSERT_TRUE(account);
  // In its other inputs this is a genuine package: the account's own keys, the request's public
  // key and its transfer id. Its expiry is 1000 ms before the one that was compared.
  auto [package, words] = account->keys.makeTransfer(
      SyncWire::base64URLDecode(request.publicKey), request.transferId,
      Timestamp(std::chrono::milliseconds(request.expiresAt - 1000)), clock_.now());
  service().script(*other_.device, "/v1/transfers/receive",
                   {{"status", 200}, {"body", {{"package", package.toJSON()}}}});

  passTimeUntil([&] { return !fresh.receiving(); });
  ASSERT_TRUE(fresh.errorMessage());
  // rfind with position 0 looks only at the start, so this checks the prefix and leaves the reason
  // after it open.
  EXPECT_EQ(fresh.errorMessage()->rfind("Pairing stopped: ", 0), 0u) << *fresh.errorMessage();
  EXPECT_EQ(fresh.status(), "Cancel and try pairing again");
  EXPECT_TRUE(fresh.receivingInvitation()) << "the code stays on screen";
  EXPECT_FALSE(fresh.pendingPairing());
  EXPECT_FALSE(other_.store->pendingTransfer()) << "nothing in the keyring";
}

// Cancels in three states on the same two controllers: while the task pauses, with a received key
// waiting for confirmation, and with no pairing at all. The first two tell the service once, the
// last has no transfer to tell it about.
TEST_F(SyncPairingTest, CancellingEndsTheTaskForgetsTheKeyAndTellsTheService) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  {
    SCOPED_TRACE("while the task pauses");
    startReceiving(fresh);
    const std::int64_t since = service().lastRequest();
    run([&](auto done) { fresh.cancelPairing(done); });
    EXPECT_FALSE(fresh.receiving());
    EXPECT_FALSE(fresh.receivingInvitation());
    EXPECT_EQ(fresh.status(), "Pairing cancelled");
    EXPECT_EQ(fresh.errorMessage(), std::nullopt);
    EXPECT_TRUE(fresh.needsRecovery()) << "signed in, still without the keys";
    EXPECT_EQ(acks(since).size(), 1u);
    // Ten seconds are more than three pauses of three seconds, so a loop that survived the cancel
    // would show up. The one request counted below is the cancel's own ack.
    clock_.advance(std::chrono::seconds(10));
    runUntilIdle();
    EXPECT_EQ(requests(since, *other_.device).size(), 1u) << "no round after the cancel";
  }
  {
    SCOPED_TRACE("after the key was received, by a pasted code");
    startReceiving(fresh);
    const std::string code =
        fresh.receivingInvitation()->pairingCode(service().url(), clock_.now());
    const std::int64_t offered = service().lastRequest();
    // The blank and the line break stand for what copying picks up around a code; the code must
    // still be read. This way there is no comparison first: the package is offered at once and no
    // prepare is sent.
    run([&](auto done) { old.sendSyncKey(" " + code + "\n", done); });
    ASSERT_EQ(old.errorMessage(), std::nullopt);
    EXPECT_EQ(requests(offered, *account_), std::vector<std::string>{"POST /v1/transfers/offer"});
    EXPECT_FALSE(old.senderAwaitingConfirmation());
    passTimeUntil([&] { return fresh.pendingPairing().has_value(); });
    EXPECT_EQ(fresh.pendingPairing()->verificationWords, old.senderVerificationWords())
        << "no challenge was compared; the package's words";
    ASSERT_TRUE(other_.store->pendingTransfer());
    // The pending pairing can show before the task has ended. Waiting for the end keeps this case
    // apart from the first one, and the ack of the receipt falls before the count taken next.
    waitFor([&] { return !fresh.receiving(); });
    const std::int64_t since = service().lastRequest();
    run([&](auto done) { fresh.cancelPairing(done); });
    EXPECT_FALSE(fresh.pendingPairing());
    // The received key must leave the keyring along with the screen, or a cancelled pairing would
    // still have a key to confirm.
    EXPECT_FALSE(other_.store->pendingTransfer());
    EXPECT_FALSE(other_.store->account());
    EXPECT_EQ(fresh.status(), "Pairing cancelled");
    EXPECT_EQ(acks(since).size(), 1u);
  }
  {
    SCOPED_TRACE("nothing under way");
    const std::int64_t since = service().lastRequest();
    run([&](auto done) { fresh.cancelPairing(done); });
    EXPECT_EQ(fresh.status(), "Pairing cancelled");
    EXPECT_TRUE(acks(since).empty());
  }
}

// Asking again while a request is open replaces it: the id differs, and the task is already
// receiving for the new transfer when the operation is done.
TEST_F(SyncPairingTest, RequestingApprovalAgainOpensANewTransfer) {
  connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  const std::string first = fresh.receivingInvitation()->transferId;
  run([&](auto done) { fresh.requestApprovalAgain(done); });
  ASSERT_TRUE(fresh.receivingInvitation()) << fresh.errorMessage().value_or("");
  EXPECT_NE(fresh.receivingInvitation()->transferId, first);
  EXPECT_TRUE(fresh.receiving());
  EXPECT_EQ(fresh.status(), "Approve this device in Kivo Notes on your connected device");
}

// A pasted code is checked for its service, its form and its account before anything is sent, so
// each refusal must leave the service without a request and the controller without a sending.
TEST_F(SyncPairingTest, APastedCodeMustBeOneOfThisServiceAndAccount) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  const SyncTransferInvitation invitation = *fresh.receivingInvitation();
  // Differs from the real invitation in the account alone and carries the right service address,
  // so it passes the checks on the payload and is refused by the one on the account.
  SyncTransferInvitation stranger = invitation;
  stranger.accountId = "another-account";
  const struct {
    const char* name;
    std::string code;
    std::string messageStart;
  } cases[] = {
      {"another service", invitation.pairingCode("https://elsewhere.example", clock_.now()),
       "The payload is not valid: "},
      {"a third query item", invitation.pairingCode(service().url(), clock_.now()) + "&x=1",
       "The payload is not valid: "},
      {"another account", stranger.pairingCode(service().url(), clock_.now()),
       "The saved device belongs to a different sync account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t since = service().lastRequest();
    run([&](auto done) { old.sendSyncKey(c.code, done); });
    ASSERT_TRUE(old.errorMessage());
    EXPECT_EQ(old.errorMessage()->rfind(c.messageStart, 0), 0u) << *old.errorMessage();
    EXPECT_EQ(old.status(), "Sync needs attention");
    EXPECT_FALSE(old.sendingTransfer());
    EXPECT_TRUE(requests(since, *account_).empty()) << "nothing sent";
  }
  // The same code twice keeps its package and words; other whitespace makes new ones.
  const std::string code = invitation.pairingCode(service().url(), clock_.now());
  run([&](auto done) { old.sendSyncKey(code, done); });
  // A copy, so that the package and code of the first sending can still be compared after another
  // one has taken its place.
  const auto first = old.sendingTransfer();
  ASSERT_TRUE(first) << old.errorMessage().value_or("");
  run([&](auto done) { old.sendSyncKey(code, done); });
  EXPECT_EQ(old.sendingTransfer()->package, first->package);
  // Codes are told apart by their text as pasted. One more blank makes it another code with a
  // package of its own, though it names the same transfer.
  run([&](auto done) { old.sendSyncKey(code + " ", done); });
  EXPECT_NE(old.sendingTransfer()->package, first->package);
  EXPECT_NE(old.sendingTransfer()->code, first->code);
}

// A pasted code, an approval and a retry after the request expired say that it expired and what
// to do, sending nothing; the key error's name reached the sheet.
TEST_F(SyncPairingTest, WhatComesAfterTheRequestExpiredSaysItExpired) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  const Timestamp now = clock_.now();
  const SyncTransferInvitation invitation = *fresh.receivingInvitation();
  const auto pastExpiry = [&] {
    clock_.setWallTime(Timestamp(std::chrono::milliseconds(invitation.expiresAt + 1000)));
  };
  // Performs one action a second after the expiry and expects it to be refused here, without a
  // request. The clock then goes to 60 s before the expiry, so the next step finds the request
  // alive again.
  const auto saysExpired = [&](const char* what, const std::function<void()>& act) {
    SCOPED_TRACE(what);
    pastExpiry();
    const std::int64_t since = service().lastRequest();
    act();
    EXPECT_EQ(old.errorMessage(),
              std::optional<std::string>(sync_settings_texts::kTransferExpired));
    EXPECT_EQ(old.status(), "Sync needs attention");
    EXPECT_TRUE(requests(since, *account_).empty()) << "nothing sent";
    // Back within the request's time.
    clock_.setWallTime(Timestamp(std::chrono::milliseconds(invitation.expiresAt - 60'000)));
  };
  // Made with the time from before the expiry, so the code itself is in order and only the pasting
  // comes too late.
  const std::string code = invitation.pairingCode(service().url(), now);
  saysExpired("a pasted code", [&] { run([&](auto done) { old.sendSyncKey(code, done); }); });
  EXPECT_FALSE(old.sendingTransfer());

  const SyncPendingTransferRequest request = listedRequest(old);
  run([&](auto done) { old.compareRequest(request, done); });
  ASSERT_EQ(old.errorMessage(), std::nullopt);
  ASSERT_TRUE(old.senderAwaitingConfirmation());
  saysExpired("an approval", [&] { run([&](auto done) { old.approveSending(done); }); });
  // The refused approval kept the sending, which is what a retry needs; the retry meets the same
  // check of the time.
  saysExpired("a retry", [&] { run([&](auto done) { old.retrySending(done); }); });
  // Expired by the service's clock first.
  service().script(*account_, "/v1/transfers/offer",
                   {{"status", 410}, {"error", "transfer_expired"}});
  // The clock is within the request's time here, so the offer does go out, and the service's
  // refusal ends in the same text as the check made on this computer.
  run([&](auto done) { old.retrySending(done); });
  EXPECT_EQ(old.errorMessage(), std::optional<std::string>(sync_settings_texts::kTransferExpired));
  // That answer was the service's: the next attempt is taken.
  const std::int64_t since = service().lastRequest();
  run([&](auto done) { old.retrySending(done); });
  EXPECT_EQ(old.errorMessage(), std::nullopt);
  EXPECT_EQ(requests(since, *account_), std::vector<std::string>{"POST /v1/transfers/offer"});

  // The new device asking past its request's time stops, saying why in the same words.
  run([&](auto done) { fresh.requestApprovalAgain(done); });
  ASSERT_TRUE(fresh.receiving());
  clock_.setWallTime(
      Timestamp(std::chrono::milliseconds(fresh.receivingInvitation()->expiresAt + 1000)));
  passTimeUntil([&] { return !fresh.receiving(); });
  EXPECT_EQ(fresh.errorMessage(),
            std::optional<std::string>(std::string("Pairing stopped: ") +
                                       sync_settings_texts::kTransferExpired));
}

// A failed refresh empties the list and leaves an error, a refresh with the window inactive
// changes neither, and one made while another is in flight joins no second request to it.
TEST_F(SyncPairingTest, TheRequestListRefreshesOnlyWhileItMayBeShown) {
  SyncController& old = connected();
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  const SyncPendingTransferRequest request = listedRequest(old);

  service().script(*account_, "/v1/transfers/pending", {{"status", 500}, {"error", "boom"}});
  run([&](auto done) { old.refreshPairingRequests(done); });
  EXPECT_TRUE(old.pendingDeviceRequests().empty());
  EXPECT_EQ(old.pairingRequestError(), "Connection requests could not be refreshed. Try again.");

  old.updateSecretsVisibility(false);
  const std::int64_t since = service().lastRequest();
  run([&](auto done) { old.refreshPairingRequests(done); });
  EXPECT_TRUE(requests(since, *account_).empty()) << "an inactive window asks nothing";
  EXPECT_EQ(old.pairingRequestError(), "Connection requests could not be refreshed. Try again.");

  old.updateSecretsVisibility(true);
  bool first = false, second = false;
  // Neither call uses run(). The second callback must have come by the time the call returns,
  // before the main thread gets a turn, while the first still waits for the service.
  old.refreshPairingRequests([&] { first = true; });
  old.refreshPairingRequests([&] { second = true; });
  EXPECT_TRUE(second) << "a second refresh in flight returns at once";
  waitFor([&] { return first; });
  EXPECT_EQ(requests(since, *account_).size(), 1u);
  EXPECT_EQ(old.pendingDeviceRequests(), std::vector<SyncPendingTransferRequest>{request});
  EXPECT_EQ(old.pairingRequestError(), std::nullopt);

  SyncPendingTransferRequest changed = request;
  // One millisecond is enough: a request is compared only if it equals a listed one in full, not
  // just by its transfer.
  changed.expiresAt -= 1;
  run([&](auto done) { old.compareRequest(changed, done); });
  EXPECT_FALSE(old.sendingTransfer()) << "a request not listed as it is";
}

// The pause starts when an answer is in, so answered() waits for both the ask and one scheduled
// timer. No new device is made here, because its own pause would sit on the same clock and upset
// that count.
TEST_F(SyncPairingTest, TheRequestListOnScreenRefreshesAtOnceAndEveryFiveSecondsUntilItLeaves) {
  SyncController& old = connected();
  const std::int64_t since = service().lastRequest();
  const auto asks = [&] { return requestListAsks(since); };
  const auto answered = [&](std::size_t n) { requestListAnswered(since, n); };
  const auto pass = [&](std::chrono::milliseconds duration) {
    clock_.advance(duration);
    runUntilIdle();
  };
  {
    // Lives in a scope of its own so that the checks after it can show that destroying it while
    // running takes its pause off the clock.
    PairingRequestsRefresh refresh(old, clock_, main_);
    refresh.setRunning(true);
    answered(1);
    pass(std::chrono::milliseconds(4900));
    EXPECT_EQ(asks(), 1u) << "not before 5 s";
    pass(std::chrono::milliseconds(100));
    answered(2);

    // Leaving the screen or the front ends the loop; coming back asks again at once.
    refresh.setRunning(false);
    // Checked before the main thread runs again: stopping removes the pause at once. The 20 s
    // after it would have held four rounds.
    EXPECT_EQ(clock_.scheduledCount(), 0u);
    pass(std::chrono::seconds(20));
    EXPECT_EQ(asks(), 2u);
    refresh.setRunning(true);
    answered(3);

    // A failed refresh does not end the loop.
    service().script(*account_, "/v1/transfers/pending", {{"status", 500}, {"error", "boom"}});
    pass(std::chrono::seconds(5));
    answered(4);
    EXPECT_EQ(old.pairingRequestError(), "Connection requests could not be refreshed. Try again.");
    pass(std::chrono::seconds(5));
    answered(5);
    EXPECT_EQ(old.pairingRequestError(), std::nullopt);
  }
  EXPECT_EQ(clock_.scheduledCount(), 0u) << "its pause goes with it";
  pass(std::chrono::seconds(10));
  EXPECT_EQ(asks(), 5u);
}

// Once the service said it serves only newer builds, the list on screen asks nothing more by
// itself; syncing by hand asks again, and the list with it.
TEST_F(SyncPairingTest, AfterTheServiceServesOnlyNewerBuildsTheRequestListAsksNoMore) {
  SyncController& old = connected();
  const std::int64_t since = service().lastRequest();
  const auto asks = [&] { return requestListAsks(since); };
  const auto answered = [&](std::size_t n) { requestListAnswered(since, n); };
  const auto pass = [&](std::chrono::seconds duration) {
    // Moves a second at a time and lets the main thread run after each, so a short pause scheduled
    // on the way can end within the same stretch.
    for (std::chrono::seconds moved{0}; moved < duration; moved += std::chrono::seconds(1)) {
      clock_.advance(std::chrono::seconds(1));
      runUntilIdle();
    }
  };
  PairingRequestsRefresh refresh(old, clock_, main_);
  refresh.setRunning(true);
  answered(1);
  // Scripted for one request; a later ask would get an ordinary answer. The silence over the next
  // twelve rounds therefore comes from the controller remembering this one.
  service().script(*account_, "/v1/transfers/pending",
                   {{"status", 426}, {"error", "client_outdated"}, {"retryAfter", "86400"}});
  pass(std::chrono::seconds(5));
  answered(2);
  // A minute of the loop's rounds, each over once its next pause waits.
  for (int round = 0; round < 12; ++round) {
    pass(std::chrono::seconds(5));
    // The loop keeps pausing though its rounds send nothing, so a waiting timer still marks the
    // end of each round.
    waitFor([&] { return clock_.scheduledCount() == 1; });
  }
  EXPECT_EQ(asks(), 2u) << "asked by itself after 426";

  run([&](auto done) { old.syncNow(done); });
  // Six seconds cover a whole pause of five, wherever in it the sync by hand ended.
  pass(std::chrono::seconds(6));
  waitFor([&] { return asks() >= 3; });
}

// A refresh the controller refuses (here: the words hidden while the application is in the
// back; a sync run's busy likewise) is asked again within a second, not a whole pause later.
TEST_F(SyncPairingTest, ARefusedRefreshOfTheRequestListIsAskedAgainWithinASecond) {
  SyncController& old = connected();
  const std::int64_t since = service().lastRequest();
  const auto asks = [&] { return requestListAsks(since); };
  // Hidden before the loop starts, so its very first refresh is refused and no request goes out.
  old.hideSecrets();
  PairingRequestsRefresh refresh(old, clock_, main_);
  refresh.setRunning(true);
  runUntilIdle();
  EXPECT_EQ(asks(), 0u);
  old.showSecrets();
  // One second is well short of the usual five, so an ask seen after it can only come from the
  // shorter wait that follows a refusal.
  clock_.advance(std::chrono::seconds(1));
  runUntilIdle();
  waitFor([&] { return asks() >= 1 && clock_.scheduledCount() == 1; });
  EXPECT_EQ(asks(), 1u);
}

// Recovery cancels the pairing first and then tries the words. The order shows in the result: the
// transfer is acknowledged and gone although the recovery itself fails.
TEST_F(SyncPairingTest, RecoveryWithTheWordsEndsAPairingUnderWay) {
  SyncController& old = connected();
  (void)old;
  SyncController& fresh = newDevice();
  startReceiving(fresh);
  const std::string transferId = fresh.receivingInvitation()->transferId;
  // The account's words, as the user saved them.
  const std::string words = RecoveryKey::generate().words();
  const std::int64_t since = service().lastRequest();
  run([&](auto done) { fresh.recover(words, done); });
  EXPECT_FALSE(fresh.receiving());
  EXPECT_FALSE(fresh.receivingInvitation());
  EXPECT_EQ(acks(since).size(), 1u) << "the pairing was cancelled first";
  EXPECT_EQ(fresh.errorMessage(),
            "That recovery key does not unlock this account. Check all 24 words.")
      << "then the recovery ran";
}

}  // namespace
}  // namespace kivo
