#include "syncapply/sync_note_merge.h"

#include <gtest/gtest.h>

#include "crypto/note_cipher.h"
#include "crypto/note_privacy_error.h"
#include "sync/sync_queue_error.h"
#include "syncapply/note_fixture.h"
#include "syncapply/sync_locked_note_merge.h"
#include "syncwire/sync_protocol.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using Kind = SyncNoteMergeResult::Kind;
using test::lockedPayload;
using test::notePayload;

const char* const kComposed = "caf\xC3\xA9";     // é as U+00E9
const char* const kDecomposed = "cafe\xCC\x81";  // e + U+0301

SyncNoteMergeResult merge(const std::optional<SyncNotePayload>& base,
                          const std::optional<SyncNotePayload>& local,
                          const std::optional<SyncNotePayload>& remote, std::int64_t revision = 2) {
  return SyncNoteMerge::merge(base, local, remote, "n-1", "m-1", revision);
}

TEST(SyncNoteMergeTest, ConflictIdentifiersAreNameBasedAndTheSameForTheSameConflict) {
  const std::string id = SyncNoteMerge::conflictID("n-1", "m-1", 7);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');
  EXPECT_EQ(id, SyncNoteMerge::conflictID("n-1", "m-1", 7));
  EXPECT_NE(id, SyncNoteMerge::conflictID("n-1", "m-1", 8));
  EXPECT_NE(id, SyncNoteMerge::conflictID("n-1", "m-2", 7));
  EXPECT_NE(id, SyncNoteMerge::conflictID("n-2", "m-1", 7));
}

TEST(SyncNoteMergeTest, PinnedTagsMergeAsSetsOfAdditionsAndRemovals) {
  SyncNotePayload base = notePayload("n-1", "# Plan\none\nmid\ntwo\n");
  base.pinnedTags = {"a"};
  SyncNotePayload local = base;
  local.pinnedTags = {"a", "b"};
  local.text = "# Plan\none local\nmid\ntwo\n";
  SyncNotePayload remote = base;
  remote.pinnedTags = {};
  remote.text = "# Plan\none\nmid\ntwo remote\n";
  const SyncNoteMergeResult result = merge(base, local, remote);
  ASSERT_EQ(result.kind, Kind::merged);
  EXPECT_EQ(result.merged->pinnedTags, std::vector<std::string>{"b"});
  EXPECT_EQ(result.merged->text, "# Plan\none local\nmid\ntwo remote\n");
}

// A tag renamed on one device while deleted on the other changes one line two ways: the version
// that carries the merged tags is kept, with no copy, where the texts differ in their tags alone.
TEST(SyncNoteMergeTest, VersionsApartOnlyInTheirTagsMergeToTheOneCarryingTheMergedTags) {
  struct Case {
    const char* name;
    const char* base;
    const char* local;
    const char* remote;
    const char* merged;  // nullptr: a conflict
  };
  const char* line = "# Plan\nline 3 #old\nend\n";
  const Case cases[] = {
      {"renamed here, deleted there", line, "# Plan\nline 3 #ideas\nend\n",
       "# Plan\nline 3\nend\n", "# Plan\nline 3 #ideas\nend\n"},
      {"deleted here, renamed there", line, "# Plan\nline 3\nend\n",
       "# Plan\nline 3 #ideas\nend\n", "# Plan\nline 3 #ideas\nend\n"},
      {"a line of the tag alone deleted", "# Plan\n#old\nend\n", "# Plan\nend\n",
       "# Plan\n#ideas\nend\n", "# Plan\n#ideas\nend\n"},
      {"renamed two ways", line, "# Plan\nline 3 #ideas\nend\n", "# Plan\nline 3 #plans\nend\n",
       nullptr},
      {"the words changed too", line, "# Plan\nline 3 words #ideas\nend\n",
       "# Plan\nline 3\nend\n", nullptr},
  };
  for (const Case& c : cases) {
    const SyncNoteMergeResult result = merge(notePayload("n-1", c.base),
                                             notePayload("n-1", c.local),
                                             notePayload("n-1", c.remote));
    if (!c.merged) {
      EXPECT_EQ(result.kind, Kind::conflict) << c.name;
      continue;
    }
    ASSERT_EQ(result.kind, Kind::merged) << c.name;
    EXPECT_EQ(result.merged->text, c.merged) << c.name;
    EXPECT_EQ(result.merged->directTags, std::vector<std::string>{"ideas"}) << c.name;
  }
}

