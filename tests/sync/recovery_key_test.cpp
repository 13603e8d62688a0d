/*
 * Checks the conversion between a 32-byte secret and its 24 words in both directions, from fixed
 * vectors and loosely typed input to refused phrases and a damaged word list. Most tests pair a
 * secret of one repeated byte with a phrase built from repeated words, so the expected text can be
 * written out. Refusals are compared by error kind, while a list that cannot be read has to
 * surface as a file error.
 */
#include "sync/recovery_key.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "sync/account_key_error.h"
#include "sync/sync_keys_test_support.h"

using namespace kivo;
using test::kindOf;

namespace {

constexpr auto kInvalid = AccountKeyError::Kind::invalidRecoveryKey;

// 32 bytes are 256 bits; with 8 checksum bits that makes 264, or 24 words of 11 bits each.
RecoveryKey keyOf(char byte) { return RecoveryKey{SymmetricKey(std::string(32, byte))}; }

// Single spaces go between the words and none at the ends, so the result can be compared with
// words() directly.
std::string repeated(const std::string& word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + word;
  return out;
}

}  // namespace

TEST(RecoveryKey, TheShippedListIsThePublishedOne) {
  const std::vector<std::string> list = RecoveryKey::wordList();
  ASSERT_EQ(list.size(), 2048u);
  EXPECT_EQ(list.front(), "abandon");
  // The all-zero secret has checksum byte 0x66, which is 102. Its last word holds three zero bits
  // and that byte, hence index 102 and the ending "art" after 23 times "abandon".
  EXPECT_EQ(list[102], "art");
  EXPECT_EQ(list.back(), "zoo");
  const auto bytes = readFileIfExists(ResourceBundle::main().folder / "recovery-english.txt");
  ASSERT_TRUE(bytes);
  // The digest covers the whole file, where the three words above only sample it.
  EXPECT_EQ(sha256Hex(*bytes), RecoveryKey::kWordListSHA256);
}

// The published 256-bit vectors of the mnemonic encoding, both ways.
TEST(RecoveryKey, SecretsAndWordsMatchThePublishedVectors) {
  struct Case {
    char byte;
    std::string words;
  };
  const Case cases[] = {
      {'\x00', repeated("abandon", 23) + " art"},
      {'\x7f',
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
       "worth useful legal winner thank year wave sausage worth title"},
      {'\x80',
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
       "doctor acoustic avoid letter advice cage absurd amount doctor acoustic bless"},
      {'\xff', repeated("zoo", 23) + " vote"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyOf(c.byte).words(), c.words);
    EXPECT_EQ(RecoveryKey::fromWords(c.words), keyOf(c.byte));
  }
}

TEST(RecoveryKey, TypedWordsParseInAnyCaseBetweenAnyWhiteSpace) {
  std::string typed = "\n\t ";
  // The two remainders vary letter case and separator independently: case alternates, while tab,
  // double newline and spaces with a line ending take turns.
  for (int i = 0; i < 23; ++i) {
    typed += i % 2 ? "ABANDON" : "Abandon";
    typed += i % 3 == 0 ? "\t" : i % 3 == 1 ? "\n\n" : "  \r\n";
  }
  // An ideographic space and a no-break space count as white space too.
  typed += "ART\xE3\x80\x80\xC2\xA0";
  EXPECT_EQ(RecoveryKey::fromWords(typed), keyOf('\0'));

  const RecoveryKey fresh = RecoveryKey::generate();
  EXPECT_NE(RecoveryKey::generate(), fresh);
  const std::string words = fresh.words();
  EXPECT_EQ(RecoveryKey::fromWords(words), fresh);
  std::string upper = words;
  // The subtraction holds only for a to z, which is enough because words() gives lowercase words
  // and spaces.
  for (char& c : upper) c = c == ' ' ? '\t' : static_cast<char>(c - 'a' + 'A');
  EXPECT_EQ(RecoveryKey::fromWords(upper).words(), words);
}

TEST(RecoveryKey, RefusesWhatIsNotExactly24ListWordsWithTheirChecksum) {
  const std::string zero = repeated("abandon", 23) + " art";
  // In the first entry the last word has index 0, so it claims checksum 0 where the zero secret
  // needs 102.
  const std::string cases[] = {
      repeated("abandon", 24),           // the checksum byte does not match
      repeated("abandon", 22) + " art",  // 23 words
      zero + " abandon",                 // 25 words
      "",
      " \t\n",
      repeated("abandon", 23) + " artt",  // misspelt
      repeated("abandon", 23) + " ar",    // a prefix is no word
      repeated("abandon", 23) + " art\xff",
      "art " + repeated("abandon", 23),  // two words exchanged
  };
  for (const std::string& typed : cases)
    EXPECT_EQ(kindOf<AccountKeyError>([&] { RecoveryKey::fromWords(typed); }), kInvalid) << typed;
}

// A damaged or replaced list must stop both directions rather than give other words.
TEST(RecoveryKey, AChangedOrMissingListFailsBothDirections) {
  const std::string words = repeated("abandon", 23) + " art";
  // One flipped bit keeps the length, and byte 100 lies in neither "abandon" nor "art". The
  // phrase's own words are still intact, so only a check of the whole list can refuse it.
  const test::WordListBundle changed([](std::string& bytes) { bytes[100] ^= 0x20; });
  test::TempDir empty;
  for (const ResourceBundle& bundle : {changed.bundle(), ResourceBundle{empty.path()}}) {
    EXPECT_EQ(kindOf<AccountKeyError>([&] { RecoveryKey::wordList(bundle); }), kInvalid);
    EXPECT_EQ(kindOf<AccountKeyError>([&] { keyOf('\0').words(bundle); }), kInvalid);
    EXPECT_EQ(kindOf<AccountKeyError>([&] { RecoveryKey::fromWords(words, bundle); }), kInvalid);
  }
  // A list that cannot be read is that failure, not a wrong key.
  std::filesystem::create_directory(empty.path() / "recovery-english.txt");
  // A directory under the list's name exists but cannot be read as a file, unlike the absent list
  // above, which gives kInvalid.
  EXPECT_TRUE(test::errorOf<FileError>([&] { RecoveryKey::wordList({empty.path()}); }));
}
