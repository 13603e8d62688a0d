#include "foundation/acknowledgements_catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

using Catalog = AcknowledgementsCatalog;

std::string document(int schemaVersion, const std::string& entries) {
  return R"({"schemaVersion": )" + std::to_string(schemaVersion) +
         R"(, "texts": {"MIT": "{{copyright}}\nPermission... {{copyright}}", "N": "notice"},
            "entries": [)" +
         entries + "]}";
}

const std::string kFull = R"({"name": "Widget", "version": "2.1.0", "kind": "npm",
  "licence": "MIT", "licenceExpression": "MIT OR Apache-2.0", "copyright": "(c) Ann",
  "copyrightBlock": "(c) Ann\n(c) Bob", "textId": "MIT", "noticeId": "N",
  "source": "hidden-source", "sourceCode": "https://example.org", "usedIn": "Drawing",
  "note": "secret remark", "extra": 5})";
const std::string kMinimal = R"({"name": "Crème", "version": "", "kind": "asset",
  "licence": "Apache-2.0", "copyright": "(c) Zoë", "textId": "Apache",
  "licenceExpression": null, "source": "s", "usedIn": "Icons"})";

TEST(AcknowledgementsCatalogTest, DecodesEntriesAndChecksTheFormatAfterDecoding) {
  Catalog catalog = Catalog::decode(document(1, kFull + "," + kMinimal));
  ASSERT_EQ(catalog.entries.size(), 2u);
  EXPECT_EQ(catalog.entries[0].id(), "npm:Widget@2.1.0");
  EXPECT_EQ(catalog.entries[0].title(), "Widget 2.1.0");
  EXPECT_EQ(catalog.entries[1].id(), "asset:Crème@");
  EXPECT_EQ(catalog.entries[1].title(), "Crème");
  EXPECT_FALSE(catalog.entries[1].licenceExpression);
  EXPECT_EQ(Catalog::decode(document(0, kMinimal)).entries.size(), 1u);

  try {
    Catalog::decode(document(2, kMinimal));
    FAIL() << "format 2 loaded";
  } catch (const Catalog::LoadError& error) {
    EXPECT_EQ(error, Catalog::LoadError::unsupportedSchema(2));
    EXPECT_STREQ(error.what(),
                 "The Acknowledgements list has format 2, which this version cannot read.");
  }
  // A newer document that also fails to decode reports the decoding error.
  EXPECT_THROW(Catalog::decode(document(3, R"({"name": "x"})")), Catalog::DecodeError);
}

TEST(AcknowledgementsCatalogTest, RejectsDocumentsThatDoNotDecode) {
  const std::string withoutUsedIn = R"({"name": "a", "version": "1", "kind": "npm",
    "licence": "MIT", "copyright": "c", "textId": "MIT", "source": "s"})";
  const std::string badKind = R"({"name": "a", "version": "1", "kind": "cargo",
    "licence": "MIT", "copyright": "c", "textId": "MIT", "source": "s", "usedIn": "u"})";
  const std::string badOptional = R"({"name": "a", "version": "1", "kind": "npm",
    "licence": "MIT", "copyright": "c", "textId": "MIT", "source": "s", "usedIn": "u",
    "note": 3})";
  for (const std::string& bytes :
       {document(1, withoutUsedIn), document(1, badKind), document(1, badOptional),
        std::string("{"), std::string(R"({"schemaVersion": 1, "texts": {}})"),
        std::string(R"({"schemaVersion": "1", "texts": {}, "entries": []})"),
        std::string(R"({"schemaVersion": 1, "texts": {"a": 1}, "entries": []})")}) {
    EXPECT_THROW(Catalog::decode(bytes), Catalog::DecodeError) << bytes;
  }
}

TEST(AcknowledgementsCatalogTest, FilterFoldsAndNeedsEveryWordInTheSearchedFields) {
  Catalog catalog = Catalog::decode(document(1, kFull + "," + kMinimal));
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"", {"Widget", "Crème"}},
      {"   ", {"Widget", "Crème"}},
      {"mit   apache", {"Widget"}},  // licence and licence expression
      {"APACHE", {"Widget", "Crème"}},
      {"creme", {"Crème"}},
      {"zoe icons", {"Crème"}},
      {"drawing 2.1", {"Widget"}},
      {"hidden-source", {}},  // source is not searched
      {"secret", {}},         // nor the note
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const auto& entry : Catalog::filter(catalog, c.query)) names.push_back(entry.name);
    EXPECT_EQ(names, c.names) << c.query;
  }
}

TEST(AcknowledgementsCatalogTest, LicenceAndNoticeTexts) {
  Catalog catalog = Catalog::decode(document(1, kFull + "," + kMinimal));
  const auto& full = catalog.entries[0];
  EXPECT_EQ(Catalog::licenceText(full, catalog.texts),
            "(c) Ann\n(c) Bob\nPermission... (c) Ann\n(c) Bob");
  EXPECT_EQ(Catalog::noticeText(full, catalog.texts), "notice");
  Catalog::Entry lineOnly = full;
  lineOnly.copyrightBlock.reset();
  lineOnly.noticeId = "absent";
  EXPECT_EQ(Catalog::licenceText(lineOnly, catalog.texts), "(c) Ann\nPermission... (c) Ann");
  EXPECT_EQ(Catalog::noticeText(lineOnly, catalog.texts), std::nullopt);

  const auto& missing = catalog.entries[1];
  EXPECT_EQ(Catalog::licenceText(missing, catalog.texts), std::nullopt);
  EXPECT_EQ(Catalog::entriesMissingText(catalog), std::vector<Catalog::Entry>{missing});
}

TEST(AcknowledgementsCatalogTest, LoadsFromTheResourcesAndReportsAMissingFile) {
  TempDir dir;
  EXPECT_THROW(Catalog::load(ResourceBundle{dir.path()}), Catalog::MissingResourceError);
  std::ofstream(dir.path() / "Acknowledgements.json") << document(1, kMinimal);
  EXPECT_EQ(Catalog::load(ResourceBundle{dir.path()}).entries.size(), 1u);

  // The catalogue shipped with the application reads and has a licence text for everything.
  Catalog shipped = Catalog::load(coreResourceBundle());
  EXPECT_FALSE(shipped.entries.empty());
  EXPECT_TRUE(Catalog::entriesMissingText(shipped).empty());
}

}  // namespace
}  // namespace kivo::test
