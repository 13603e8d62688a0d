#include "exporting/export_model.h"

#include <gtest/gtest.h>

#include "export/export_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class ExportModelTest : public test::ExportTest {
 protected:
  ExportModelTest() : defaults_(temp_.path() / "config", "kivonotes-test") {}

  std::unique_ptr<ExportModel> makeModel(std::function<void()> yield = {}) {
    ExportJobServices services{
        store_, paths_, nullptr, {}, [] { return false; }, [] { return std::int64_t{0}; }, {}, {}};
    auto service = std::make_shared<LiveExportService>(std::move(services), std::move(yield));
    return std::make_unique<ExportModel>(
        service, &defaults_, [this] { return keepTags_; },
        [this](const std::string& title, const ExportSettings& settings, ExportModel::Choose choose,
               std::function<void()> cancel) {
          titles_.push_back(title);
          shown_.push_back(settings);
          choose_ = std::move(choose);
          cancel_ = std::move(cancel);
        },
        main_);
  }

  ExportSettings settings(ExportFormat format, std::optional<std::string> theme = std::nullopt) {
    return {format, false, true, false, std::move(theme)};
  }

  ManualMainExecutor main_;
  UserDefaults defaults_;
  bool keepTags_ = false;
  std::vector<std::string> titles_;
  std::vector<ExportSettings> shown_;
  ExportModel::Choose choose_;
  std::function<void()> cancel_;
};

TEST_F(ExportModelTest, TwoNotesExportInListOrderThroughTheRunningPhase) {
  note("a", "Zed\none");
  note("b", "Alpha\ntwo");
  auto model = makeModel();
  std::vector<ExportModel::Phase> phases;
  auto token = model->observe([&](ExportModel::Property p) {
    if (p == ExportModel::Property::phase) phases.push_back(model->phase());
  });
  model->exportNotes({});
  EXPECT_TRUE(titles_.empty());
  model->exportNotes({"a", "b"});
  ASSERT_EQ(titles_, std::vector<std::string>{"Export 2 Notes"});
  EXPECT_TRUE(model->isChoosing());
  choose_(out(), settings(ExportFormat::markdown));
  EXPECT_FALSE(model->isChoosing());
  main_.runUntilIdle();

  using P = ExportModel::Phase;
  const ExportJobReport report{2, 0, {}, {}, out()};
  EXPECT_EQ(phases, (std::vector<P>{ExportModel::Running{0, 2}, ExportModel::Running{1, 2},
                                    ExportModel::Running{2, 2}, ExportModel::Finished{report}}));
  EXPECT_EQ(ExportReportSummary(report, model->wasCancelled()).headline, "2 notes exported.");
  EXPECT_EQ(read(out() / "Zed.md"), "Zed\none");
  EXPECT_EQ(read(out() / "Alpha.md"), "Alpha\ntwo");

  // A shown report must be dismissed before the next export.
  model->exportNotes({"a"});
  EXPECT_EQ(titles_.size(), 1u);
  model->dismiss();
  model->exportNotes({"a"});
  EXPECT_EQ(titles_.back(), "Export Note");
  model->exportNotes({"a"});  // the panel is open
  EXPECT_EQ(titles_.size(), 2u);
  cancel_();
  EXPECT_FALSE(model->isChoosing());
  EXPECT_TRUE(std::holds_alternative<ExportModel::Idle>(model->phase()));
}

TEST_F(ExportModelTest, OptionsAreRememberedExceptKeepTags) {
  note("a", "A");
  auto model = makeModel();
  keepTags_ = true;
  model->exportNotes({"a"});
  EXPECT_EQ(shown_.back(), (ExportSettings{ExportFormat::markdown, true, false, false, {}}));
  choose_(out(), {ExportFormat::pdf, false, false, true, "oled-black"});
  main_.runUntilIdle();
  model->dismiss();
  keepTags_ = false;

  auto next = makeModel();
  next->exportNotes({"a"});
  EXPECT_EQ(shown_.back(), (ExportSettings{ExportFormat::pdf, false, false, true, "oled-black"}));
  const UserDefaults reread(temp_.path() / "config", "kivonotes-test");
  EXPECT_EQ(reread.object("Export.settings")->at("pdfThemeId"), "oled-black");
  EXPECT_FALSE(reread.object("Export.settings")->contains("keepTags"));

  const std::vector<std::pair<nlohmann::json, ExportSettings>> cases{
      {{{"format", "docx"}, {"htmlLinksBetweenNotes", true}, {"htmlEmbedImages", true}},
       {ExportFormat::markdown, false, true, true, {}}},
      {{{"format", "html"}, {"htmlLinksBetweenNotes", true}},
       {ExportFormat::markdown, false, false, false, {}}},
      {{{"format", "rtf"},
        {"htmlLinksBetweenNotes", false},
        {"htmlEmbedImages", false},
        {"pdfThemeId", nullptr}},
       {ExportFormat::rtf, false, false, false, {}}},
      {"not an object", {ExportFormat::markdown, false, false, false, {}}}};
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored.dump());
    defaults_.set("Export.settings", stored);
    EXPECT_EQ(next->storedSettings(), expected);
  }
}

