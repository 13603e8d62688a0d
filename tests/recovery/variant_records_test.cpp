#include <gtest/gtest.h>

#include <string>

#include "crypto/digest.h"
#include "journal/edit_journal.h"
#include "journal/journal_recovery_files.h"
#include "recovery/journal_variant_recovery.h"
#include "test_support/error_of.h"
#include "test_support/journal_test_support.h"

namespace kivo::test {
namespace {

using Recovery = JournalVariantRecovery;

TEST(VariantRecordsTest, NamesComeFromTheExactIdentifierBytes) {
  EXPECT_EQ(Recovery::stateKey("abc"),
            "journal.variants.ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Recovery::stateKey("abc").size(), 81u);
  EXPECT_NE(Recovery::stateKey("abc"), Recovery::stateKey("ABC"));
  const auto confirm = Recovery::confirmationMarkerURL("abc", "/j").filename().string();
  EXPECT_EQ(confirm.size(), 86u);
  EXPECT_TRUE(confirm.starts_with(".variant-confirm-ba7816bf"));
  EXPECT_NE(confirm, Recovery::confirmationMarkerURL("ABC", "/j").filename().string());
  EXPECT_TRUE(Recovery::abortedMarkerURL("abc", "/j")
                  .filename()
                  .string()
                  .starts_with(".variant-aborted-ba7816bf"));
  EXPECT_EQ(Recovery::hexText(std::string("\x00\x0f\xff", 3)), "000fff");
  EXPECT_EQ(Recovery::hexText(""), "");
}

TEST(VariantRecordsTest, MarkersDecodeByTheirGroupKind) {
  Recovery::Marker plain{"n",          Recovery::stateKey("n"),
                         "{\"x\":1}",  {{"n.base", std::string(32, 'h')}},
                         {"id"},       false,
                         std::nullopt, std::nullopt};
  const std::string plainJson = plain.encode();
  EXPECT_EQ(plainJson.find("sourceRevision"), std::string::npos);
  EXPECT_EQ(plainJson.find("abortedBytes"), std::string::npos);
  EXPECT_EQ(Recovery::Marker::decode(plainJson), plain);

  Recovery::Marker unreplayed = plain;
  unreplayed.sourceRevision = 3;
  unreplayed.abortedBytes = "";
  const std::string unreplayedJson = unreplayed.encode();
  EXPECT_NE(unreplayedJson.find("\"abortedBytes\":\"\""), std::string::npos);
  const auto decoded = Recovery::Marker::decode(unreplayedJson);
  ASSERT_TRUE(decoded.abortedBytes.has_value());
  EXPECT_TRUE(decoded.abortedBytes->empty());
  EXPECT_EQ(decoded, unreplayed);

  // Unknown keys are ignored, a null optional is absent, keys are looked up by name.
  const std::string base =
      R"({"ids":["id"],"noteId":"n","stateKey":"k","stateBytes":"e30=","sources":[{"name":"n.base","hash":"aGFzaA=="}])";
  EXPECT_EQ(
      Recovery::Marker::decode(base + R"(,"protected":true,"extra":[1],"sourceRevision":null})")
          .sourceRevision,
      std::nullopt);

  const struct {
    const char* name;
    std::string json;
  } refused[] = {
      {"no protected", base + "}"},
      {"protected as text", base + R"(,"protected":"yes"})"},
      {"hash not Base64",
       R"({"noteId":"n","stateKey":"k","stateBytes":"e30=","sources":[{"name":"a","hash":"!!"}],"ids":[],"protected":false})"},
      {"revision as text", base + R"(,"protected":false,"sourceRevision":"3"})"},
      {"revision beyond 64 bits",
       base + R"(,"protected":false,"sourceRevision":9223372036854775808})"},
      {"not an object", "[]"},
      {"not JSON", "{"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(errorOf<Recovery::DecodingError>([&] { Recovery::Marker::decode(c.json); }));
  }
}

TEST(VariantRecordsTest, KnownSuffixes) {
  const struct {
    const char* suffix;
    bool known;
  } cases[] = {
      {"", true},
      {".unreplayed", true},
      {".unreplayed.7", true},
      {".unreplayed.+5", true},
      {".unreplayed.-2", true},
      {".unreplayed.9223372036854775807", true},
      {".unreplayed.9223372036854775808", false},
      {".unreplayed.", false},
      {".unreplayed.x", false},
      {".unreplayed.+", false},
      {".unreplayed.+-5", false},
      {".unreplayed.5 ", false},
      {".unreplayedx", false},
      {".old", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JournalRecoveryFiles::isKnownSuffix(c.suffix), c.known) << '"' << c.suffix << '"';
}

TEST(VariantRecordsTest, StrictReplayGivesTextOnlyWhenEveryStepWorks) {
  const std::string base = JournalBase(1, "ab").encode();
  const std::string entry = insertion("t1", 1, "X", 2).encode();
  const std::string second = insertion("t2", 1, "Y", 3).encode();
  EXPECT_EQ(EditJournal::replayText(base, entry + "\n" + second + "\n"), "YXab");

  const struct {
    const char* name;
    std::string base;
    std::string journal;
  } nothing[] = {
      {"no final line feed", base, entry},
      {"an empty line before the end", base, entry + "\n\n"},
      {"only a line feed", base, "\n"},
      {"empty journal", base, ""},
      {"base of version 2", R"({"v":2,"storeRevision":1,"baseText":"ab"})", entry + "\n"},
      {"entry that does not fit the base", JournalBase(1, "abc").encode(), entry + "\n"},
      {"sealed journal", base, "MJE1:abc\n"},
      {"sealed base", "MJB1:xyz", entry + "\n"},
  };
  for (const auto& c : nothing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EditJournal::replayText(c.base, c.journal), std::nullopt);
  }
}

TEST(VariantRecordsTest, FileDigestIsPlainWithoutAKeyAndBoundToSaltInfoAndKeyWithOne) {
  EXPECT_EQ(JournalRecoveryFiles::fileDigest("bytes", "n", "label"), sha256("bytes"));
  const auto key = SymmetricKey::random();
  const std::string keyed = JournalRecoveryFiles::fileDigest("bytes", "n", "label", key);
  EXPECT_EQ(keyed.size(), 32u);
  EXPECT_EQ(keyed, JournalRecoveryFiles::fileDigest("bytes", "n", "label", key));
  EXPECT_NE(keyed, sha256("bytes"));
  EXPECT_NE(keyed, JournalRecoveryFiles::fileDigest("bytes", "m", "label", key));
  EXPECT_NE(keyed, JournalRecoveryFiles::fileDigest("bytes", "n", "other", key));
  EXPECT_NE(keyed, JournalRecoveryFiles::fileDigest("bytes", "n", "label", SymmetricKey::random()));
  EXPECT_EQ(JournalRecoveryFiles::textDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kivo::test
