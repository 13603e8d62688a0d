// What one bad answer of the service may cost: a pulled change that does not open, or an older
// version sent as the newest, is held in the inbox with nothing of it written, the rest of the
// library syncs on, and the genuine version arrives once the service hands it out again. And a
// service may forget what it was told is kept: a page is stored before it is acknowledged.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "crypto/crypto_envelope.h"
#include "crypto/note_cipher.h"
#include "db/note_privacy.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "sync/sync_attachment_preparer.h"
#include "engine_fixture.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

class SyncEngineHeldTest : public ::testing::Test {
 protected:
  SyncEngineHeldTest() : account_(service_) {}

  std::unique_ptr<EngineLibrary> library(const std::string& name) {
    return std::make_unique<EngineLibrary>(service_, account_.join(temp_.path() / name));
  }
  static std::vector<std::string> texts(EngineLibrary& library) {
    return library.rows("SELECT text FROM note ORDER BY text");
  }
  // The version of the note the library took last.
  static SyncEntity taken(EngineLibrary& library, const std::string& noteId) {
    return SyncEntity::fromWire(*scalar<Bytes>(
        library.db, "SELECT wireEntity FROM sync_shadow WHERE entityType='note' AND entityId=?",
        noteId));
  }
  // A note's version as a device that sealed no revision would have sent it, with `title` as
  // its title and first line when one is given.
  static std::string unsealedCopy(EngineLibrary& library, const SyncEntity& version,
                                  const std::optional<std::string>& title = std::nullopt) {
    const SymmetricKey key(SyncWire::base64URLDecode(library.spec.vaultKey));
    const std::string associated = SyncWire::associatedData(
        library.spec.accountId, SyncEntityType::note, version.mutation.entityId);
    nlohmann::json plain = nlohmann::json::parse(
        NoteCipher::open(SyncWire::base64URLDecode(*version.mutation.ciphertext), key, associated));
    if (plain.erase(SyncSealedRevision::key) != 1)
      throw std::logic_error("the version names no revision");
    if (title) {
      plain["title"] = *title;
      plain["text"] = *title + "\n\nbody";
    }
    return SyncWire::base64URLEncode(NoteCipher::seal(plain.dump(), key, associated));
  }

  // A note and its picture on A and B, both with the notes password.
  struct Pictured {
    std::unique_ptr<EngineLibrary> a;
    std::unique_ptr<EngineLibrary> b;
    std::shared_ptr<LockedNoteAccess> accessA;
    std::shared_ptr<LockedNoteAccess> accessB;
    Note note;
    std::string pictureId;
  };
  Pictured picturedNote() {
    Pictured p;
    p.a = library("A");
    p.accessA = NotePrivacy(p.a->store).setPassword("words");
    p.note = p.a->store.createNote("Holiday\n\n![](shot.png)", at(0));
    AttachmentStore(p.a->paths, p.a->db).addData("\x89PNG not really", "shot.png", p.note.id);
    p.a->engine->run(p.accessA, std::string("words"));
    p.b = library("B");
    p.b->engine->run();
    p.accessB = NotePrivacy(p.b->store).unlock("words");
    p.pictureId = p.b->rows("SELECT id FROM attachment").at(0);
    return p;
  }
  // The same, the note locked since on A and sent: B has still to pull the lock.
  Pictured lockedPicture() {
    Pictured p = picturedNote();
    p.accessA->lockNote(p.note.id);
    p.a->engine->run(p.accessA, std::string("words"));
    return p;
  }

  SyncTestService service_;
  EngineAccount account_;
  TempDir temp_;
};