TEST_F(ExportModelTest, APlanThatFailsShowsTheStoreErrorAndKeepsTheOptions) {
  auto model = makeModel();
  model->exportNotes({"gone"});
  choose_(out(), settings(ExportFormat::html));
  EXPECT_EQ(model->phase(), ExportModel::Phase(ExportModel::Failed{"noteNotFound(id: \"gone\")"}));
  EXPECT_EQ(model->storedSettings().format, ExportFormat::html);
  EXPECT_EQ(main_.pendingCount(), 0u);
}

TEST_F(ExportModelTest, CancellingAndClosingStopTheRun) {
  note("a", "A");
  note("b", "B");
  ExportModel* current = nullptr;
  bool close = false;
  auto model = makeModel([&] {
    // After the first note: the user cancels, or the window closes.
    if (close)
      current->cancel();
    else
      current->requestCancel();
    EXPECT_TRUE(current->isCancelling());
  });
  current = model.get();
  model->exportNotes({"a", "b"});
  choose_(out(), settings(ExportFormat::markdown));
  main_.runUntilIdle();
  ASSERT_TRUE(std::holds_alternative<ExportModel::Finished>(model->phase()));
  EXPECT_TRUE(model->wasCancelled());
  EXPECT_FALSE(model->isCancelling());
  const ExportReportSummary summary(std::get<ExportModel::Finished>(model->phase()).report, true);
  EXPECT_EQ(summary.headline, "Export cancelled. Nothing was exported.");
  EXPECT_FALSE(fs::exists(out()));

  model->requestCancel();  // not running: nothing
  EXPECT_FALSE(model->isCancelling());
  model->dismiss();
  EXPECT_FALSE(model->wasCancelled());

  close = true;
  model->exportNotes({"a", "b"});
  choose_(out(), settings(ExportFormat::markdown));
  main_.runUntilIdle();
  EXPECT_TRUE(std::holds_alternative<ExportModel::Idle>(model->phase()));
  model->exportNotes({"a"});
  EXPECT_EQ(titles_.size(), 2u);
}

TEST_F(ExportModelTest, ClosingWhileChoosingStartsNothing) {
  note("a", "A");
  auto model = makeModel();
  model->exportNotes({"a"});
  model->cancel();
  EXPECT_FALSE(model->isChoosing());
  choose_(out(), settings(ExportFormat::markdown));
  EXPECT_EQ(main_.pendingCount(), 0u);
  EXPECT_FALSE(fs::exists(out()));
}

TEST(ExportReportSummaryTest, HeadlinesAndLockedLines) {
  struct Case {
    int exported, locked;
    bool cancelled;
    std::string headline;
    std::optional<std::string> lockedLine;
  };
  const std::vector<Case> cases{
      {0, 0, false, "Nothing was exported.", std::nullopt},
      {1, 1, false, "1 note exported.", "1 locked note was not exported"},
      {12, 2, false, "12 notes exported.", "2 locked notes were not exported"},
      {0, 3, false, "Nothing was exported.", "3 locked notes were not exported"},
      {5, 3, true, "Export cancelled. Nothing was exported.", "3 locked notes were not exported"}};
  for (const auto& c : cases) {
    const ExportReportSummary summary({c.exported, c.locked, {"n/x.png"}, {"e"}, "/d"},
                                      c.cancelled);
    EXPECT_EQ(summary.headline, c.headline);
    EXPECT_EQ(summary.lockedLine, c.lockedLine);
    EXPECT_EQ(summary.missingAttachments, std::vector<std::string>{"n/x.png"});
  }
}

}  // namespace
}  // namespace kivo
