// kivo_icon_render <svg> <folder> <size>...: the application icon as <folder>/<size>.png for
// each size, drawn at build time so that only the SVG is kept in the tree.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: kivo_icon_render <svg> <folder> <size>...\n", stderr);
    return 64;
  }
  QGuiApplication application(argc, argv);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "kivo_icon_render: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString folder = QString::fromLocal8Bit(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const int size = QString::fromLocal8Bit(argv[i]).toInt();
    if (size <= 0) return 64;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    if (!image.save(folder + "/" + QString::number(size) + ".png")) {
      std::fprintf(stderr, "kivo_icon_render: cannot write size %d\n", size);
      return 1;
    }
  }
  return 0;
}
