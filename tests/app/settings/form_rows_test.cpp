#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "../qt_test_application.h"
#include "common/form_rows.h"

namespace kivo::test {
namespace {

constexpr int kWidth = 320;

// A form of wrapping texts of different lengths, a labelled field and a button: rows of
// different heights, so a row laid out at another row's height shows.
struct Form {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  FormRows* rows = new FormRows(window.get());
  std::vector<QWidget*> fields;

  explicit Form(const std::vector<bool>& shown) {
    const int words[] = {40, 3, 25, 0, 12, 0};
    for (int i = 0; i < 6; ++i) {
      QWidget* field = nullptr;
      if (i == 3) {
        field = new QLineEdit;
        rows->addRow(QStringLiteral("Device name"), field);
      } else if (i == 5) {
        field = new QPushButton(QStringLiteral("Sync Now"));
        rows->addRow(field);
      } else {
        auto* text = new QLabel(QStringLiteral("row %1 ").arg(i).repeated(words[i]));
        text->setWordWrap(true);
        field = text;
        rows->addRow(field);
      }
      fields.push_back(field);
    }
    window->resize(kWidth, 100);
    show(shown);
    window->show();
    settle();
  }

  void show(const std::vector<bool>& shown) {
    for (std::size_t i = 0; i < fields.size(); ++i) rows->setRowVisible(fields[i], shown[i]);
  }

  // The window's least size follows the rows first, so that a form that lost rows can shrink.
  void settle() {
    rows->activate();
    QApplication::processEvents();
    window->resize(kWidth, rows->totalHeightForWidth(kWidth));
    QApplication::processEvents();
    rows->activate();
  }

  int height() { return rows->totalHeightForWidth(kWidth); }
};

std::string describe(const std::vector<bool>& shown) {
  std::string out;
  for (bool on : shown) out += on ? '1' : '0';
  return out;
}

TEST(FormRowsTest, RowsThatComeAndGoLayOutAsAFreshFormWithTheSameRows) {
  QtApplication application;
  // Each state follows the one before it in one form: rows hidden after they were laid out,
  // shown again in another place, fewer and more rows than before.
  const std::vector<std::vector<bool>> states = {
      {false, true, true, true, true, true}, {true, false, true, false, true, true},
      {false, false, false, false, true, false}, {true, true, true, true, true, true},
      {true, false, false, false, false, false}, {false, true, false, true, false, true},
  };
  Form changing(states.front());
  for (const std::vector<bool>& shown : states) {
    changing.show(shown);
    changing.settle();
    Form fresh(shown);
    SCOPED_TRACE(describe(shown));
    EXPECT_EQ(changing.height(), fresh.height());
    int bottom = -1;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      QWidget* field = changing.fields[i];
      EXPECT_EQ(field->isVisible(), shown[i]) << i;
      if (!shown[i]) continue;
      EXPECT_EQ(field->geometry(), fresh.fields[i]->geometry()) << i;
      // Each shown row below the last, as tall as its text needs at its width.
      EXPECT_GT(field->y(), bottom) << i;
      if (field->hasHeightForWidth()) {
        EXPECT_GE(field->height(), field->heightForWidth(field->width())) << i;
      }
      bottom = field->geometry().bottom();
    }
  }
}

TEST(FormRowsTest, ALabelNamesItsFieldStandsBesideItAndHidesWithIt) {
  QtApplication application;
  Form form({true, true, true, true, true, true});
  auto* field = static_cast<QLineEdit*>(form.fields[3]);
  QLabel* label = nullptr;
  for (QLabel* candidate : form.window->findChildren<QLabel*>())
    if (candidate->text() == "Device name") label = candidate;
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->buddy(), field);
  EXPECT_LT(label->geometry().right(), field->x());
  // Its text level with the field's.
  EXPECT_NEAR(label->geometry().center().y(), field->geometry().center().y(), 2);
  // A whole-row widget spans the label's column too.
  EXPECT_LE(form.fields[5]->x(), label->x());

  form.rows->setRowVisible(field, false);
  form.settle();
  EXPECT_FALSE(label->isVisible());
  EXPECT_FALSE(field->isVisible());
  form.rows->setRowVisible(field, true);
  form.settle();
  EXPECT_TRUE(label->isVisible());
}

}  // namespace
}  // namespace kivo::test
