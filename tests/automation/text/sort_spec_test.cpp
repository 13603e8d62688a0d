#include "automation/text/sort_spec.h"

#include <gtest/gtest.h>

#include "automation/base/automation_error.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using F = SortSpec::Field;

TEST(SortSpec, ParsesKeysAndWritesTheClause) {
  struct Case {
    std::optional<std::string> text;
    std::vector<SortSpec::Key> keys;
    std::string clause;
  };
  const std::vector<SortSpec::Key> byDefault = {{F::pinned, true}, {F::modified, true}};
  const std::string defaultClause = "n.isPinnedGlobal DESC, n.modifiedAt DESC, n.id ASC";
  const Case cases[] = {
      {std::nullopt, byDefault, defaultClause},
      {"", byDefault, defaultClause},
      {" ", byDefault, defaultClause},
      {",,", byDefault, defaultClause},
      {"title", {{F::title, true}}, "n.titleKey DESC, n.id ASC"},
      {"Title:ASC", {{F::title, false}}, "n.titleKey ASC, n.id ASC"},
      {"created:Desc", {{F::created, true}}, "n.createdAt DESC, n.id ASC"},
      {"modified , title:asc",
       {{F::modified, true}, {F::title, false}},
       "n.modifiedAt DESC, n.titleKey ASC, n.id ASC"},
      {"modified,modified",
       {{F::modified, true}, {F::modified, true}},
       "n.modifiedAt DESC, n.modifiedAt DESC, n.id ASC"},
  };
  for (const Case& c : cases) {
    const SortSpec spec = SortSpec::parse(c.text);
    EXPECT_EQ(spec.keys, c.keys) << c.text.value_or("<absent>");
    EXPECT_EQ(spec.orderByClause(), c.clause) << c.text.value_or("<absent>");
  }
}

TEST(SortSpec, RefusesUnknownFieldsAndOrdersAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"size", "invalid sort field: size (valid: pinned, modified, created, title)"},
      {"Size", "invalid sort field: Size (valid: pinned, modified, created, title)"},
      {"title : asc", "invalid sort field: title  (valid: pinned, modified, created, title)"},
      {"title:asc,bogus", "invalid sort field: bogus (valid: pinned, modified, created, title)"},
      {"title:up", "invalid sort order: up (valid: asc, desc)"},
      {"title:", "invalid sort order:  (valid: asc, desc)"},
      {"created:asc:x", "invalid sort order: asc:x (valid: asc, desc)"},
      {"title;DROP TABLE note",
       "invalid sort field: title;DROP TABLE note (valid: pinned, "
       "modified, created, title)"},
  };
  for (const auto& [text, message] : cases) {
    const auto error = test::errorOf<AutomationError>([&text = text] { SortSpec::parse(text); });
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->code(), ErrorCode::usage);
    EXPECT_EQ(error->message(), message);
    EXPECT_EQ(error->details(), std::nullopt);
  }
}

}  // namespace
}  // namespace kivo
