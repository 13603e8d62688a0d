#include "importing/attachment_link_rewriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmbed = "<!-- {\"embed\":\"true\"} -->";
constexpr std::string_view kPreview = "<!-- {\"preview\":\"true\",\"embed\":\"true\"} -->";

std::string embed() { return std::string(kEmbed); }
std::string preview() { return std::string(kPreview); }

// An import folder "root" with a note folder "root/notes" and a folder beside it, "elsewhere".
class RewriterTest : public ::testing::Test {
 protected:
  RewriterTest() {
    for (const char* file :
         {"notes/images/photo.png", "notes/docs/Report Q1.pdf", "notes/pic.png", "notes/slides.pdf",
          "notes/file.pdf", "notes/My File.pdf", "notes/a/image.png", "notes/b/image.png",
          "notes/c/image.png", "notes/Image.PNG", "notes/.hidden/a.png", "notes/a/.b.png",
          "notes/plan.md", "deep/er/paper.pdf", "deep/photo.png"})
      putBytes(root() / file, std::string("bytes of ") + file);
    putBytes(dir_.path() / "elsewhere" / "secret.png", "secret");
    putBytes(dir_.path() / "outside.png", "outside");
    fs::create_directory_symlink(dir_.path() / "elsewhere", root() / "notes" / "out");
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path notes() const { return root() / "notes"; }

  AttachmentLinkRewriter rewriter(std::optional<AttachmentLinkRewriter::Limits> limits = {},
                                  std::set<std::string> used = {}) const {
    return AttachmentLinkRewriter(notes(), root(), VaultIndex::build(root()), std::nullopt, limits,
                                  false, std::move(used));
  }

  static std::vector<std::string> names(const AttachmentLinkRewriter& r) {
    std::vector<std::string> out;
    for (const auto& a : r.attachments) out.push_back(a.filename);
    return out;
  }

  TempDir dir_;
};

TEST_F(RewriterTest, LinksBecomeAttachmentLinksAndEverythingElseStaysAsWritten) {
  struct Case {
    std::string line;
    std::string expected;
    std::vector<std::string> attachments;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"![](images/photo.png)", "![](photo.png)", {"photo.png"}, {}},
      {"[Report](docs/Report%20Q1.pdf)",
       "[Report](Report%20Q1.pdf) " + preview(),
       {"Report Q1.pdf"},
       {}},
      {"[Report](docs/Report%20Q1.pdf)  " + embed(),
       "[Report](Report%20Q1.pdf)  " + embed(),
       {"Report Q1.pdf"},
       {}},
      {"[Picture](pic.png)", "[Picture](pic.png) " + embed(), {"pic.png"}, {}},
      {"![](slides.pdf)", "[slides.pdf](slides.pdf) " + preview(), {"slides.pdf"}, {}},
      {"![Slides](slides.pdf)", "[Slides](slides.pdf) " + preview(), {"slides.pdf"}, {}},
      {"![[photo.png]]", "![photo.png](photo.png)", {"photo.png"}, {}},
      {"[[photo.png]]", "[photo.png](photo.png) " + embed(), {"photo.png"}, {}},
      {"![[paper.pdf|Paper]]", "[paper.pdf](paper.pdf) " + preview(), {"paper.pdf"}, {}},
      {"[[Meeting notes]] [[plan.md]] [x](plan.md)",
       "[[Meeting notes]] [[plan.md]] [x](plan.md)",
       {},
       {}},
      {"![[missing.png]]",
       "![[missing.png]]",
       {},
       {"attachment 'missing.png' not found, link left as is"}},
      {"![[missing.xyz]]", "![[missing.xyz]]", {}, {}},
      {"![](a/image.png) ![](b/image.png) ![](c/image.png) ![](a/image.png)",
       "![](image.png) ![](image%202.png) ![](image%203.png) ![](image.png)",
       {"image.png", "image 2.png", "image 3.png"},
       {}},
      {"![](a/image.png) ![](Image.PNG)",
       "![](image.png) ![](Image%202.PNG)",
       {"image.png", "Image 2.PNG"},
       {}},
      {"`[x](pic.png)` and ``[y](pic.png)``", "`[x](pic.png)` and ``[y](pic.png)``", {}, {}},
      {"\\[x](pic.png)", "\\[x](pic.png)", {}, {}},
      {"[a](file.pdf)![b](slides.pdf)",
       "[a](file.pdf) " + preview() + "[b](slides.pdf) " + preview(),
       {"file.pdf", "slides.pdf"},
       {}},
      {"[x](../../outside.png)",
       "[x](../../outside.png)",
       {},
       {"'../../outside.png' points outside the import folder, left as is"}},
      {"[x](out/secret.png)",
       "[x](out/secret.png)",
       {},
       {"'out/secret.png' points outside the import folder, left as is"}},
      {"[x](.hidden/a.png) [y](a/.b.png)",
       "[x](.hidden/a.png) [y](a/.b.png)",
       {},
       {"'.hidden/a.png' is in a hidden folder or hidden file, not copied, link left as is",
        "'a/.b.png' is in a hidden folder or hidden file, not copied, link left as is"}},
      {"[x](missing.png) [y](/no/such/file.png) [z](mailto:a@b) [w](#top)",
       "[x](missing.png) [y](/no/such/file.png) [z](mailto:a@b) [w](#top)",
       {},
       {"attachment 'missing.png' not found, link left as is"}},
      {"[x](file.pdf#page=2)", "[x](file.pdf) " + preview(), {"file.pdf"}, {}},
      {"[x](<My File.pdf>)", "[x](<My File.pdf>) " + preview(), {"My File.pdf"}, {}},
      {"![a](https://x/a.png) ![b](HTTPS://x/b.png) ![c](http://x/c.png) [d](http://x/d.png)",
       "![a](https://x/a.png) ![b](HTTPS://x/b.png) ![c](http://x/c.png) [d](http://x/d.png)",
       {},
       {"3 image link(s) to the web left as is (not downloaded)"}},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 ![](pic.png) \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xF0\x9F\x98\x80 ![](pic.png) \xF0\x9F\x98\x80",
       {"pic.png"},
       {}},
  };
  for (const Case& c : cases) {
    AttachmentLinkRewriter r = rewriter();
    EXPECT_EQ(r.rewrite(c.line), c.expected) << c.line;
    EXPECT_EQ(names(r), c.attachments) << c.line;
    EXPECT_EQ(r.warnings, c.warnings) << c.line;
    std::int64_t bytes = 0;
    for (const auto& a : r.attachments) bytes += static_cast<std::int64_t>(a.data.size());
    EXPECT_EQ(r.copiedBytes, bytes) << c.line;
  }
}

