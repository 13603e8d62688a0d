/*
 * Pins down the JSON form of NoteMetadata and the equality and hashing of the link types inside
 * it. One filled sample is the base: it is written out and compared as text, read back, and
 * damaged one key at a time to show that decoding throws instead of filling in defaults.
 */
#include "parser/note_metadata.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// Covers both shapes of each link: with and without heading and alias, image and file, empty and
// filled metadata. Changing a value here means changing the expected JSON text as well.
NoteMetadata sample() {
  NoteMetadata m;
  m.title = "Title";
  m.subtitle = "Sub";
  m.tags = {"a", "b/c"};
  m.openTodos = 1;
  m.doneTodos = 2;
  m.wikiLinks = {{"Note", std::nullopt, std::nullopt}, {"", "Part", "shown"}};
  m.headings = {{2, "Head", 3}};
  m.attachments = {{"photo one.png", true, {}}, {"doc.pdf", false, {{"embed", "true"}}}};
  m.hasCode = true;
  m.hasInlineCode = false;
  m.isEmpty = false;
  return m;
}

TEST(NoteMetadata, JsonKeysInFieldOrderAndRoundTrip) {
  // The ordered JSON type keeps insertion order, so comparing the dump checks the order of the
  // keys too. Absent headings and aliases are left out, not written as null, while empty metadata
  // is written as {}.
  const Json j = sample();
  EXPECT_EQ(j.dump(),
            R"({"title":"Title","subtitle":"Sub","tags":["a","b/c"],"openTodos":1,"doneTodos":2,)"
            R"("wikiLinks":[{"target":"Note"},{"target":"","heading":"Part","alias":"shown"}],)"
            R"("headings":[{"level":2,"text":"Head","line":3}],)"
            R"("attachments":[{"filename":"photo one.png","isImage":true,"metadata":{}},)"
            R"({"filename":"doc.pdf","isImage":false,"metadata":{"embed":"true"}}],)"
            R"("hasCode":true,"hasInlineCode":false,"isEmpty":false})");
  EXPECT_EQ(j.get<NoteMetadata>(), sample());
}

TEST(NoteMetadata, DecodingIsStrict) {
  const Json full = sample();
  for (const char* key : {"title", "subtitle", "tags", "openTodos", "doneTodos", "wikiLinks",
                          "headings", "attachments", "hasCode", "hasInlineCode", "isEmpty"}) {
    // Works on a copy, so exactly one key is missing in each round.
    Json missing = full;
    missing.erase(key);
    EXPECT_THROW(missing.get<NoteMetadata>(), nlohmann::json::exception) << key;
  }
  Json wrongType = full;
  wrongType["openTodos"] = "1";
  EXPECT_THROW(wrongType.get<NoteMetadata>(), nlohmann::json::exception);
  wrongType = full;
  // A plain numeric conversion would cut 1.5 to 1; decoding has to refuse it, just as it refuses 1
  // for a boolean below.
  wrongType["openTodos"] = 1.5;
  EXPECT_THROW(wrongType.get<NoteMetadata>(), nlohmann::json::exception);
  wrongType = full;
  wrongType["hasCode"] = 1;
  EXPECT_THROW(wrongType.get<NoteMetadata>(), nlohmann::json::exception);

  // A link's heading and alias may be missing or null.
  EXPECT_EQ(Json::parse(R"({"target":"T","heading":null})").get<WikiLinkRef>(),
            (WikiLinkRef{"T", std::nullopt, std::nullopt}));
  EXPECT_THROW(Json::parse(R"({"heading":"H"})").get<WikiLinkRef>(), nlohmann::json::exception);
  EXPECT_THROW(
      Json::parse(R"({"filename":"f","isImage":false,"metadata":{"a":1}})").get<AttachmentRef>(),
      nlohmann::json::exception);
}

TEST(NoteMetadata, EqualityAndHashing) {
  NoteMetadata reordered = sample();
  std::swap(reordered.tags[0], reordered.tags[1]);
  // Order counts in equality: the same tags in another order make different metadata.
  EXPECT_NE(reordered, sample());

  const AttachmentRef image{"f.png", true, {}};
  const AttachmentRef file{"f.png", false, {}};
  EXPECT_NE(image, file);
  EXPECT_NE(std::hash<AttachmentRef>{}(image), std::hash<AttachmentRef>{}(file));

  // A present empty heading differs from an absent one.
  EXPECT_NE((WikiLinkRef{"a", "", std::nullopt}), (WikiLinkRef{"a", std::nullopt, std::nullopt}));
  // The same text sits once in the alias and once in the heading, so equality must compare field
  // by field for both entries to stay.
  std::unordered_set<WikiLinkRef> links{{"a", std::nullopt, "x"}, {"a", "x", std::nullopt}};
  EXPECT_EQ(links.size(), 2u);
}

}  // namespace
}  // namespace kivo