TEST_F(SyncEngineHeldTest, AChangeThatDoesNotOpenCostsOnlyItselfUntilItsGenuineCopyArrives) {
  auto a = library("A");
  a->store.createNote("First\n\nbody", at(0));
  a->store.createNote("Second\n\nbody", at(1));
  // Made last, so that its sequence is the last one and asking for it again is told apart from
  // the pulls of the run.
  const Note damaged = a->store.createNote("Damaged on the way\n\nbody", at(2));
  a->engine->run();

  struct Case {
    const char* name;
    int damagedCopies;  // how many of the note's copies the service hands out damaged
    bool heldAfterTheRun;
  };
  const Case cases[] = {
      {"the copy asked for again opens", 1, false},
      {"every copy this run is damaged", 1'000, true},
  };
  int library = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = this->library("B" + std::to_string(library++));
    auto transport = interpose(*b);
    int left = c.damagedCopies;
    transport->damage = [&](SyncEntity& change) {
      if (change.mutation.entityId != damaged.id || left == 0) return;
      --left;
      change.mutation.ciphertext = flippedCiphertext(*change.mutation.ciphertext);
    };

    const SyncRunSummary summary = b->engine->run();

    EXPECT_EQ(b->count("SELECT COUNT(*) FROM note WHERE title IN ('First','Second')"), 2)
        << "the rest of the library syncs on";
    if (c.heldAfterTheRun) {
      EXPECT_EQ(summary.held,
                (std::vector<SyncHeldEntity>{{SyncEntityType::note, damaged.id,
                                              SyncHeldEntity::Reason::unreadable, std::nullopt}}));
      EXPECT_EQ(b->count("SELECT COUNT(*) FROM note WHERE title='Damaged on the way'"), 0)
          << "nothing of it is written";
      EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_shadow WHERE entityType='note'"), 2);
      EXPECT_EQ(b->rows("SELECT entityId FROM sync_inbox"), std::vector<std::string>{damaged.id});
      EXPECT_EQ(summary.pendingDownloads, 1);
      // A later run, whose answers are whole, takes it.
      transport->damage = nullptr;
      const SyncRunSummary again = b->engine->run();
      EXPECT_TRUE(again.held.empty());
    } else {
      EXPECT_TRUE(summary.held.empty());
    }
    EXPECT_EQ(b->count("SELECT COUNT(*) FROM note WHERE title='Damaged on the way'"), 1);
    EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_inbox"), 0);
    // The copy was asked for again from just before its sequence, once in each run.
    const std::int64_t sequence = b->count(
        "SELECT sequence FROM sync_shadow WHERE entityType='note' AND entityId=(SELECT "
        "id FROM note WHERE title='Damaged on the way')");
    const auto pulls = transport->pulls();
    EXPECT_EQ(std::count(pulls.begin(), pulls.end(), sequence - 1), c.heldAfterTheRun ? 2 : 1);
  }
}

// The account's notes password reaching a library whose own locked notes left under its own
// key: once both passwords are typed there, it takes the account's, its locked notes go out
// again sealed under it, and every one opens with the account's password on both computers.
TEST_F(SyncEngineHeldTest, ANotesPasswordSetApartGivesWayToTheAccountsOnceBothAreTyped) {
  auto a = library("A");
  const std::shared_ptr<LockedNoteAccess> accessA = NotePrivacy(a->store).setPassword("a words");
  a->store.createNote("Open on A\n\nbody", at(0));
  a->engine->run(accessA, std::string("a words"));

  auto b = library("B");
  const std::shared_ptr<LockedNoteAccess> accessB = NotePrivacy(b->store).setPassword("b words");
  const Note secretB = b->store.createNote("Secret of B\n\nbody", at(1));
  accessB->lockNote(secretB.id);
  b->store.createNote("Open on B\n\nbody", at(2));
  // As though its own password had reached the service: what its key sealed may have left.
  b->exec("DELETE FROM sync_dirty WHERE entityType='keyBundle'");

  const SyncRunSummary summary = b->engine->run(accessB, std::string("a words"));
  EXPECT_TRUE(summary.held.empty());
  EXPECT_EQ(b->rows("SELECT envelope FROM crypto_envelope"),
            a->rows("SELECT envelope FROM crypto_envelope"));
  b->engine->run(accessB, std::string("a words"));
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM note WHERE title='Open on A'"), 1);
  a->engine->run(accessA, std::string("a words"));
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM note WHERE title='Open on B'"), 1);
  for (EngineLibrary* side : {a.get(), b.get()}) {
    SCOPED_TRACE(side == a.get() ? "on A" : "on B");
    const auto access = NotePrivacy(side->store).unlock("a words");
    EXPECT_EQ(access->note(secretB.id)->text, "Secret of B\n\nbody");
    EXPECT_EQ(side->count(("SELECT isLocked FROM note WHERE id='" + secretB.id + "'").c_str()), 1)
        << "nothing of it is readable without the password";
  }
}