TEST(SyncNoteMergeTest, LineEditsMergeAndTheTitleAndTagsFollowTheMergedText) {
  const SyncNotePayload base = notePayload("n-1", "# Plan\none\ntwo\n");
  SyncNotePayload local = notePayload("n-1", "# Plan changed\none\ntwo\n");
  SyncNotePayload remote = notePayload("n-1", "# Plan\none\ntwo #work\n");
  SyncNoteMergeResult result = merge(base, local, remote);
  ASSERT_EQ(result.kind, Kind::merged);
  EXPECT_EQ(result.merged->title, "Plan changed");
  EXPECT_EQ(result.merged->directTags, std::vector<std::string>{"work"});

  // The same line changed apart: the local note stays and the remote one becomes the copy.
  remote = notePayload("n-1", "# Plan remote\none\ntwo\n");
  result = merge(base, local, remote);
  ASSERT_EQ(result.kind, Kind::conflict);
  EXPECT_EQ(result.local->text, local.text);
  const SyncConflictInfo record{"n-1", "m-1", 2};
  EXPECT_EQ(result.local->conflict, record);
  EXPECT_EQ(result.remoteCopy->id, SyncNoteMerge::conflictID("n-1", "m-1", 2));
  EXPECT_EQ(result.remoteCopy->text, remote.text);
  EXPECT_EQ(result.remoteCopy->conflict, record);
}

