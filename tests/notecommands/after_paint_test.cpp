#include "common/after_paint.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QWidget>
#include <string>
#include <vector>

namespace kivo::test {
namespace {

// Notes each of its paints in `order`.
class PaintNoting final : public QWidget {
 public:
  explicit PaintNoting(std::vector<std::string>& order) : order_(order) { resize(120, 80); }

 protected:
  void paintEvent(QPaintEvent*) override { order_.push_back("paint"); }

 private:
  std::vector<std::string>& order_;
};

// An update runs once, after the paints of every event that asked for it: also when an earlier
// event's request has already posted its turn, ahead of what a later event asks to paint. A key
// press meets it run.
TEST(UpdateAfterPaintTest, RunsOnceBehindThePaintsOfEachEventThatAsked) {
  std::vector<std::string> order;
  PaintNoting widget(order);
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  QTest::qWait(20);
  UpdateAfterPaint update(nullptr, [&] { order.push_back("update"); });

  struct Case {
    const char* name;
    bool earlierRequestPosted;
  };
  for (const Case& k : {Case{"one event asks, twice", false}, Case{"a later event asks", true}}) {
    SCOPED_TRACE(k.name);
    order.clear();
    update.request();
    if (k.earlierRequestPosted) {
      // The first request's queued step runs: its turn is now posted.
      QCoreApplication::sendPostedEvents(&update, QEvent::MetaCall);
    }
    widget.update();
    update.request();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !update.isPending(); }, 2000));
    QTest::qWait(20);
    EXPECT_EQ(order, (std::vector<std::string>{"paint", "update"}));
  }

  order.clear();
  update.request();
  QTest::keyClick(&widget, Qt::Key_A);
  EXPECT_EQ(order, (std::vector<std::string>{"update"})) << "the key press met it run";
  QTest::qWait(20);
  EXPECT_EQ(order, (std::vector<std::string>{"update"})) << "and it ran once";
}

}  // namespace
}  // namespace kivo::test
