/*
 * Exercises the acknowledgements model alone on a three-entry catalogue, then the view built over
 * it, once with the app's real resources and once with a folder that has no catalogue. The model
 * tests drive the query and the selection and read back the labels. The view tests find widgets by
 * object name, act through the search field and the list as a user would, and compare what the
 * labels show with the catalogue the model holds, so they don't depend on which entries ship. A
 * QtApplication is made first in the view tests, since Qt needs one before a widget exists.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "about/acknowledgements_view.h"
#include "app/qt_test_application.h"
#include "test_support/temp_dir.h"
#include "updates/acknowledgements_model.h"

namespace kivo::test {
namespace {

using Entry = AcknowledgementsCatalog::Entry;

// Fills the fields the tests don't vary with fixed values, so entries differ by name, licence, use
// and the source derived from the name.
Entry entry(std::string name, std::string licence, std::string usedIn) {
  Entry e;
  e.name = std::move(name);
  e.version = "1";
  e.licence = std::move(licence);
  e.copyright = "Someone";
  e.textId = "MIT";
  // Reads e.name and not the parameter, which has been moved from by now.
  e.source = "https://example.org/" + e.name;
  e.usedIn = std::move(usedIn);
  return e;
}

// The words are spread so that each search has a known result: "mit" finds Alpha and Gamma by
// licence, "backups" finds Beta and Gamma by use, and "reading" finds Alpha alone. Changing a word
// here changes the counts expected below.
AcknowledgementsCatalog smallCatalog() {
  AcknowledgementsCatalog catalog;
  catalog.entries = {entry("Alpha", "MIT", "Reading notes"), entry("Beta", "Zlib", "Backups"),
                     entry("Gamma", "MIT", "Backups and exports")};
  catalog.entries[1].textId = "Zlib";  // a text the catalogue lacks
  catalog.texts = {{"MIT", "{{copyright}}\nPermission is granted."}};
  return catalog;
}

std::string text(const QWidget& view, const char* name) {
  const auto* label = view.findChild<QLabel*>(name);
  return label ? label->text().toStdString() : std::string("<none>");
}

// Asks whether the widget would be visible once its window is, so a page hidden inside a stack
// counts as not shown whatever the state of the window itself. An absent widget counts as not
// shown too.
bool shown(const QWidget& view, const char* name) {
  const auto* widget = view.findChild<QWidget*>(name);
  return widget != nullptr && widget->isVisibleTo(view.window());
}

TEST(AcknowledgementsModelTest, TheSearchNarrowsTheListAndTheSelectionFollowsItsRules) {
  AcknowledgementsModel model(smallCatalog());
  int changes = 0;
  model.onChange = [&] { ++changes; };
  const std::string alpha = model.catalog()->entries[0].id();
  const std::string beta = model.catalog()->entries[1].id();
  const std::string gamma = model.catalog()->entries[2].id();
  EXPECT_EQ(model.selectionID(), alpha) << "the first entry is selected";
  EXPECT_EQ(model.countLabel(), "3 components");

  // One action with the state expected after it. Steps share one model and start from what the
  // step before left, so their order matters; detail says whether selectedEntry() should hold an
  // entry.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::optional<std::string> selection;
    std::string count;
    bool detail;
  };
  // Traced from Alpha selected: "mit" leaves Alpha and Gamma, so Alpha stays. "backups" leaves
  // Beta and Gamma, so the selection moves to Beta, the first match. After Gamma is chosen, a
  // search without matches clears the selection, and emptying the query picks Alpha again. A
  // selection cleared by hand is not refilled.
  const std::vector<Step> steps = {
      {"a search that keeps the selected entry", [&] { model.setQuery("mit"); }, alpha,
       "2 of 3 components", true},
      {"a search that hides it selects the first match", [&] { model.setQuery("backups"); }, beta,
       "2 of 3 components", true},
      {"choosing a row", [&] { model.setSelectionID(gamma); }, gamma, "2 of 3 components", true},
      {"a search matching nothing clears it", [&] { model.setQuery("nothing such"); }, std::nullopt,
       "0 of 3 components", false},
      {"clearing the search selects the first entry", [&] { model.setQuery(""); }, alpha,
       "3 components", true},
      {"a cleared selection stays clear", [&] { model.setSelectionID(std::nullopt); }, std::nullopt,
       "3 components", false},
      {"an entry hidden by the search shows no detail",
       [&] {
         // The query is still empty here, so Beta can be chosen. "reading" then hides it and the
         // selection moves to Alpha, the one match, whose detail is shown.
         model.setSelectionID(beta);
         model.setQuery("reading");
       },
       alpha, "1 of 3 components", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(model.selectionID(), step.selection);
    EXPECT_EQ(model.countLabel(), step.count);
    EXPECT_EQ(model.selectedEntry().has_value(), step.detail);
  }
  // The steps above did notify, so the count starts afresh. The last step left the query at
  // "reading" and the selection at Alpha, which makes both calls below assignments of the value
  // already held.
  changes = 0;
  model.setQuery("reading");
  model.setSelectionID(alpha);
  EXPECT_EQ(changes, 0) << "assigning the value held notifies nobody";

  // Without entries there is nothing to select, and zero takes the plural.
  AcknowledgementsModel empty{AcknowledgementsCatalog{}};
  EXPECT_EQ(empty.selectionID(), std::nullopt);
  EXPECT_EQ(empty.countLabel(), "0 components");
  AcknowledgementsCatalog one;
  one.entries = {entry("Solo", "MIT", "")};
  AcknowledgementsModel single(one);
  EXPECT_EQ(single.countLabel(), "1 component");
  // The noun follows the total and not the number of matches: 0 of 1 stays singular.
  single.setQuery("zzz");
  EXPECT_EQ(single.countLabel(), "0 of 1 component");
}

TEST(AcknowledgementsModelTest, DerivesLabelsAddressesAndTexts) {
  Entry e = entry("Alpha", "Unicode", "");
  EXPECT_EQ(AcknowledgementsModel::licenceLabel(e), "Unicode");
  // With an expression present, the label names the licence that applies and then the choice it
  // was taken from.
  e.licenceExpression = "Unicode-DFS-2016 OR MIT";
  EXPECT_EQ(AcknowledgementsModel::licenceLabel(e),
            "Unicode (chosen from Unicode-DFS-2016 OR MIT)");

  // An entry's two addresses and whether each should give a URL. They are judged apart, so one may
  // be refused while the other is accepted.
  struct Case {
    std::string source;
    std::optional<std::string> sourceCode;
    bool project;
    bool code;
  };
  // A project page may use http or https, while source code needs https: the second row accepts
  // the first address and refuses the other. A bare host, a capitalised scheme and other schemes
  // give no URL, and neither does a missing address. In the last row a refused project address
  // leaves the source code address usable.
  const std::vector<Case> cases = {{"https://a.org", "https://a.org/src", true, true},
                                   {"http://a.org", "http://a.org/src", true, false},
                                   {"sqlite.org", std::nullopt, false, false},
                                   {"HTTPS://a.org", "ftp://a.org", false, false},
                                   {"javascript:alert(1)", "https://a.org/src", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    e.source = c.source;
    e.sourceCode = c.sourceCode;
    EXPECT_EQ(AcknowledgementsModel::projectURL(e).has_value(), c.project);
    EXPECT_EQ(AcknowledgementsModel::sourceCodeURL(e).has_value(), c.code);
  }

  AcknowledgementsModel model(smallCatalog());
  // Alpha's text is found and its placeholder filled. Beta names a text that is not in the
  // catalogue, so a sentence saying so takes its place.
  EXPECT_EQ(model.licenceText(model.catalog()->entries[0]), "Someone\nPermission is granted.");
  EXPECT_EQ(model.licenceText(model.catalog()->entries[1]),
            "The licence text for this entry is missing from the app.");
}

TEST(AcknowledgementsViewTest, TheShippedCatalogueIsListedSearchedAndShown) {
  QtApplication qt;
  AcknowledgementsView view(std::make_unique<AcknowledgementsModel>(ResourceBundle::main()));
  // A fixed size keeps the screenshot's dimensions the same from run to run.
  view.resize(820, 560);
  view.show();
  // Stops here on failure, since the lines below dereference the catalogue. The load error is read
  // just when the assertion fails, which is when there should be one.
  ASSERT_TRUE(view.model().catalog().has_value()) << *view.model().loadError();
  const std::size_t total = view.model().catalog()->entries.size();
  // Two entries are needed for the plural label below and for choosing the second row at the end.
  ASSERT_GE(total, 2u);
  const std::string all = std::to_string(total) + " components";
  auto* list = view.findChild<QListWidget*>("acknowledgements.list");
  auto* search = view.findChild<QLineEdit*>("acknowledgements.search");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->placeholderText().toStdString(), "Search");
  EXPECT_EQ(list->count(), static_cast<int>(total));
  EXPECT_EQ(text(view, "acknowledgements.count"), all);
  // Nothing has been clicked yet: the model selects the first entry by itself and the view shows
  // it.
  EXPECT_EQ(text(view, "acknowledgements.title"), view.model().catalog()->entries[0].title());
  EXPECT_TRUE(shown(view, "acknowledgements.licenceText"));
  // Saving fails when the folder is absent; creating one that exists already is no error.
  std::filesystem::create_directories(KIVO_SCREENSHOT_DIR);
  EXPECT_TRUE(view.grab().save(KIVO_SCREENSHOT_DIR "/acknowledgements.png"));

  // A word only the last entry holds.
  const Entry& last = view.model().catalog()->entries.back();
  // The results are read straight after this call without running the event loop, so the view has
  // to filter within the text change itself.
  search->setText(QString::fromStdString(last.name));
  EXPECT_EQ(text(view, "acknowledgements.count"), "1 of " + all);
  // Must hold before item(0) is used, which is null for an empty list.
  ASSERT_EQ(list->count(), 1);
  EXPECT_TRUE(list->item(0)->isSelected());
  EXPECT_EQ(text(view, "acknowledgements.title"), last.title());
  EXPECT_EQ(text(view, "acknowledgements.row.Licence"), AcknowledgementsModel::licenceLabel(last));

  // Without matches both halves show a placeholder: one for the results and one for the detail, as
  // the selection is cleared.
  search->setText("no component has this word");
  EXPECT_EQ(text(view, "acknowledgements.count"), "0 of " + all);
  EXPECT_TRUE(shown(view, "acknowledgements.noResults"));
  EXPECT_TRUE(shown(view, "acknowledgements.noSelection"));
  EXPECT_EQ(text(view, "acknowledgements.noSelection.title"), "Select a component");
  EXPECT_EQ(text(view, "acknowledgements.noSelection.description"),
            "Its licence text appears here.");

  // Emptying the search brings all rows back, so row 1 is again entry 1 of the catalogue. The row
  // is fetched after that, and selecting it has to reach the model through the view.
  search->clear();
  list->item(1)->setSelected(true);
  EXPECT_EQ(view.model().selectionID(), view.model().catalog()->entries[1].id());
  EXPECT_EQ(text(view, "acknowledgements.title"), view.model().catalog()->entries[1].title());
}

// A shipped entry with a notice of its own shows it above its licence text.
TEST(AcknowledgementsViewTest, AShippedEntryWithANoticeShowsItAboveItsLicence) {
  QtApplication qt;
  AcknowledgementsView view(std::make_unique<AcknowledgementsModel>(ResourceBundle::main()));
  view.resize(820, 560);
  view.show();
  ASSERT_TRUE(view.model().catalog().has_value()) << *view.model().loadError();
  const std::vector<Entry>& entries = view.model().catalog()->entries;
  // Looks the entry up by its noticeId, so the test holds wherever in the catalogue such an entry
  // stands.
  const auto withNotice = std::find_if(entries.begin(), entries.end(),
                                       [](const Entry& e) { return e.noticeId.has_value(); });
  ASSERT_NE(withNotice, entries.end());
  auto* list = view.findChild<QListWidget*>("acknowledgements.list");
  ASSERT_NE(list, nullptr);
  // The position in the catalogue serves as the row number, which is right only while no search
  // narrows the list.
  list->item(static_cast<int>(withNotice - entries.begin()))->setSelected(true);
  EXPECT_EQ(text(view, "acknowledgements.title"), withNotice->title());
  EXPECT_TRUE(shown(view, "acknowledgements.noticeText"));
  EXPECT_TRUE(shown(view, "acknowledgements.licenceText"));
  std::filesystem::create_directories(KIVO_SCREENSHOT_DIR);
  // Has its own file name, so it doesn't overwrite the screenshot of the other test.
  EXPECT_TRUE(view.grab().save(KIVO_SCREENSHOT_DIR "/acknowledgements-notice.png"));
}

TEST(AcknowledgementsViewTest, AMissingCatalogueShowsWhyAndNothingElse) {
  QtApplication qt;
  TempDir temp;
  // The folder is new and empty, so loading fails with a reason and the model holds no catalogue.
  AcknowledgementsView view(std::make_unique<AcknowledgementsModel>(ResourceBundle{temp.path()}));
  view.show();
  EXPECT_EQ(text(view, "acknowledgements.unavailable.title"), "No licences to show");
  EXPECT_EQ(text(view, "acknowledgements.unavailable.description"),
            "The list of licences could not be loaded. Acknowledgements.json is missing from the "
            "app.");
  // The list and the search field are not created at all in this state, rather than being created
  // and hidden.
  EXPECT_EQ(view.findChild<QListWidget*>("acknowledgements.list"), nullptr);
  EXPECT_EQ(view.findChild<QLineEdit*>("acknowledgements.search"), nullptr);
}

}  // namespace
}  // namespace kivo::test
