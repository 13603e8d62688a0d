// A bare Qt window for the window benchmark: each press repaints its one line of text, and the
// painted frame is reported on standard error the way the application reports its note list's,
// so that what the toolkit and the display server alone take from a click to a painted frame is
// measured beside the application, in the same run.
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace {

class Line final : public QWidget {
 protected:
  void mousePressEvent(QMouseEvent*) override {
    ++presses_;
    update();
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Press %1").arg(presses_));
    const char* line = nullptr;
    if (!shown_) {
      shown_ = true;
      line = "bare window shown\n";
    } else if (presses_ != reported_) {
      line = "bare window painted\n";
    }
    reported_ = presses_;
    // The frame is flushed to the window once this paint returns.
    if (line)
      QTimer::singleShot(0, [line] {
        std::fputs(line, stderr);
        std::fflush(stderr);
      });
  }

 private:
  int presses_ = 0;
  int reported_ = 0;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  Line line;
  line.setWindowTitle(QStringLiteral("bare window"));
  line.resize(240, 32);
  // A click on it leaves the application's window active, as it was before.
  line.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
  line.setAttribute(Qt::WA_ShowWithoutActivating);
  // Clear of the application's window, which opens at the screen's top left.
  if (argc > 2) line.move(std::atoi(argv[1]), std::atoi(argv[2]));
  line.show();
  return application.exec();
}
