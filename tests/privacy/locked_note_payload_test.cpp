/*
 * Checks how the payload of a locked note is turned into JSON, sealed and opened again. Opening
 * passes through stages, and the tests tell them apart by the error that ends it: the lock flag
 * and the presence of a payload, then the cipher, then JSON decoding, then the version, file names
 * and identifiers. Cases for the later stages seal handwritten JSON under the key and note id that
 * also open it, so the cipher passes and the content decides. Everything runs in memory, without a
 * store or attachment files.
 */
#include "privacy/locked_note_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachments/attachment_files.h"
#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "crypto/note_privacy_error.h"
#include "test_support/error_of.h"

using namespace kivo;

namespace {

// Two well-formed identifiers that differ only in their last two characters, so a mix-up between
// them shows in a comparison.
const std::string kPhotoID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kScanID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a6c";

// The payload is optional so that a note flagged as locked but holding nothing can be built too.
Note lockedNote(const std::string& id, const std::optional<Bytes>& payload) {
  Note note;
  note.id = id;
  note.isLocked = true;
  note.encryptedPayload = payload;
  return note;
}

// Seals any string, bypassing LockedNotePayload::encode, so that JSON which encode would not write
// can still reach the decoder through a valid seal.
Bytes sealedJson(const std::string& json, const SymmetricKey& key, const std::string& noteId) {
  const std::string box = NoteCipher::seal(json, key, noteId);
  return Bytes(box.begin(), box.end());
}

// How opening a note ends: "ok" or the kind of error.
std::string openOutcome(const Note& note, const SymmetricKey& key) {
  // The outcomes ending in a question mark match no expectation, so an unexpected kind fails its
  // test and shows which error class it came from. An exception of another type is not caught here
  // and fails the test by itself.
  try {
    LockedNotePayload::open(note, key);
    return "ok";
  } catch (const NotePrivacyError& e) {
    return e.kind() == NotePrivacyError::Kind::invalidPayload ? "invalidPayload" : "privacy?";
  } catch (const AttachmentFiles::FileError& e) {
    return e.kind() == AttachmentFiles::FileError::Kind::invalidFilename ? "invalidFilename"
                                                                         : "file?";
  } catch (const CryptoError& e) {
    return e.kind() == CryptoError::Kind::tampered    ? "tampered"
           : e.kind() == CryptoError::Kind::malformed ? "malformed"
                                                      : "crypto?";
  } catch (const LockedNotePayloadDecodingError&) {
    return "decoding";
  }
}

class LockedNotePayloadTest : public ::testing::Test {
 protected:
  const SymmetricKey key_ = SymmetricKey::random();
  // Seals and opens with the same key and the same note id. With either one different the outcome
  // would be "tampered" and the JSON would never be judged.
  std::string outcomeOfJson(const std::string& json) {
    return openOutcome(lockedNote("note-a", sealedJson(json, key_, "note-a")), key_);
  }
};

TEST_F(LockedNotePayloadTest, SealsToTheNoteAndOpensWhole) {
  LockedNotePayload payload;
  payload.text = "# Trip\n![](photo.png)";
  // Attachments map a visible name to its stored name, which is the identifier plus ".mch". The
  // identifier map may hold more: gone.pdf has an identifier but no stored file, and the payload
  // must still open equal to what was sealed.
  payload.attachments = {{"photo.png", kPhotoID + ".mch"}};
  payload.attachmentIDs =
      LockedNotePayload::NameMap{{"photo.png", kPhotoID}, {"gone.pdf", kScanID}};

  const Note noteA = lockedNote("note-a", payload.sealed(key_, "note-a"));
  EXPECT_EQ(LockedNotePayload::open(noteA, key_), payload);
  // The same payload moved into another note's row does not open.
  EXPECT_EQ(openOutcome(lockedNote("note-b", noteA.encryptedPayload), key_), "tampered");
  // A wrong key gives the same outcome as a wrong note id; the caller cannot tell the two apart.
  EXPECT_EQ(openOutcome(noteA, SymmetricKey::random()), "tampered");

  // A note that is not locked, or has no payload, is refused before the cipher is asked.
  Note unlocked = lockedNote("note-a", Bytes{1, 2, 3});
  // The same three bytes end as "malformed" once the cipher sees them, as the last check here
  // shows. Getting "invalidPayload" instead means that the flag was looked at first.
  unlocked.isLocked = false;
  EXPECT_EQ(openOutcome(unlocked, key_), "invalidPayload");
  EXPECT_EQ(openOutcome(lockedNote("note-a", std::nullopt), key_), "invalidPayload");
  EXPECT_EQ(openOutcome(lockedNote("note-a", Bytes{1, 2, 3}), key_), "malformed");
}

TEST_F(LockedNotePayloadTest, JsonFormWritesIdentifiersOnlyWhenPresent) {
  LockedNotePayload payload;
  payload.text = "body";
  // The comparison is on the exact string, so key order and the lack of spaces are fixed along
  // with the content.
  EXPECT_EQ(payload.encode(), R"({"version":1,"text":"body","attachments":{}})");
  // An empty map is not the same as no map: it is written as {} and must come back as present.
  payload.attachmentIDs = LockedNotePayload::NameMap{};
  EXPECT_EQ(payload.encode(), R"({"version":1,"text":"body","attachments":{},"attachmentIDs":{}})");
  EXPECT_EQ(LockedNotePayload::decode(payload.encode()), payload);

  // Other keys are ignored and a null identifier map reads as absent.
  const LockedNotePayload read = LockedNotePayload::decode(
      R"({"attachmentIDs":null,"extra":[1],"attachments":{"a.png":"x"},"text":"t","version":1})");
  EXPECT_EQ(read.text, "t");
  EXPECT_EQ(read.attachments, (LockedNotePayload::NameMap{{"a.png", "x"}}));
  EXPECT_FALSE(read.attachmentIDs);

  // Each string breaks one thing: a required key is left out, a value has the wrong type, an
  // identifier inside the map is null, or the whole is no object or no JSON. Null is accepted for
  // the whole identifier map but not for one entry.
  for (const char* bad :
       {R"({"text":"t","attachments":{}})", R"({"version":1,"attachments":{}})",
        R"({"version":1,"text":"t"})", R"({"version":"1","text":"t","attachments":{}})",
        R"({"version":1,"text":2,"attachments":{}})",
        R"({"version":1,"text":"t","attachments":{"a":1}})",
        R"({"version":1,"text":"t","attachments":[]})",
        R"({"version":1,"text":"t","attachments":{},"attachmentIDs":{"a":null}})", "[]",
        "not json"}) {
    EXPECT_TRUE(test::errorOf<LockedNotePayloadDecodingError>([&] {
      LockedNotePayload::decode(bad);
    })) << bad;
  }
}

TEST_F(LockedNotePayloadTest, ResolvesIdentifiersFromStoredNamesOnlyWhenAbsent) {
  // Without a given map the identifier is the stored name less its ".mch" ending. "abc" is too
  // short to have that ending and yields an empty identifier instead of an error; refusing it is
  // left to the checks made on opening.
  const LockedNotePayload::NameMap attachments = {{"photo.png", kPhotoID + ".mch"}, {"odd", "abc"}};
  EXPECT_EQ(LockedNotePayload::resolvedAttachmentIDs(attachments, std::nullopt),
            (LockedNotePayload::NameMap{{"photo.png", kPhotoID}, {"odd", ""}}));
  // A given map is returned as it is, although it disagrees about photo.png and lacks "odd".
  const LockedNotePayload::NameMap given = {{"photo.png", kScanID}};
  EXPECT_EQ(LockedNotePayload::resolvedAttachmentIDs(attachments, given), given);
}

TEST_F(LockedNotePayloadTest, OpeningChecksEveryEntry) {
  const std::string photo = "\"photo.png\":\"" + kPhotoID + ".mch\"";
  struct Case {
    const char* name;
    std::string json;
    const char* outcome;
  };
  // The case with the name ".." also has the bad identifier "1234", yet expects "invalidFilename":
  // the name is judged before the identifier. The short stored name "mch" is refused even with a
  // valid identifier beside it, so a given map does not excuse the stored names from their check.
  const Case cases[] = {
      {"identifiers from stored names", R"({"version":1,"text":"t","attachments":{)" + photo + "}}",
       "ok"},
      {"upper-case identifier",
       R"({"version":1,"text":"t","attachments":{"a.png":"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.mch"}})",
       "ok"},
      {"identifiers that differ from the stored names",
       R"({"version":1,"text":"t","attachments":{)" + photo +
           R"(},"attachmentIDs":{"photo.png":")" + kScanID + R"("}})",
       "ok"},
      {"version 2", R"({"version":2,"text":"t","attachments":{)" + photo + "}}", "invalidPayload"},
      {"version 0", R"({"version":0,"text":"t","attachments":{}})", "invalidPayload"},
      {"stored name with another suffix",
       R"({"version":1,"text":"t","attachments":{"a.png":")" + kPhotoID + R"(.bin"}})",
       "invalidPayload"},
      {"stored name that is no identifier",
       R"({"version":1,"text":"t","attachments":{"a.png":"photo.mch"}})", "invalidPayload"},
      {"short stored name with identifiers given",
       R"({"version":1,"text":"t","attachments":{"a.png":"mch"},"attachmentIDs":{"a.png":")" +
           kPhotoID + R"("}})",
       "invalidPayload"},
      {"identifier 1234",
       R"({"version":1,"text":"t","attachments":{},"attachmentIDs":{"a.png":"1234"}})",
       "invalidPayload"},
      {"file name of two dots",
       R"({"version":1,"text":"t","attachments":{},"attachmentIDs":{"..":"1234"}})",
       "invalidFilename"},
      {"file name with a slash",
       R"({"version":1,"text":"t","attachments":{"a/b.png":")" + kPhotoID + R"(.mch"}})",
       "invalidFilename"},
      {"empty file name",
       R"({"version":1,"text":"t","attachments":{"":")" + kPhotoID + R"(.mch"}})",
       "invalidFilename"},
      {"not JSON", "{", "decoding"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcomeOfJson(c.json), c.outcome) << c.name;
}

}  // namespace