// A notes password set apart on a library with a locked note that neither its own key nor the
// account's opens: the account's password, typed here, fails its check and is held, and this
// library's own password, sent meanwhile, never goes over it: the others keep the account's.
TEST_F(SyncEngineHeldTest, ANotesPasswordThatFailsItsCheckHereIsNotSentOverTheAccounts) {
  auto a = library("A");
  const std::shared_ptr<LockedNoteAccess> accessA = NotePrivacy(a->store).setPassword("a words");
  a->store.createNote("Open on A\n\nbody", at(0));
  a->engine->run(accessA, std::string("a words"));
  const std::vector<std::string> account = a->rows("SELECT envelope FROM crypto_envelope");

  auto b = library("B");
  const std::shared_ptr<LockedNoteAccess> accessB = NotePrivacy(b->store).setPassword("b words");
  const Note secretB = b->store.createNote("Secret of B\n\nbody", at(1));
  accessB->lockNote(secretB.id);
  const SymmetricKey other = CryptoEnvelope::create("other words", 100'000).second;
  b->exec("UPDATE note SET encryptedPayload=? WHERE id=?",
          LockedNotePayload::open(*b->store.note(secretB.id), accessB->requireKey())
              .sealed(other, secretB.id),
          secretB.id);

  const SyncRunSummary summary = b->engine->run(accessB, std::string("a words"));
  EXPECT_TRUE(summary.sentOver.empty());
  EXPECT_EQ(std::count_if(summary.held.begin(), summary.held.end(),
                          [](const SyncHeldEntity& e) {
                            return e.entityType == SyncEntityType::keyBundle &&
                                   e.reason == SyncHeldEntity::Reason::unreadable;
                          }),
            1);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM note WHERE title='Open on A'"), 1)
      << "the rest of the library syncs on";
  EXPECT_NO_THROW(a->engine->run(accessA, std::string("a words")));
  EXPECT_EQ(a->rows("SELECT envelope FROM crypto_envelope"), account);
}

// A locked version whose sealed body does not read as a locked note's, met by an edit here: the
// merge cannot open it, and it is held as unreadable like any change that does not open, instead
// of ending the run; the rest of the library syncs on, and the edit here stays, locked.
TEST_F(SyncEngineHeldTest, ALockedVersionWhoseBodyDoesNotReadCostsOnlyItself) {
  const struct {
    const char* name;
    std::function<std::string(const LockedNotePayload&, const SymmetricKey&, const std::string&)>
        seal;
  } cases[] = {
      {"a body of a version no build reads",
       [](LockedNotePayload body, const SymmetricKey& key, const std::string& id) {
         body.version = 2;
         const Bytes sealed = body.sealed(key, id);
         return std::string(sealed.begin(), sealed.end());
       }},
      {"a body that is no JSON",
       [](const LockedNotePayload&, const SymmetricKey& key, const std::string& id) {
         return NoteCipher::seal("no JSON", key, id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An account of its own: each case sets its notes password anew.
    EngineAccount account(service_);
    const auto library = [&](const char* name) {
      return std::make_unique<EngineLibrary>(service_, account.join(temp_.path() / c.name / name));
    };
    auto a = library("A");
    const std::shared_ptr<LockedNoteAccess> accessA = NotePrivacy(a->store).setPassword("words");
    const Note secret = a->store.createNote("Secret\n\none\n\ntwo", at(0));
    accessA->lockNote(secret.id);
    a->engine->run(accessA, std::string("words"));
    auto b = library("B");
    b->engine->run();
    const std::shared_ptr<LockedNoteAccess> accessB = NotePrivacy(b->store).unlock("words");
    accessB->commitText(secret.id, "Secret\n\none on B\n\ntwo",
                        accessB->note(secret.id)->revision, at(1));

    const SymmetricKey& key = accessA->requireKey();
    const std::string sealed =
        c.seal(LockedNotePayload::open(*a->store.note(secret.id), key), key, secret.id);
    a->exec("UPDATE note SET encryptedPayload=?, revision=revision+1 WHERE id=?",
            Bytes(sealed.begin(), sealed.end()), secret.id);
    a->exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('note',?)", secret.id);
    a->store.createNote("Open on A\n\nbody", at(2));
    a->engine->run(accessA, std::string("words"));

    EXPECT_NO_THROW(b->engine->run(accessB, std::string("words")));
    EXPECT_EQ(b->count("SELECT COUNT(*) FROM note WHERE title='Open on A'"), 1)
        << "the rest of the library syncs on";
    EXPECT_EQ(accessB->note(secret.id)->text, "Secret\n\none on B\n\ntwo");
    EXPECT_EQ(b->count(("SELECT isLocked FROM note WHERE id='" + secret.id + "'").c_str()), 1);
  }
}

// A locked version sealed under a notes password other than this library's (a computer that set
// its own apart, before it took the account's) meets the note here, untouched or edited: it is
// held with that cause, nothing of it is written, the rest syncs on and the note here still
// opens; once a version that opens here comes, it is taken.
TEST_F(SyncEngineHeldTest, ALockedVersionUnderAnotherNotesPasswordCostsOnlyItselfUntilItOpens) {
  for (const bool editedHere : {false, true}) {
    SCOPED_TRACE(editedHere ? "edited here" : "untouched here");
    EngineAccount account(service_);
    const std::string folder = editedHere ? "edited" : "untouched";
    const auto library = [&](const char* name) {
      return std::make_unique<EngineLibrary>(service_, account.join(temp_.path() / folder / name));
    };
    auto a = library("A");
    const std::shared_ptr<LockedNoteAccess> accessA = NotePrivacy(a->store).setPassword("words");
    const Note secret = a->store.createNote("Secret\n\none\n\ntwo", at(0));
    a->engine->run(accessA, std::string("words"));
    auto b = library("B");
    b->engine->run();
    const std::shared_ptr<LockedNoteAccess> accessB = NotePrivacy(b->store).unlock("words");
    if (editedHere)
      b->store.commitText(secret.id, "Secret\n\none on B\n\ntwo",
                          b->store.note(secret.id)->revision, at(1), false);

    // Locked on A, its body sealed under a key no password of this account opens.
    accessA->lockNote(secret.id);
    const SymmetricKey& key = accessA->requireKey();
    const LockedNotePayload body = LockedNotePayload::open(*a->store.note(secret.id), key);
    const SymmetricKey other = CryptoEnvelope::create("other words", 100'000).second;
    a->exec("UPDATE note SET encryptedPayload=?, revision=revision+1 WHERE id=?",
            body.sealed(other, secret.id), secret.id);
    a->exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('note',?)", secret.id);
    a->store.createNote("Open on A\n\nbody", at(2));
    a->engine->run(accessA, std::string("words"));

    SyncRunSummary summary;
    ASSERT_NO_THROW(summary = b->engine->run(accessB, std::string("words")));
    EXPECT_EQ(b->count("SELECT COUNT(*) FROM note WHERE title='Open on A'"), 1)
        << "the rest of the library syncs on";
    EXPECT_EQ(summary.held, (std::vector<SyncHeldEntity>{
                                {SyncEntityType::note, secret.id,
                                 SyncHeldEntity::Reason::otherNotesPassword, std::nullopt}}));
    EXPECT_EQ(b->rows("SELECT entityId FROM sync_inbox"), std::vector<std::string>{secret.id});
    EXPECT_EQ(b->store.note(secret.id)->text,
              editedHere ? "Secret\n\none on B\n\ntwo" : "Secret\n\none\n\ntwo")
        << "nothing of the held version is written";
    EXPECT_NO_THROW(b->engine->run(accessB, std::string("words")));

    // Sealed again under the account's key, it opens here and is taken.
    a->exec("UPDATE note SET encryptedPayload=?, revision=revision+1 WHERE id=?",
            body.sealed(key, secret.id), secret.id);
    a->exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('note',?)", secret.id);
    a->engine->run(accessA, std::string("words"));
    summary = b->engine->run(accessB, std::string("words"));
    EXPECT_TRUE(summary.held.empty());
    EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_inbox"), 0);
    EXPECT_EQ(b->count(("SELECT isLocked FROM note WHERE id='" + secret.id + "'").c_str()), 1);
    EXPECT_NE(accessB->note(secret.id)->text.find("Secret"), std::string::npos);
  }
}

// A library with a notes password of its own keeps a lock made elsewhere waiting for the
// account's password; meanwhile the note is deleted for good and this library takes the removal
// of its picture. Once the account's password is typed, only the newest version waiting is
// taken: the older lock would bring the removed picture back, and with it the note.
TEST_F(SyncEngineHeldTest, AVersionWaitingForThePasswordIsPassedOverByANewerOne) {
  auto a = library("A");
  const std::shared_ptr<LockedNoteAccess> accessA = NotePrivacy(a->store).setPassword("a words");
  const Note note = a->store.createNote("Holiday\n\n![](shot.png)", at(0));
  AttachmentStore(a->paths, a->db).addData("\x89PNG not really", "shot.png", note.id);
  a->engine->run(accessA, std::string("a words"));

  auto b = library("B");
  const std::shared_ptr<LockedNoteAccess> accessB = NotePrivacy(b->store).setPassword("b words");
  accessB->lockNote(b->store.createNote("Secret of B\n\nbody", at(1)).id);
  b->engine->run(accessB, std::string("b words"));
  ASSERT_EQ(b->count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 1);

  // Its notes closed meanwhile: it runs without their key.
  accessA->lockNote(note.id);
  a->engine->run(accessA, std::string("a words"));
  b->engine->run();
  ASSERT_EQ(b->count("SELECT COUNT(*) FROM sync_inbox WHERE entityType='note' AND waitingForUnlock"),
            1);
  a->store.deletePermanently({note.id});
  a->engine->run(accessA, std::string("a words"));
  b->engine->run();
  ASSERT_EQ(b->count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 0);

  const SyncRunSummary summary = b->engine->run(accessB, std::string("a words"));
  EXPECT_TRUE(summary.held.empty());
  b->engine->run(accessB, std::string("a words"));
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 0);
  EXPECT_EQ(b->count(("SELECT COUNT(*) FROM sync_dirty WHERE localId='" + note.id + "'").c_str()), 0);
  a->engine->run(accessA, std::string("a words"));
  EXPECT_EQ(a->count(("SELECT COUNT(*) FROM note WHERE id='" + note.id + "'").c_str()), 0)
      << "the note deleted for good stays gone where it was deleted";
}

TEST_F(SyncEngineHeldTest, AnOlderVersionSentAsTheNewestIsRefusedAndSaidSo) {
  auto a = library("A");
  auto b = library("B");
  const Note note = a->store.createNote("Version one\n\nbody", at(0));
  a->engine->run();
  b->engine->run();
  ASSERT_EQ(texts(*b), std::vector<std::string>{"Version one\n\nbody"});
  // What the service handed out for the first version, to be replayed under the second.
  const SyncEntity first = taken(*b, note.id);
  a->store.commitText(note.id, "Version two\n\nbody", *a->store.revision(note.id), at(1), false);
  a->store.createNote("Another\n\nbody", at(2));
  a->engine->run();

  auto transport = interpose(*b);
  transport->damage = [&](SyncEntity& change) {
    if (change.mutation.entityId == note.id && change.revision > first.revision)
      change.mutation.ciphertext = first.mutation.ciphertext;
  };
  const SyncRunSummary summary = b->engine->run();

  EXPECT_EQ(summary.held,
            (std::vector<SyncHeldEntity>{{SyncEntityType::note, note.id,
                                          SyncHeldEntity::Reason::olderVersion, std::nullopt}}));
  EXPECT_EQ(texts(*b), (std::vector<std::string>{"Another\n\nbody", "Version one\n\nbody"}));
  EXPECT_EQ(b->count("SELECT serverRevision FROM sync_shadow WHERE entityId=(SELECT id FROM note "
                     "WHERE title='Version one')"),
            first.revision)
      << "the device still stands where it applied";

  transport->damage = nullptr;
  EXPECT_TRUE(b->engine->run().held.empty());
  EXPECT_EQ(texts(*b), (std::vector<std::string>{"Another\n\nbody", "Version two\n\nbody"}));
}

// A payload from before revisions were sealed names none; replayed under a newer revision over a
// version that names its revision, it is an older version all the same. Held, it opens, and is
// the device's record of its sequence: another copy of that sequence, handed out when the change
// is asked for again, does not take its place.
TEST_F(SyncEngineHeldTest, AnUnsealedPayloadReplayedOverASealedVersionIsRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> askedAgain;  // the title of the copy handed out then
  };
  const Case cases[] = {
      {"the same copy when asked again", std::nullopt},
      {"another copy of its sequence when asked again", "Another copy"},
  };
  auto a = library("A");
  const Note note = a->store.createNote("Version one\n\nbody", at(0));
  a->engine->run();
  std::vector<std::unique_ptr<EngineLibrary>> devices;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    devices.push_back(library("B" + std::to_string(i)));
    devices.back()->engine->run();
  }
  const SyncEntity first = taken(*devices.front(), note.id);
  a->store.commitText(note.id, "Version two\n\nbody", *a->store.revision(note.id), at(1), false);
  a->engine->run();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EngineLibrary& b = *devices[i];
    const std::string unsealed = unsealedCopy(b, first);
    const std::string again =
        cases[i].askedAgain ? unsealedCopy(b, first, cases[i].askedAgain) : unsealed;
    auto transport = interpose(b);
    int copies = 0;
    transport->damage = [&](SyncEntity& change) {
      if (change.mutation.entityId == note.id && change.revision > first.revision)
        change.mutation.ciphertext = copies++ == 0 ? unsealed : again;
    };
    const SyncRunSummary summary = b.engine->run();
    EXPECT_EQ(summary.held,
              (std::vector<SyncHeldEntity>{{SyncEntityType::note, note.id,
                                            SyncHeldEntity::Reason::olderVersion, "Version one"}}));
    EXPECT_EQ(texts(b), std::vector<std::string>{"Version one\n\nbody"});
    EXPECT_GE(copies, 2) << "the held change was asked for again";
    const SyncEntity kept = SyncEntity::fromWire(
        *scalar<Bytes>(b.db, "SELECT wireEntity FROM sync_inbox WHERE entityId=?", note.id));
    EXPECT_EQ(kept.mutation.ciphertext, unsealed);
  }
}

// A note and its picture that wait for each other for good: the note's version, open, lists
// the picture as the open note here has it, and the picture's, locked, waits for the note to
// be locked here. Once they waited through a run that brought nothing new, each is held and
// told once, the rest syncs on, and this computer's version of each, chosen by the person, goes
// over the one held: both computers end with the note as it is here.
TEST_F(SyncEngineHeldTest, ANoteAndItsPictureWaitingForEachOtherAreHeldUntilAVersionIsChosen) {
  Pictured shared = lockedPicture();
  auto& [a, b, accessA, accessB, note, pictureId] = shared;
  // B is handed the note's version open instead, edited, the picture's locked.
  const SymmetricKey key(SyncWire::base64URLDecode(b->spec.vaultKey));
  const std::optional<SyncNotePayload> open =
      b->db.read([&](Connection& c) { return SyncNotePayload::load(note.id, true, c); });
  ASSERT_TRUE(open);
  auto transport = interpose(*b);
  // Sealed once: every copy of the version handed out is the same.
  std::map<std::int64_t, std::string> handedOut;
  transport->damage = [&](SyncEntity& change) {
    if (change.mutation.entityId != note.id || change.mutation.tombstone) return;
    if (!handedOut.contains(change.sequence)) {
      SyncNotePayload edited = *open;
      edited.text += "\n\nseen on the way";
      const std::string sealed = SyncSealedRevision::bind(toJSON(edited).dump(),
                                                          change.mutation.parentRevision);
      handedOut[change.sequence] = SyncWire::base64URLEncode(NoteCipher::seal(
          sealed, key, SyncWire::associatedData(b->spec.accountId, SyncEntityType::note, note.id)));
    }
    change.mutation.ciphertext = handedOut[change.sequence];
  };
  a->store.createNote("Meanwhile on A\n\nbody", at(1));
  a->engine->run(accessA, std::string("words"));

  const ScopedLogCapture log;
  const SyncRunSummary first = b->engine->run(accessB, std::string("words"));
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM note WHERE title='Meanwhile on A'"), 1)
      << "the rest of the library syncs on";
  EXPECT_TRUE(first.held.empty()) << "one run alone may still be settled by the next";
  // A run that brings something new may bring what they wait for.
  a->store.createNote("Still busy on A\n\nbody", at(2));
  a->engine->run(accessA, std::string("words"));
  EXPECT_TRUE(b->engine->run(accessB, std::string("words")).held.empty());
  const SyncRunSummary quiet = b->engine->run(accessB, std::string("words"));
  const SyncRunSummary again = b->engine->run(accessB, std::string("words"));
  using R = SyncHeldEntity::Reason;
  const std::vector<SyncHeldEntity> both = {
      {SyncEntityType::note, note.id, R::waitsForAnother, std::nullopt},
      {SyncEntityType::attachment, pictureId, R::waitsForAnother, std::nullopt}};
  for (const SyncRunSummary& run : {quiet, again}) {
    std::vector<SyncHeldEntity> held = run.held;
    std::sort(held.begin(), held.end(), [](const auto& x, const auto& y) {
      return x.entityType < y.entityType;
    });
    EXPECT_EQ(held, both);
  }
  EXPECT_EQ(log.count(LogLevel::notice, "is held: it waits for another item"), 2U)
      << "told once, not at every run";

  // "Send This Computer's Version", of the note and then of its picture; the service's answer
  // to it is the held version again.
  transport->damageAnswers = true;
  EXPECT_TRUE(b->engine->sendLocalOver(SyncEntityType::note, note.id));
  const SyncRunSummary sentNote = b->engine->run(accessB, std::string("words"));
  EXPECT_EQ(sentNote.sentOver,
            (std::vector<SyncHeldEntity>{
                {SyncEntityType::note, note.id, R::waitsForAnother, std::nullopt}}));
  transport->damage = nullptr;
  if (b->count("SELECT COUNT(*) FROM sync_inbox") > 0) {
    EXPECT_TRUE(b->engine->sendLocalOver(SyncEntityType::attachment, pictureId));
    b->engine->run(accessB, std::string("words"));
  }
  a->engine->run(accessA, std::string("words"));
  b->engine->run(accessB, std::string("words"));
  for (EngineLibrary* side : {a.get(), b.get()}) {
    EXPECT_EQ(side->count("SELECT COUNT(*) FROM sync_inbox"), 0);
    EXPECT_EQ(side->count("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(side->rows(("SELECT text, isLocked FROM note WHERE id='" + note.id + "'").c_str()),
              std::vector<std::string>{"Holiday\n\n![](shot.png)|0"});
    EXPECT_EQ(side->count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 1);
  }
}

// A picture pulled while the version of its note that it goes with is still on the computer
// that made both (as when that one went offline between the two): however often this computer
// pulls everything, the picture waits without being held or offering a way out, for that
// computer's next push settles it; once it sends, both land.
TEST_F(SyncEngineHeldTest, APictureWhoseNoteAnotherComputerHasNotSentWaitsUntilItComes) {
  Pictured shared = picturedNote();
  auto& [a, b, accessA, accessB, holiday, pictureId] = shared;

  const struct {
    const char* name;
    bool newNote;  // else the picture of the note both have, locked there
  } cases[] = {{"a new note's picture", true}, {"a locked note's picture", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Note note = holiday;
    if (c.newNote) {
      note = a->store.createNote("Trip\n\n![](view.png)", at(1));
      AttachmentStore(a->paths, a->db).addData("\x89PNG not really", "view.png", note.id);
    } else {
      accessA->lockNote(note.id);
    }
    // The picture leaves A; the note's version stays there, unsent, while A is away (the
    // picture prepared first marks its note changed again).
    SyncAttachmentPreparer(a->db, a->paths, a->spec.accountId,
                           SymmetricKey(SyncWire::base64URLDecode(a->spec.vaultKey)))
        .prepareAll(10);
    a->exec("DELETE FROM sync_dirty WHERE entityType='note' AND localId=?", note.id);
    a->engine->run(accessA, std::string("words"));
    ASSERT_EQ(a->count("SELECT COUNT(*) FROM sync_outbox"), 0);

    const ScopedLogCapture log;
    for (int run = 0; run < 4; ++run) {
      const SyncRunSummary summary = b->engine->run(accessB, std::string("words"));
      EXPECT_EQ(summary.held, std::vector<SyncHeldEntity>{}) << "run " << run;
      EXPECT_EQ(summary.pendingDownloads, 1) << "run " << run;
    }
    EXPECT_EQ(b->rows("SELECT entityType FROM sync_inbox"), std::vector<std::string>{"attachment"});
    EXPECT_EQ(log.count(LogLevel::notice, "is held"), 0U);
    EXPECT_EQ(log.count(LogLevel::notice, "another computer has still to send"), 1U)
        << "told once, not at every run";

    // A is back and sends the note.
    a->exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('note',?)", note.id);
    a->engine->run(accessA, std::string("words"));
    const SyncRunSummary landed = b->engine->run(accessB, std::string("words"));
    EXPECT_TRUE(landed.held.empty());
    EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_inbox"), 0);
    const std::string where = "WHERE noteId='" + note.id + "' AND deletedAt IS NULL";
    EXPECT_EQ(b->count(("SELECT COUNT(*) FROM attachment " + where).c_str()), 1);
    EXPECT_EQ(b->count(("SELECT isLocked FROM note WHERE id='" + note.id + "'").c_str()),
              c.newNote ? 0 : 1);
    EXPECT_EQ(accessB->note(note.id)->text, accessA->note(note.id)->text);
  }
}

// A picture whose note's pulled version this computer can never take (it does not open, every
// copy of it) waits for good: once a run brought nothing new, it is held beside its note.
TEST_F(SyncEngineHeldTest, APictureWhoseNotesVersionCannotBeTakenHereIsHeld) {
  Pictured shared = lockedPicture();
  auto& [a, b, accessA, accessB, note, pictureId] = shared;
  auto transport = interpose(*b);
  transport->damage = [&](SyncEntity& change) {
    if (change.mutation.entityId == note.id && change.mutation.ciphertext)
      change.mutation.ciphertext = flippedCiphertext(*change.mutation.ciphertext);
  };
  b->engine->run(accessB, std::string("words"));
  b->engine->run(accessB, std::string("words"));
  std::vector<SyncHeldEntity> held = b->engine->run(accessB, std::string("words")).held;
  std::sort(held.begin(), held.end(),
            [](const auto& x, const auto& y) { return x.entityType < y.entityType; });
  using R = SyncHeldEntity::Reason;
  ASSERT_EQ(held.size(), 2U);
  EXPECT_EQ(held[0].entityId, note.id);
  EXPECT_EQ(held[0].reason, R::unreadable);
  EXPECT_EQ(held[1], (SyncHeldEntity{SyncEntityType::attachment, pictureId, R::waitsForAnother,
                                     std::nullopt}));
}

// A note whose picture this computer took and then let go with its row and file, locked since
// on the other computer, which sends the lock without a new version of that picture (as a note
// sealed in a trash sends only the pictures changed there): no computer sends the picture
// again. Once a run brought nothing new the note's version is held with that cause, told once,
// and setting it aside settles it, this computer keeping what it has.
TEST_F(SyncEngineHeldTest, ANoteNeedingAPictureThisComputerLetGoIsHeldWithThatCause) {
  Pictured shared = picturedNote();
  auto& [a, b, accessA, accessB, note, pictureId] = shared;
  b->exec("DELETE FROM attachment WHERE id=?", pictureId);
  b->exec("DELETE FROM sync_dirty");
  std::filesystem::remove_all(b->paths.attachmentsURL() / note.id);
  accessA->lockNote(note.id);
  a->exec("DELETE FROM sync_dirty WHERE entityType='attachment'");
  a->engine->run(accessA, std::string("words"));
  ASSERT_EQ(a->count("SELECT COUNT(*) FROM sync_outbox"), 0);

  const ScopedLogCapture log;
  std::vector<SyncHeldEntity> held;
  for (int run = 0; run < 4; ++run) held = b->engine->run(accessB, std::string("words")).held;
  EXPECT_EQ(held, (std::vector<SyncHeldEntity>{{SyncEntityType::note, note.id,
                                                SyncHeldEntity::Reason::waitsForPictureGone,
                                                std::nullopt}}));
  EXPECT_EQ(
      log.count(LogLevel::notice, "is held: it needs a picture this computer took and let go"), 1U)
      << "told once, not at every run";
  EXPECT_EQ(log.count(LogLevel::notice, "another computer has still to send"), 0U);

  b->engine->setAsideHeld(SyncEntityType::note, note.id);
  const SyncRunSummary settled = b->engine->run(accessB, std::string("words"));
  EXPECT_TRUE(settled.held.empty());
  EXPECT_EQ(settled.pendingDownloads, 0);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_inbox"), 0);
  EXPECT_EQ(b->store.note(note.id)->text, note.text);
}

// A service may drop what a device acknowledged: by then every change of the page must be kept
// in the inbox, or a crash right after the acknowledgement loses it for good.
TEST_F(SyncEngineHeldTest, APageIsStoredBeforeItIsAcknowledged) {
  auto a = library("A");
  for (int i = 0; i < 3; ++i) a->store.createNote("Note " + std::to_string(i) + "\n\nbody", at(i));
  a->engine->run();

  auto b = library("B");
  auto transport = interpose(*b);
  int acknowledged = 0;
  transport->atAck = [&](std::int64_t cursor, const SyncPullResult& page) {
    ++acknowledged;
    EXPECT_EQ(SyncInbox(b->db).cursor(), cursor) << "the cursor is stored first";
    for (const SyncEntity& change : page.changes) {
      const std::string kept =
          "SELECT COUNT(*) FROM sync_inbox WHERE sequence=" + std::to_string(change.sequence);
      EXPECT_EQ(b->count(kept.c_str()), 1) << "change " << change.sequence << " is not kept";
    }
  };
  b->engine->run();
  EXPECT_GE(acknowledged, 1);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM note"), 3);
}

}  // namespace
}  // namespace kivo::test