TEST_F(RewriterTest, FencesAndLayoutAreKept) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"```\n[x](pic.png)\n```\n[y](pic.png)\n",
       "```\n[x](pic.png)\n```\n[y](pic.png) " + embed() + "\n"},
      {"    ~~~~\n[x](pic.png)\n~~~\n  ~~~~  \n![](pic.png)",
       "    ~~~~\n[x](pic.png)\n~~~\n  ~~~~  \n![](pic.png)"},
      {"``` a`b\n[x](pic.png)", "``` a`b\n[x](pic.png) " + embed()},  // no fence
      {"```\n   \n[x](pic.png)", "```\n   \n[x](pic.png)"},           // never closed
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriter().rewrite(c.text), c.expected) << c.text;
}

TEST_F(RewriterTest, ReservedNamesAreNeverGiven) {
  AttachmentLinkRewriter r = rewriter(std::nullopt, {"pic.png"});
  EXPECT_EQ(r.rewrite("![](pic.png)"), "![](pic%202.png)");
  EXPECT_EQ(names(r), std::vector<std::string>{"pic 2.png"});
}

TEST_F(RewriterTest, SizeLimitsLeaveLinksAsWritten) {
  putBytes(notes() / "six-a.bin.png", std::string(6 << 20, 'a'));
  putBytes(notes() / "six-b.png", std::string(6 << 20, 'b'));
  putBytes(notes() / "empty.png", "");
  AttachmentLinkRewriter r = rewriter(AttachmentLinkRewriter::Limits{4 << 20, 10 << 20});
  EXPECT_EQ(r.rewrite("![](six-a.bin.png)"), "![](six-a.bin.png)");
  EXPECT_EQ(r.warnings.back(),
            "attachment 'six-a.bin.png' is larger than 4 MB, not copied, link left as is");

  AttachmentLinkRewriter total = rewriter(AttachmentLinkRewriter::Limits{8 << 20, 10 << 20});
  EXPECT_EQ(total.rewrite("![](six-a.bin.png) ![](six-b.png) ![](empty.png)"),
            "![](six-a.bin.png) ![](six-b.png) ![](empty.png)");
  EXPECT_EQ(names(total), std::vector<std::string>{"six-a.bin.png"});
  EXPECT_EQ(total.warnings,
            (std::vector<std::string>{
                "attachment 'six-b.png' would pass the size limit for this import's attachments, "
                "not copied, link left as is",
                "attachment 'empty.png' could not be read, link left as is"}));
}

