#include "export/export_job.h"

#include <gtest/gtest.h>

#include "attachments/attachment_store.h"
#include "export/export_fixture.h"
#include "foundation/error.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

TEST(ExportFormatTest, RawValuesOrderAndExtensions) {
  EXPECT_EQ(exportFormatFromRawValue("textBundle"), ExportFormat::textBundle);
  for (const char* raw : {"textbundle", "TextBundle", ""})
    EXPECT_EQ(exportFormatFromRawValue(raw), std::nullopt) << raw;
  std::vector<std::string> order;
  for (ExportFormat format : allExportFormats)
    order.push_back(std::string(rawValue(format)) + "." + std::string(fileExtension(format)));
  EXPECT_EQ(order, (std::vector<std::string>{"markdown.md", "textBundle.textbundle",
                                             "plainText.txt", "html.html", "pdf.pdf", "rtf.rtf"}));
  const ExportSettings settings{ExportFormat::pdf, false, false, false, std::nullopt};
  ExportSettings themed = settings;
  themed.pdfThemeId = "";
  EXPECT_NE(settings, themed);
  ExportJobReport report{1, 0, {}, {"a", "b"}, "/x"};
  ExportJobReport reordered = report;
  reordered.errors = {"b", "a"};
  EXPECT_NE(report, reordered);
}

TEST(ExportJobLinksTest, NearestPageAndRelativeLinks) {
  const std::vector<ExportItem> items = {
      {"n", {"Work"}, "Plan"},
      {"n", {"Work", "Projects"}, "Plan"},
      {"c", {"C"}, "Caf\xC3\xA9 note-._~"},
      {"self", {"A", "B"}, "Me"},
  };
  const auto groups = ExportJob::linkGroups(items);
  EXPECT_EQ(groups.at("n").size(), 2u);
  const auto targets = ExportJob::htmlLinkTargets({"A", "B"}, groups);
  EXPECT_EQ(targets.at("c"), "../../C/Caf%C3%A9%20note-._~.html");
  EXPECT_EQ(targets.at("self"), "Me.html");
  EXPECT_EQ(targets.at("n"), "../../Work/Plan.html");
  EXPECT_EQ(ExportJob::htmlLinkTargets({"Work", "Projects"}, groups).at("n"), "Plan.html");
  EXPECT_EQ(ExportJob::htmlLinkTargets({}, groups).at("n"), "Work/Plan.html");
}

class CopyLinkedAttachmentsTest : public test::ExportTest {};

TEST_F(CopyLinkedAttachmentsTest, CopiesOncePerFoldedNameAndSkipsEmbedded) {
  const Note n = note("n1",
                      "Page\n![](Pic.png) ![](pic.PNG) ![](img.png) [d](doc.pdf)<!-- "
                      "{\"embed\":\"true\"} --> [g](gone.pdf)<!-- {\"embed\":\"true\"} -->");
  attachment("n1", "Pic.png", "P");
  attachment("n1", "img.png", "I");
  attachment("n1", "doc.pdf", "D");
  RenderRequest request;
  request.text = n.text;
  request.attachmentSources = {{"Pic.png", "Page/Pic.png"},
                               {"pic.PNG", "Page/pic.PNG"},
                               {"img.png", "data:image/png;base64,SQ=="},
                               {"doc.pdf", "Page/doc.pdf"}};
  const AttachmentStore attachments(paths_, db_);
  std::vector<std::string> missing;
  std::vector<fs::path> hooked;
  const fs::path folder = out() / "Page";
  EXPECT_TRUE(ExportJob::copyLinkedAttachments(
      n, request, folder, missing, attachments, [] { return true; },
      [&](const fs::path& f) { hooked.push_back(f); }));
  EXPECT_EQ(missing, std::vector<std::string>{"n1/gone.pdf"});
  EXPECT_EQ(hooked.size(), 2u);
  EXPECT_EQ(read(folder / "Pic.png"), "P");
  EXPECT_EQ(read(folder / "doc.pdf"), "D");
  EXPECT_FALSE(fs::exists(folder / "img.png"));

  const auto stopped = test::errorOf<Cancelled>([&] {
    ExportJob::copyLinkedAttachments(n, request, out() / "Other", missing, attachments,
                                     [] { return false; }, {});
  });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(fs::exists(out() / "Other"));

  // A name that would leave the folder is missing, never copied.
  RenderRequest onlyMissing;
  onlyMissing.attachmentSources = {{"../Pic.png", "Page/..%2FPic.png"}};
  onlyMissing.text = "x\n![](..%2FPic.png) [g](gone.pdf)<!-- {\"embed\":\"true\"} -->";
  missing.clear();
  EXPECT_FALSE(ExportJob::copyLinkedAttachments(n, onlyMissing, out() / "None", missing,
                                                attachments, {}, {}));
  EXPECT_EQ(missing, (std::vector<std::string>{"n1/../Pic.png", "n1/gone.pdf"}));
  EXPECT_FALSE(fs::exists(out() / "None"));
}

}  // namespace
}  // namespace kivo
