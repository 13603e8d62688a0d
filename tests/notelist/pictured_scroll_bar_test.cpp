#include "common/pictured_scroll_bar.h"

#include <gtest/gtest.h>

#include <QImage>
#include <vector>

#include "app/qt_test_application.h"

namespace kivo::test {
namespace {

// What a plain scroll bar in the same state shows.
QImage plainLook(const QScrollBar& like) {
  QScrollBar plain(like.orientation());
  plain.resize(like.size());
  plain.setRange(like.minimum(), like.maximum());
  plain.setPageStep(like.pageStep());
  plain.setValue(like.value());
  plain.setEnabled(like.isEnabled());
  return plain.grab().toImage();
}

// The list's scroll bar shows what a plain one shows; the style draws each look once, and a new
// range that leaves the slider where it was is no new look.
TEST(PicturedScrollBarTest, ShowsWhatAPlainOneShowsAndDrawsEachLookOnce) {
  QtApplication qt;
  PicturedScrollBar bar(Qt::Vertical);
  bar.resize(14, 600);
  struct Case {
    const char* name;
    int maximum;
    int value;
    bool enabled;
    bool newLook;
  };
  const std::vector<Case> cases = {
      {"a long list at its top", 85000, 0, true, true},
      {"another long list: the slider sits where it did", 42000, 0, true, false},
      {"scrolled", 85000, 30000, true, true},
      {"back at the top: kept", 60000, 0, true, false},
      {"at the end", 85000, 85000, true, true},
      {"a short list", 900, 0, true, true},
      {"nothing to scroll", 0, 0, true, true},
      {"disabled", 85000, 0, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    bar.setRange(0, k.maximum);
    bar.setPageStep(600);
    bar.setValue(k.value);
    bar.setEnabled(k.enabled);
    const std::uint64_t before = bar.styleDrawings();
    const QImage shown = bar.grab().toImage();
    EXPECT_EQ(bar.styleDrawings() - before, k.newLook ? 1u : 0u);
    EXPECT_EQ(shown, plainLook(bar));
    bar.grab();
    EXPECT_EQ(bar.styleDrawings() - before, k.newLook ? 1u : 0u) << "painted again as it was";
  }
}

}  // namespace
}  // namespace kivo::test
