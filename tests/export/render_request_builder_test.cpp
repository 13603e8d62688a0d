/*
 * Builds render requests for stored notes and compares the link targets, attachment sources and
 * sizes that come out under each policy. The fixture stores the notes and attachment files, and
 * build() hands over the same appearance, typography and theme values each time, so a test varies
 * just the sources, the targets and whether tags stay. The last test takes the attachment table
 * away to prove that a locked note is refused before the store is read.
 */
#include "export/render_request_builder.h"

#include <gtest/gtest.h>

#include "export/export_fixture.h"
#include "export/note_exporter.h"
#include "foundation/base64.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

class RenderRequestBuilderTest : public test::ExportTest {
 protected:
  // The theme variable and the text font passed here are dropped on the way, while the code font
  // goes through; the wiki link test checks all three.
  RenderRequest build(const Note& note, const AttachmentSources& sources,
                      const WikiLinkTargets& targets, bool keepTags = true) {
    EditorTypography typography;
    typography.fontText = "Bad; font";
    typography.fontCode = "Menlo";
    return RenderRequestBuilder{store_, paths_}.request(
        note, RenderMode::document, {{"--mv-nope", "red"}}, EditorAppearance::dark, typography,
        sources, targets, keepTags);
  }
  static std::vector<std::optional<std::string>> hrefs(const RenderRequest& request) {
    std::vector<std::optional<std::string>> out;
    // A link without a target keeps its place as nullopt, so the results line up with the links in
    // the order of the text.
    for (const auto& link : request.wikiLinks)
      out.push_back(link ? std::optional<std::string>(link->href) : std::nullopt);
    return out;
  }
};

TEST_F(RenderRequestBuilderTest, WikiLinkTargetsByCase) {
  note("other", "Other\n## One\n## Two");
  note("far", "Far");
  // Five links, one per case: a heading in another note, another note, a heading of this note,
  // this note itself, and a title no note has.
  const Note self = note("self",
                         "Self #tag\n## A\n## B\n## C\n[[Other/Two]] [[Far]] [[/C]] [[Self]] "
                         "[[Nobody]]");
  const std::vector<std::optional<std::string>> none(5);
  EXPECT_EQ(hrefs(build(self, AttachmentSources::none(), WikiLinkTargets::none())), none);
  // C is the third heading below the title line, which gives #h-3. A link to the note itself
  // without a heading gets no target.
  EXPECT_EQ(hrefs(build(self, AttachmentSources::none(), WikiLinkTargets::sameNote())),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "#h-3",
                                                     std::nullopt, std::nullopt}));
  // Far is stored but not in the exported map, so its link stays empty; Two is the second heading
  // of Other.
  EXPECT_EQ(hrefs(build(self, AttachmentSources::none(),
                        WikiLinkTargets::exported({{"other", "Other.html"}}))),
            (std::vector<std::optional<std::string>>{"Other.html#h-2", std::nullopt, "#h-3",
                                                     std::nullopt, std::nullopt}));

  // Dropping tags changes the text alone: the title still has its tag.
  const RenderRequest stripped =
      build(self, AttachmentSources::none(), WikiLinkTargets::sameNote(), false);
  EXPECT_EQ(stripped.text.substr(0, 5), "Self\n");
  EXPECT_EQ(stripped.wikiLinks.size(), 5u);
  EXPECT_EQ(stripped.noteId, "self");
  EXPECT_EQ(stripped.title, "Self #tag");
  EXPECT_TRUE(stripped.theme.empty());
  EXPECT_EQ(stripped.appearance, EditorAppearance::dark);
  EXPECT_EQ(stripped.typography.fontText, std::nullopt);
  EXPECT_EQ(stripped.typography.fontCode, "Menlo");
}

TEST_F(RenderRequestBuilderTest, AttachmentSourcesByCase) {
  const Note n = note("n1",
                      "My Note\n![](a%20b.png) ![](x.JPG) [d](doc.pdf)<!-- {\"embed\":\"true\"} "
                      "--> ![](y.png) ![](Photo.PNG) "
                      "![](a%20b.png) ![](deleted.png)");
  attachment("n1", "a b.png", "AB");
  attachment("n1", "x.JPG", "jpeg");
  attachment("n1", "doc.pdf", "pdf!", false);  // size only on disk
  attachment("n1", "y.png", "yy");
  attachment("n1", "photo.png", "photo");
  attachment("n1", "deleted.png");
  // The row stays while the file goes, so the size of 2 expected below cannot come from the disk.
  std::filesystem::remove(paths_.attachmentsURL() / "n1" / "y.png");
  exec("UPDATE attachment SET deletedAt = ? WHERE filename = 'deleted.png'", at(5));

  // Keys are the names as the note writes them, percent-decoded: Photo.PNG finds the stored
  // photo.png but keeps its own spelling. The repeated a b.png gives one entry, the deleted
  // attachment none.
  const std::map<std::string, std::int64_t> sizes = {
      {"a b.png", 2}, {"x.JPG", 4}, {"doc.pdf", 4}, {"y.png", 2}, {"Photo.PNG", 5}};
  const RenderRequest none = build(n, AttachmentSources::none(), WikiLinkTargets::none());
  EXPECT_TRUE(none.attachmentSources.empty());
  EXPECT_EQ(none.attachmentSizes, sizes);

  EXPECT_EQ(
      build(n, AttachmentSources::relative("My Note"), WikiLinkTargets::none()).attachmentSources,
      (std::map<std::string, std::string>{{"a b.png", "My%20Note/a%20b.png"},
                                          {"x.JPG", "My%20Note/x.JPG"},
                                          {"doc.pdf", "My%20Note/doc.pdf"},
                                          {"y.png", "My%20Note/y.png"},
                                          {"Photo.PNG", "My%20Note/Photo.PNG"}}));
  // y.png drops out because there is no file to inline, and the PDF, not being an image, falls
  // back to its relative path.
  EXPECT_EQ(build(n, AttachmentSources::inlineImages("My Note"), WikiLinkTargets::none())
                .attachmentSources,
            (std::map<std::string, std::string>{
                {"a b.png", "data:image/png;base64," + base64Encode("AB")},
                {"x.JPG", "data:image/jpeg;base64," + base64Encode("jpeg")},
                {"doc.pdf", "My%20Note/doc.pdf"},
                {"Photo.PNG", "data:image/png;base64," + base64Encode("photo")}}));
  const auto assets =
      build(n, AttachmentSources::assetURLs(), WikiLinkTargets::none()).attachmentSources;
  EXPECT_EQ(assets.at("y.png"), "morvelin-asset://attachment/n1/y.png");
  EXPECT_EQ(assets.at("a b.png"), "morvelin-asset://attachment/n1/a%20b.png");
  EXPECT_EQ(assets.size(), 5u);
}

TEST_F(RenderRequestBuilderTest, LockedNoteFailsBeforeAnyRead) {
  Note n = note("n1", "Secret\n![](a.png) [[Other]]");
  // Set on the copy in memory alone; the stored row stays unlocked, so the refusal has to come
  // from the note passed in.
  n.isLocked = true;
  // Any read would now fail with a database error instead.
  exec("ALTER TABLE attachment RENAME TO attachment_gone");
  for (const auto& targets : {WikiLinkTargets::none(), WikiLinkTargets::sameNote()}) {
    const auto error =
        test::errorOf<ExportError>([&] { build(n, AttachmentSources::relative("x"), targets); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ExportError::noteLocked("n1"));
  }
}

}  // namespace
}  // namespace kivo