TEST_F(RewriterTest, SpecialFilesAreNeverOpened) {
  // A FIFO would block the import on its read.
  ASSERT_EQ(::mkfifo((notes() / "pipe.png").c_str(), 0600), 0);
  for (auto limits : {std::optional<AttachmentLinkRewriter::Limits>{},
                      std::optional<AttachmentLinkRewriter::Limits>{{1 << 20, 1 << 20}}}) {
    AttachmentLinkRewriter r = rewriter(limits);
    EXPECT_EQ(r.rewrite("![](pipe.png) ![[pipe.png]]"), "![](pipe.png) ![[pipe.png]]");
    EXPECT_TRUE(r.attachments.empty());
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_EQ(r.warnings.front(), "attachment 'pipe.png' could not be read, link left as is");
  }
}

TEST_F(RewriterTest, NamesFromLinkTextReplaceUuidNames) {
  putBytes(notes() / "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.pdf", "pdf");
  AttachmentLinkRewriter r(notes(), root(), nullptr, std::nullopt, std::nullopt, true);
  EXPECT_EQ(r.rewrite("[Quarterly: plan](0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.pdf) [!!](pic.png)"),
            "[Quarterly: plan](Quarterly-%20plan.pdf) " + preview() + " [!!](pic.png) " + embed());
  EXPECT_EQ(names(r), (std::vector<std::string>{"Quarterly- plan.pdf", "pic.png"}));

  struct Case {
    std::u32string text;
    std::optional<std::string> name;
  };
  const Case cases[] = {{U"..a\\/b", "a-b.pdf"},
                        {U"  x.PDF ", "x.PDF"},
                        {U"!?", std::nullopt},
                        {U"a\tb", "a-b.pdf"},
                        {std::u32string(150, U'x'), std::string(100, 'x') + ".pdf"}};
  for (const Case& c : cases)
    EXPECT_EQ(AttachmentLinkRewriter::nameFromLinkText(c.text, "pdf"), c.name);
}

TEST_F(RewriterTest, VaultIndexPrefersShallowFilesAndSkipsHiddenOnes) {
  const auto index = VaultIndex::build(root());
  EXPECT_EQ(index->lookup("PHOTO.png"), root() / "deep" / "photo.png");
  EXPECT_EQ(index->lookup("image.png"), notes() / "Image.PNG");
  EXPECT_EQ(index->lookup("a.png"), std::nullopt);       // hidden folder
  EXPECT_EQ(index->lookup("secret.png"), std::nullopt);  // behind a link
}

}  // namespace
}  // namespace kivo::test
