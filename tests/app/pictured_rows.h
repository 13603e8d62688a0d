#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

namespace kivo::test {

// A change to a view whose rows keep pictures of their looks, and whether its rows are drawn
// again after it (or only copied).
struct PicturedRowsStep {
  const char* name;
  std::function<void()> change;
  bool drawsAgain;
};

// After each step, `rows` shows what it shows with every row drawn (`keepPictures` off), and
// `drawings` grew only where the step says a row is drawn again.
inline void expectPicturedRows(QWidget& rows, const std::vector<PicturedRowsStep>& steps,
                               const std::function<std::uint64_t()>& drawings,
                               const std::function<void(bool)>& keepPictures,
                               const std::function<void()>& settle) {
  const auto drawnDirectly = [&] {
    keepPictures(false);
    const QImage image = rows.grab().toImage();
    keepPictures(true);
    return image;
  };
  for (const PicturedRowsStep& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t before = drawings();
    step.change();
    settle();
    const QImage shown = rows.grab().toImage();
    EXPECT_EQ(drawings() > before, step.drawsAgain);
    EXPECT_EQ(shown, drawnDirectly());
  }
}

}  // namespace kivo::test