TEST(SyncNoteMergeTest, PresenceAndLocationCases) {
  const SyncNotePayload base = notePayload("n-1", "# Plan\n");
  const SyncNotePayload changed = notePayload("n-1", "# Plan\nmore\n");
  SyncNotePayload trashed = base;
  trashed.location = "trash";
  trashed.trashedAt = 1'700'000'000'500;
  SyncNotePayload archived = base;
  archived.location = "archive";
  archived.archivedAt = 1'700'000'000'600;
  const SyncNotePayload sealed = lockedPayload("n-1", "hidden", SymmetricKey::random());

  struct Case {
    const char* name;
    std::optional<SyncNotePayload> base, local, remote;
    Kind kind;
    bool hasLocal = false, hasCopy = false;
  };
  const Case cases[] = {
      {"remote deletion of an unchanged note", base, base, std::nullopt, Kind::merged},
      {"remote deletion of a changed note", base, changed, std::nullopt, Kind::conflict, true,
       false},
      {"local deletion and a remote edit", base, std::nullopt, changed, Kind::conflict, false,
       true},
      {"no base, both present", std::nullopt, base, changed, Kind::conflict, true, true},
      {"no base, a sealed remote", std::nullopt, base, sealed, Kind::needsUnlock},
      {"trash here, archive there", base, trashed, archived, Kind::conflict, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncNoteMergeResult result = merge(c.base, c.local, c.remote);
    EXPECT_EQ(result.kind, c.kind);
    if (c.kind == Kind::conflict) {
      EXPECT_EQ(result.local.has_value(), c.hasLocal);
      EXPECT_EQ(result.remoteCopy.has_value(), c.hasCopy);
    }
  }
  EXPECT_FALSE(merge(base, base, std::nullopt).merged.has_value());
  const SyncNoteMergeResult moved = merge(base, changed, trashed);
  ASSERT_EQ(moved.kind, Kind::merged);
  EXPECT_EQ(moved.merged->location, "trash");
  EXPECT_EQ(moved.merged->trashedAt, trashed.trashedAt);
  EXPECT_EQ(moved.merged->text, changed.text);
}

TEST(SyncNoteMergeTest, InputsAreCheckedBeforeAnyMerge) {
  const SyncNotePayload p = notePayload("n-1", "x");
  EXPECT_EQ(test::errorOf<SyncProtocolError>([&] {
              SyncNoteMerge::merge(p, p, p, "n 1", "m-1", 1);
            })->kind(),
            SyncProtocolError::Kind::invalidIdentifier);
  EXPECT_EQ(test::errorOf<SyncProtocolError>([&] {
              SyncNoteMerge::merge(notePayload("n-2", "x"), p, p, "n-1", "m-1", 1);
            })->kind(),
            SyncProtocolError::Kind::invalidPayload);
  for (const std::int64_t revision : {std::int64_t{0}, SyncWire::maxSafeInteger + 1})
    EXPECT_EQ(test::errorOf<SyncProtocolError>([&] { merge(p, p, p, revision); })->kind(),
              SyncProtocolError::Kind::invalidRevision);
  EXPECT_EQ(merge(p, p, p, SyncWire::maxSafeInteger).kind, Kind::merged);
}

TEST(SyncNoteMergeTest, SameContentComparesTextsCanonicallyButTheNoteTextByteForByte) {
  SyncNotePayload a = notePayload("n-1", "# Menu\n");
  SyncNotePayload b = a;
  a.pinnedTags = {kComposed};
  b.pinnedTags = {kDecomposed};
  EXPECT_TRUE(SyncNoteMerge::sameContent(a, b));
  // Names on one side only, and snapshots, do not count.
  b.attachmentNames = std::map<std::string, std::string>{};
  b.attachmentSnapshots = std::map<std::string, SyncAttachmentPayload>{};
  EXPECT_TRUE(SyncNoteMerge::sameContent(a, b));
  SyncNotePayload c = a;
  c.text = std::string("# ") + kDecomposed + "\n";
  a.text = std::string("# ") + kComposed + "\n";
  EXPECT_FALSE(SyncNoteMerge::sameContent(a, c));
  EXPECT_TRUE(SyncNoteMerge::sameContent(std::nullopt, std::nullopt));
  EXPECT_FALSE(SyncNoteMerge::sameContent(a, std::nullopt));
}

TEST(SyncNoteMergeTest, SealedContentChangedOnBothSidesNeedsTheKey) {
  const SymmetricKey key = SymmetricKey::random();
  const SyncNotePayload base = lockedPayload("n-1", "one\nmid\ntwo\n", key);
  const SyncNotePayload local = lockedPayload("n-1", "one here\nmid\ntwo\n", key);
  const SyncNotePayload remote = lockedPayload("n-1", "one\nmid\ntwo there\n", key);
  EXPECT_EQ(merge(base, local, remote).kind, Kind::needsUnlock);
  // Only one side sealed anew while the other renamed: merged without the key.
  SyncNotePayload renamed = base;
  renamed.title = "Renamed";
  const SyncNoteMergeResult result = merge(base, local, renamed);
  ASSERT_EQ(result.kind, Kind::merged);
  EXPECT_EQ(result.merged->title, "Renamed");
  EXPECT_EQ(result.merged->encryptedPayload, local.encryptedPayload);

  // With the key the bodies merge line by line and are sealed again under the note's id.
  const SyncNoteMergeResult opened =
      SyncLockedNoteMerge::merge(base, local, remote, "n-1", "m-1", 2, key);
  ASSERT_EQ(opened.kind, Kind::merged);
  ASSERT_TRUE(opened.merged->isLocked);
  EXPECT_EQ(opened.merged->text, "");
  EXPECT_EQ(
      LockedNotePayload::decode(NoteCipher::open(*opened.merged->encryptedPayload, key, "n-1"))
          .text,
      "one here\nmid\ntwo there\n");
}

// A locked note's rows may list an attachment its sealed body does not name: its entity was
// applied ahead of the version that names it. Such a version, this device's or another's, still
// opens and merges, and the attachment is no part of it.
TEST(SyncNoteMergeTest, ALockedVersionListingAnAttachmentItsBodyDoesNotNameStillMerges) {
  const SymmetricKey key = SymmetricKey::random();
  const std::string stray = "01a2d8fa-dbdc-7db7-b6a3-bdf11e7f7ecc";
  const SyncNotePayload base = lockedPayload("n-1", "one\nmid\ntwo\n", key);
  SyncNotePayload local = lockedPayload("n-1", "one here\nmid\ntwo\n", key);
  SyncNotePayload remote = lockedPayload("n-1", "one\nmid\ntwo there\n", key);
  for (SyncNotePayload* listing : {&local, &remote}) {
    SCOPED_TRACE(listing == &local ? "this device's version" : "the service's version");
    SyncNotePayload withStray = *listing;
    withStray.attachmentIds = {stray};
    withStray.attachmentNames = std::map<std::string, std::string>{{stray, stray + ".mch"}};
    const SyncNoteMergeResult merged =
        listing == &local ? SyncLockedNoteMerge::merge(base, withStray, remote, "n-1", "m-1", 2, key)
                          : SyncLockedNoteMerge::merge(base, local, withStray, "n-1", "m-1", 2, key);
    ASSERT_EQ(merged.kind, Kind::merged);
    EXPECT_TRUE(merged.merged->attachmentIds.empty());
    EXPECT_EQ(
        LockedNotePayload::decode(NoteCipher::open(*merged.merged->encryptedPayload, key, "n-1"))
            .text,
        "one here\nmid\ntwo there\n");
  }
}

// A picture added and removed on a device that had the note open, while another locked it: the
// open side lists the picture under its open name with its text as before, which a locked note
// cannot carry. The merge stays locked without it, whichever side locked; a file the locked side
// lists too is kept under its stored name, also where the common version did not list it (its
// row came to both sides apart from that version): its open name there is no rival to it.
TEST(SyncNoteMergeTest, ALockedMergeTakesNoFileThatOnlyAnOpenSideListsByItsOpenName) {
  const SymmetricKey key = SymmetricKey::random();
  const std::string removed = "01a2d93d-7b89-70c1-aac3-a632c4a43c5d";
  const std::string kept = "01a2d93d-7b89-70c1-aac3-a632c4a43c5e";
  SyncNotePayload listing = notePayload("n-1", "# Secret\n");
  listing.attachmentIds = {kept};
  listing.attachmentNames = std::map<std::string, std::string>{{kept, "kept.png"}};
  SyncNotePayload locked = lockedPayload("n-1", "# Secret\n", key);
  locked.attachmentIds = {kept};
  locked.attachmentNames = std::map<std::string, std::string>{{kept, kept + ".mch"}};
  SyncNotePayload open = listing;
  open.isPinnedGlobal = true;
  open.attachmentIds = {removed, kept};
  open.attachmentNames =
      std::map<std::string, std::string>{{removed, "pic3.png"}, {kept, "kept.png"}};
  for (const bool baseLists : {true, false}) {
    for (const bool lockedHere : {true, false}) {
      SCOPED_TRACE(std::string(lockedHere ? "locked on this device" : "locked on the other") +
                   (baseLists ? "" : ", the common version without the file"));
      const SyncNotePayload base = baseLists ? listing : notePayload("n-1", "# Secret\n");
      const SyncNoteMergeResult result =
          lockedHere ? merge(base, locked, open) : merge(base, open, locked);
      ASSERT_EQ(result.kind, Kind::merged);
      ASSERT_TRUE(result.merged);
      EXPECT_TRUE(result.merged->isLocked);
      EXPECT_TRUE(result.merged->isPinnedGlobal);
      EXPECT_EQ(result.merged->attachmentIds, std::vector<std::string>{kept});
      ASSERT_TRUE(result.merged->attachmentNames);
      EXPECT_EQ(*result.merged->attachmentNames,
                (std::map<std::string, std::string>{{kept, kept + ".mch"}}));
      EXPECT_NO_THROW(SyncNotePayload::validate(*result.merged));
    }
  }
}

// The same with the key, the open side's text edited too: a picture its text no longer links
// (its row kept deleted there) is no part of the locked merge, whichever side locked, while one
// the open edit here links is sealed into it. One the other side's lock sealed unlinked (its file
// kept, its row let go there) stays sealed in the merge but unlisted, as that side lists it: its
// locked version comes after the note, which waiting for it would hold up for good.
TEST(SyncNoteMergeTest, ALockMeetingAnOpenEditTakesNoFileTheMergedTextDoesNotLink) {
  const SymmetricKey key = SymmetricKey::random();
  const std::string picture = "01a2d93d-7b89-70c1-aac3-a632c4a43c5d";
  const std::string stored = picture + std::string(LockedNotePayload::storedNameSuffix);
  const SyncNotePayload base = notePayload("n-1", "# Secret\none\nmid\ntwo\n");
  // The version locked there, its picture added before the lock.
  SyncNotePayload withPicture = base;
  withPicture.attachmentIds = {picture};
  withPicture.attachmentNames = std::map<std::string, std::string>{{picture, "pic3.png"}};
  const SyncNotePayload locked = lockedPayload("n-1", "# Secret\none\nmid\ntwo\n", key);
  SyncNotePayload sealedUnlinked = locked;
  const Bytes box = LockedNotePayload{1, "# Secret\none\nmid\ntwo\n", {{"pic3.png", stored}},
                                      LockedNotePayload::NameMap{{"pic3.png", picture}}}
                        .sealed(key, "n-1");
  sealedUnlinked.encryptedPayload = std::string(box.begin(), box.end());
  SyncNotePayload sealedListed = sealedUnlinked;
  sealedListed.attachmentIds = {picture};
  sealedListed.attachmentNames = std::map<std::string, std::string>{{picture, stored}};
  struct Case {
    const char* name;
    const char* openText;
    bool lockedHere;
    const SyncNotePayload* locked;
    std::vector<std::string> listed;  // by the locked merge
    bool sealed;                      // the picture in its body
  };
  const std::vector<Case> cases = {
      {"unlinked, locked here", "# Secret\none\nmid\ntwo there\n", true, &locked, {}, false},
      {"unlinked, locked on the other", "# Secret\none\nmid\ntwo there\n", false, &locked, {},
       false},
      {"linked by the edit here", "# Secret\none\nmid\ntwo there\n![](pic3.png)\n", false,
       &locked, {picture}, true},
      {"sealed unlinked by the other's lock", "# Secret\none\nmid\ntwo there\n", false,
       &sealedUnlinked, {}, true},
      {"sealed and listed by the other's lock", "# Secret\none\nmid\ntwo there\n", false,
       &sealedListed, {picture}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncNotePayload open = notePayload("n-1", c.openText);
    open.attachmentIds = {picture};
    open.attachmentNames = std::map<std::string, std::string>{{picture, "pic3.png"}};
    const SyncNotePayload& from = c.locked == &locked ? base : withPicture;
    const SyncNoteMergeResult result =
        c.lockedHere ? SyncLockedNoteMerge::merge(from, *c.locked, open, "n-1", "m-1", 2, key)
                     : SyncLockedNoteMerge::merge(from, open, *c.locked, "n-1", "m-1", 2, key);
    ASSERT_EQ(result.kind, Kind::merged);
    ASSERT_TRUE(result.merged->isLocked);
    EXPECT_EQ(result.merged->attachmentIds, c.listed);
    EXPECT_NO_THROW(SyncNotePayload::validate(*result.merged));
    const LockedNotePayload body =
        LockedNotePayload::decode(NoteCipher::open(*result.merged->encryptedPayload, key, "n-1"));
    EXPECT_EQ(body.text, c.openText);
    EXPECT_EQ(body.attachments.contains("pic3.png"), c.sealed);
  }
}

// An unlock against an edit inside the lock that gave the note a picture and unlinked it again:
// the texts are one, so the unlock holds with no copy, whichever side unlocked, and the open note
// lets the picture go as its text does. One the locked edit still links has no open file, and
// that edit is kept as a copy.
TEST(SyncNoteMergeTest, AnUnlockMeetingALockedEditKeepsNoPictureTheMergedTextDoesNotLink) {
  const SymmetricKey key = SymmetricKey::random();
  const std::string picture = "01a2d93d-7b89-70c1-aac3-a632c4a43c5d";
  const std::string stored = picture + std::string(LockedNotePayload::storedNameSuffix);
  const std::string text = "# Secret\none\n";
  const auto lockedEdit = [&](const std::string& sealedText) {
    SyncNotePayload p = lockedPayload("n-1", sealedText, key);
    const Bytes box = LockedNotePayload{1, sealedText, {{"pic3.png", stored}},
                                        LockedNotePayload::NameMap{{"pic3.png", picture}}}
                          .sealed(key, "n-1");
    p.encryptedPayload = std::string(box.begin(), box.end());
    p.attachmentIds = {picture};
    p.attachmentNames = std::map<std::string, std::string>{{picture, stored}};
    return p;
  };
  const SyncNotePayload base = lockedPayload("n-1", text, key);
  const SyncNotePayload unlocked = notePayload("n-1", text);
  struct Case {
    const char* name;
    std::string lockedText;
    bool unlockedHere;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"unlinked, unlocked here", text, true, Kind::merged},
      {"unlinked, unlocked on the other", text, false, Kind::merged},
      {"still linked, unlocked here", text + "![](pic3.png)\n", true, Kind::conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncNotePayload locked = lockedEdit(c.lockedText);
    const SyncNoteMergeResult result =
        c.unlockedHere ? SyncLockedNoteMerge::merge(base, unlocked, locked, "n-1", "m-1", 2, key)
                       : SyncLockedNoteMerge::merge(base, locked, unlocked, "n-1", "m-1", 2, key);
    ASSERT_EQ(result.kind, c.kind);
    if (c.kind == Kind::conflict) {
      ASSERT_TRUE(result.remoteCopy);
      EXPECT_TRUE(result.remoteCopy->isLocked);
      continue;
    }
    ASSERT_TRUE(result.merged);
    EXPECT_FALSE(result.merged->isLocked);
    EXPECT_EQ(result.merged->text, text);
    EXPECT_TRUE(result.merged->attachmentIds.empty());
    EXPECT_TRUE(!result.merged->attachmentNames || result.merged->attachmentNames->empty());
    EXPECT_NO_THROW(SyncNotePayload::validate(*result.merged));
  }
}

// A note locked on a device that had its picture's row but not yet its file: the lock names the
// picture with no sealed file, as it names one still to come. An open edit made elsewhere, its
// text linking that picture as before, merges into the locked note, which names the picture as
// the lock did and seals no file it does not have, instead of a copy of the open edit that holds
// the same text or the same edit of one line.
TEST(SyncNoteMergeTest, ALockWithoutAPicturesFileYetMergesTheOpenEditThatLinksIt) {
  const SymmetricKey key = SymmetricKey::random();
  const std::string picture = "01a2d93d-7b89-70c1-aac3-a632c4a43c5d";
  const std::string text = "# Secret\none\nmid\n![](pic3.png)\n";
  SyncNotePayload base = notePayload("n-1", text);
  base.attachmentIds = {picture};
  base.attachmentNames = std::map<std::string, std::string>{{picture, "pic3.png"}};
  SyncNotePayload locked = lockedPayload("n-1", text, key);
  const Bytes box =
      LockedNotePayload{1, text, {}, LockedNotePayload::NameMap{{"pic3.png", picture}}}.sealed(
          key, "n-1");
  locked.encryptedPayload = std::string(box.begin(), box.end());
  locked.attachmentIds = {picture};
  locked.attachmentNames = std::map<std::string, std::string>{
      {picture, picture + std::string(LockedNotePayload::storedNameSuffix)}};
  struct Case {
    const char* name;
    const char* openText;
    bool pinned;
  };
  const Case cases[] = {
      {"the same text, pinned", text.c_str(), true},
      {"another line edited", "# Secret\none there\nmid\n![](pic3.png)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncNotePayload open = base;
    open.text = c.openText;
    open.isPinnedGlobal = c.pinned;
    const SyncNoteMergeResult result =
        SyncLockedNoteMerge::merge(base, locked, open, "n-1", "m-1", 2, key);
    ASSERT_EQ(result.kind, Kind::merged);
    ASSERT_TRUE(result.merged && result.merged->isLocked);
    EXPECT_EQ(result.merged->isPinnedGlobal, c.pinned);
    EXPECT_EQ(result.merged->attachmentIds, std::vector<std::string>{picture});
    EXPECT_NO_THROW(SyncNotePayload::validate(*result.merged));
    const LockedNotePayload body =
        LockedNotePayload::decode(NoteCipher::open(*result.merged->encryptedPayload, key, "n-1"));
    EXPECT_EQ(body.text, c.openText);
    EXPECT_FALSE(body.attachments.contains("pic3.png"));
    EXPECT_EQ(body.attachmentIDs, (LockedNotePayload::NameMap{{"pic3.png", picture}}));
  }
}

// A note locked here meets an open edit made elsewhere that gave it a picture this device never
// had: the picture comes open with that edit and the write here seals it, so the note stays one,
// locked, linking the picture with its sealed file named, instead of a locked copy beside it.
TEST(SyncNoteMergeTest, ALockHereTakesAPictureTheOpenEditThereAdded) {
  const SymmetricKey key = SymmetricKey::random();
  const std::string picture = "01a2d93d-7b89-70c1-aac3-a632c4a43c5e";
  const std::string text = "# Secret\none\n";
  const std::string edited = "# Secret\none\n![](pic4.png)\n";
  const SyncNotePayload base = notePayload("n-1", text);
  const SyncNotePayload locked = lockedPayload("n-1", text, key);
  SyncNotePayload open = notePayload("n-1", edited);
  open.attachmentIds = {picture};
  open.attachmentNames = std::map<std::string, std::string>{{picture, "pic4.png"}};
  const SyncNoteMergeResult result =
      SyncLockedNoteMerge::merge(base, locked, open, "n-1", "m-1", 2, key);
  ASSERT_EQ(result.kind, Kind::merged);
  ASSERT_TRUE(result.merged && result.merged->isLocked);
  EXPECT_FALSE(result.remoteCopy);
  EXPECT_EQ(result.merged->attachmentIds, std::vector<std::string>{picture});
  EXPECT_NO_THROW(SyncNotePayload::validate(*result.merged));
  const LockedNotePayload body =
      LockedNotePayload::decode(NoteCipher::open(*result.merged->encryptedPayload, key, "n-1"));
  EXPECT_EQ(body.text, edited);
  EXPECT_EQ(body.attachments.at("pic4.png"),
            picture + std::string(LockedNotePayload::storedNameSuffix));
}

// Two versions with no common ancestor (the note deleted for good between them), one locked and
// one open: the note stays locked whichever side locked. Where the texts are one, the open side's
// place and pin merge into it with no copy; where they differ, the locked version is the note and
// the open one its copy (sealed by the write where it is this device's own, or the other's).
TEST(SyncNoteMergeTest, ALockMeetingAnOpenVersionWithNoCommonAncestorKeepsTheNoteLocked) {
  const SymmetricKey key = SymmetricKey::random();
  const char* const text = "# Secret\none\n";
  const SyncNotePayload locked = lockedPayload("n-1", text, key);
  struct Case {
    const char* name;
    const char* openText;
    bool lockedHere;
  };
  const Case cases[] = {
      {"one text, locked here", text, true},
      {"one text, locked on the other", text, false},
      {"texts apart, locked here", "# Secret\none open\n", true},
      {"texts apart, locked on the other", "# Secret\none open\n", false},
  };
  const auto opened = [&](const SyncNotePayload& p) {
    EXPECT_TRUE(p.isLocked);
    return LockedNotePayload::decode(NoteCipher::open(*p.encryptedPayload, key, p.id)).text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncNotePayload open = notePayload("n-1", c.openText);
    open.location = "trash";
    open.trashedAt = 1'700'000'000'500;
    open.isPinnedGlobal = true;
    const SyncNotePayload& local = c.lockedHere ? locked : open;
    const SyncNotePayload& remote = c.lockedHere ? open : locked;
    EXPECT_EQ(merge(std::nullopt, local, remote).kind, Kind::needsUnlock);
    const SyncNoteMergeResult result =
        SyncLockedNoteMerge::merge(std::nullopt, local, remote, "n-1", "m-1", 2, key);
    if (std::string(c.openText) == text) {
      ASSERT_EQ(result.kind, Kind::merged);
      EXPECT_EQ(opened(*result.merged), text);
      EXPECT_EQ(result.merged->location, "trash");
      EXPECT_TRUE(result.merged->isPinnedGlobal);
      continue;
    }
    ASSERT_EQ(result.kind, Kind::conflict);
    EXPECT_EQ(opened(*result.local), text);
    ASSERT_TRUE(result.remoteCopy);
    if (c.lockedHere)
      EXPECT_EQ(result.remoteCopy->text, c.openText);
    else
      EXPECT_EQ(opened(*result.remoteCopy), c.openText);
  }
}

// Two versions with no common ancestor (a note restored on one device while deleted for good on
// the other, then written on both): one text makes one note, its other fields merged, the pins
// within tags and pictures either lists joined, the later change time kept; a copy holds the
// other version only where the texts differ or two pictures share a name; and where one side or
// both locked the note, it stays locked.
TEST(SyncNoteMergeTest, VersionsWithNoCommonAncestorMakeACopyOnlyWhereTheirTextsDiffer) {
  const SymmetricKey key = SymmetricKey::random();
  const char* const text = "# Plan\none #ideas\n";
  struct Case {
    const char* name;
    const char* remoteText;
    bool localLocked;
    bool remoteLocked;
    bool copy;
    const char* localPicture = nullptr;  // the id of a picture "pic.png" the side lists unlinked
    const char* remotePicture = nullptr;
  };
  const Case cases[] = {
      {"one text", text, false, false, false},
      {"texts apart", "# Plan\none more #ideas\n", false, false, true},
      {"one text, locked here", text, true, false, false},
      {"one text, locked on the other", text, false, true, false},
      {"one text, locked on both", text, true, true, false},
      {"texts apart, locked on both", "# Plan\none more #ideas\n", true, true, true},
      {"one text, a picture the other lists", text, false, false, false, nullptr, "a-2"},
      {"one text, two pictures of one name", text, false, false, true, "a-1", "a-2"},
  };
  const auto withPicture = [](SyncNotePayload p, const char* id) {
    if (!id) return p;
    p.attachmentIds = {id};
    p.attachmentNames = std::map<std::string, std::string>{{id, "pic.png"}};
    return p;
  };
  const auto textOf = [&](const SyncNotePayload& p) {
    return p.isLocked
               ? LockedNotePayload::decode(NoteCipher::open(*p.encryptedPayload, key, p.id)).text
               : p.text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncNotePayload local = c.localLocked ? lockedPayload("n-1", text, key)
                                          : withPicture(notePayload("n-1", text), c.localPicture);
    local.pinnedTags = {"ideas"};
    local.modifiedAt = 1'700'000'000'900;
    SyncNotePayload remote = c.remoteLocked
                                 ? lockedPayload("n-1", c.remoteText, key)
                                 : withPicture(notePayload("n-1", c.remoteText), c.remotePicture);
    remote.isPinnedGlobal = true;
    const bool locked = c.localLocked || c.remoteLocked;
    SyncNoteMergeResult result = merge(std::nullopt, local, remote);
    if (locked) {
      EXPECT_EQ(result.kind, Kind::needsUnlock);
      result = SyncLockedNoteMerge::merge(std::nullopt, local, remote, "n-1", "m-1", 2, key);
    }
    if (c.copy) {
      ASSERT_EQ(result.kind, Kind::conflict);
      ASSERT_TRUE(result.local && result.remoteCopy);
      EXPECT_EQ(textOf(*result.local), text);
      EXPECT_EQ(textOf(*result.remoteCopy), c.remoteText);
      EXPECT_NE(result.remoteCopy->id, "n-1");
      continue;
    }
    ASSERT_EQ(result.kind, Kind::merged);
    ASSERT_TRUE(result.merged);
    EXPECT_EQ(result.merged->isLocked, locked);
    EXPECT_EQ(textOf(*result.merged), text);
    EXPECT_EQ(result.merged->modifiedAt, 1'700'000'000'900);
    EXPECT_EQ(result.merged->pinnedTags, std::vector<std::string>{"ideas"});
    if (c.remotePicture) {
      EXPECT_EQ(result.merged->attachmentIds, std::vector<std::string>{c.remotePicture});
      EXPECT_EQ(result.merged->nameOf(c.remotePicture), "pic.png");
    }
    EXPECT_NO_THROW(SyncNotePayload::validate(*result.merged));
  }
}

// A note locked apart on two devices from an open version: the lock holds, and the edits inside
// it merge as those of a note locked before, with a copy, locked too, only where both changed one
// line.
TEST(SyncNoteMergeTest, ANoteLockedApartOnBothDevicesMergesItsLockedEdits) {
  const SymmetricKey key = SymmetricKey::random();
  const SyncNotePayload base = notePayload("n-1", "# Secret\none\nmid\ntwo\n");
  struct Case {
    const char* name;
    const char* local;
    const char* remote;
    const char* merged;  // nullptr: both kept
  };
  const Case cases[] = {
      {"locked alone here, edited there", "# Secret\none\nmid\ntwo\n",
       "# Secret\none\nmid\ntwo there\n", "# Secret\none\nmid\ntwo there\n"},
      {"edited apart", "# Secret\none here\nmid\ntwo\n", "# Secret\none\nmid\ntwo there\n",
       "# Secret\none here\nmid\ntwo there\n"},
      {"one line edited two ways", "# Secret\none\nmid\ntwo here\n",
       "# Secret\none\nmid\ntwo there\n", nullptr},
  };
  const auto opened = [&](const SyncNotePayload& p) {
    EXPECT_TRUE(p.isLocked);
    return LockedNotePayload::decode(NoteCipher::open(*p.encryptedPayload, key, p.id)).text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncNoteMergeResult result =
        SyncLockedNoteMerge::merge(base, lockedPayload("n-1", c.local, key),
                                   lockedPayload("n-1", c.remote, key), "n-1", "m-1", 2, key);
    if (c.merged) {
      ASSERT_EQ(result.kind, Kind::merged);
      EXPECT_EQ(opened(*result.merged), c.merged);
      continue;
    }
    ASSERT_EQ(result.kind, Kind::conflict);
    EXPECT_EQ(opened(*result.local), c.local);
    EXPECT_EQ(opened(*result.remoteCopy), c.remote);
  }
}

TEST(SyncNoteMergeTest, LockedConflictCopiesAreSealedUnderTheCopysIdentity) {
  const SymmetricKey key = SymmetricKey::random();
  SyncNotePayload plain = notePayload("n-1", "# Diary\nday one\n");
  plain.attachmentIds = {"a-1", "a-2"};
  const std::map<std::string, std::string> oneName{{"a-1", "photo.png"}};
  // Without the key a plain copy; with it every attachment's name must be known.
  EXPECT_EQ(SyncConflictCopies::conflictCopy(plain, "n-1", "m-1", 3, std::nullopt, oneName)
                .remoteCopy->text,
            plain.text);
  EXPECT_EQ(test::errorOf<SyncQueueError>([&] {
              SyncConflictCopies::conflictCopy(plain, "n-1", "m-1", 3, key, oneName);
            })->kind(),
            SyncQueueError::Kind::snapshotUnavailable);

  const std::map<std::string, std::string> names{{"a-1", "photo.png"}, {"a-2", "scan.pdf"}};
  const SyncNoteMergeResult result =
      SyncConflictCopies::conflictCopy(plain, "n-1", "m-1", 3, key, names);
  ASSERT_EQ(result.kind, Kind::conflict);
  EXPECT_FALSE(result.local);
  const SyncNotePayload& copy = *result.remoteCopy;
  EXPECT_EQ(copy.id, SyncNoteMerge::conflictID("n-1", "m-1", 3));
  EXPECT_EQ(copy.title, "Locked note");
  EXPECT_EQ(copy.text, "");
  EXPECT_TRUE(copy.isLocked);
  const LockedNotePayload body =
      LockedNotePayload::decode(NoteCipher::open(*copy.encryptedPayload, key, copy.id));
  EXPECT_EQ(body.text, plain.text);
  const std::string copied = SyncLockedNoteMerge::copiedAttachmentID("a-1", copy.id);
  EXPECT_EQ(body.attachmentIDs->at("photo.png"), copied);
  EXPECT_EQ(body.attachments.at("photo.png"), copied + ".mch");

  EXPECT_EQ(test::errorOf<NotePrivacyError>([&] {
              SyncConflictCopies::conflictCopy(lockedPayload("n-1", "x", key), "n-1", "m-1", 3,
                                               std::nullopt, {});
            })->kind(),
            NotePrivacyError::Kind::accessRevoked);
}

TEST(SyncNoteMergeTest, SameStoredFileLooksOnlyAtTheFile) {
  SyncAttachmentPayload a;
  a.id = "a-1";
  a.noteId = "n-1";
  a.filename = "photo.png";
  a.fileBytes = 5;
  a.fileHash = std::string(64, 'a');
  SyncAttachmentPayload renamed = a;
  renamed.filename = "picture.png";
  SyncAttachmentPayload other = a;
  other.fileHash = std::string(64, 'b');
  EXPECT_TRUE(SyncConflictCopies::sameStoredFile(a, SyncRemoteValue{renamed}));
  EXPECT_FALSE(SyncConflictCopies::sameStoredFile(a, SyncRemoteValue{other}));
  EXPECT_FALSE(SyncConflictCopies::sameStoredFile(a, std::nullopt));
  EXPECT_FALSE(SyncConflictCopies::sameStoredFile(a, SyncRemoteValue{SyncRemoteValue::Deleted{}}));
}

}  // namespace
}  // namespace kivo
