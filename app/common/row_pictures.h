#pragma once

#include <QAbstractItemView>
#include <QCache>
#include <QPainter>
#include <QPixmap>
#include <QStyleOptionViewItem>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace kivo {

// What a row's pixels follow of its view's style option besides its size: the state, features,
// direction and font, and the colours of the palette roles the row paints with.
struct OptionLook {
  int state = 0;
  int features = 0;
  int direction = 0;
  std::vector<QRgb> colours;
  QString font;
  bool operator==(const OptionLook&) const = default;
};

inline OptionLook optionLook(const QStyleOptionViewItem& option,
                             std::initializer_list<QPalette::ColorRole> roles) {
  OptionLook look{
      int(option.state), int(option.features), int(option.direction), {}, option.font.key()};
  for (const QPalette::ColorRole role : roles)
    look.colours.push_back(option.palette.color(role).rgba());
  return look;
}

// The pictures of the rows an item view painted lately, each kept with its look: a row painted
// again with the same look, size and pixel ratio is copied instead of drawn. A look holds
// everything the row's pixels follow, and compares equal only when they are the same.
template <class Look>
class RowPictures final {
 public:
  // At most `kilobytes` of pictures, the least recently used going first.
  explicit RowPictures(qsizetype kilobytes) : pictures_(kilobytes) {}

  // Paints the row of `option` from its picture under `key`, or draws it with `draw` into a
  // new picture kept there.
  template <class Draw>
  void paint(QPainter& painter, const QStyleOptionViewItem& option, const QString& key, Look look,
             Draw&& draw) {
    const qreal ratio = painter.device()->devicePixelRatioF();
    if (const Picture* kept = pictures_.object(key);
        kept && kept->ratio == ratio && kept->pixmap.size() == option.rect.size() * ratio &&
        kept->look == look) {
      painter.drawPixmap(option.rect.topLeft(), kept->pixmap);
      return;
    }
    auto picture = std::make_unique<Picture>();
    picture->ratio = ratio;
    picture->pixmap = QPixmap(option.rect.size() * ratio);
    picture->pixmap.setDevicePixelRatio(ratio);
    // What the view paints under its rows, so that text is drawn on the colour it is drawn on.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const QWidget* under = view ? view->viewport() : option.widget;
    picture->pixmap.fill(under ? under->palette().color(under->backgroundRole())
                               : option.palette.color(QPalette::Base));
    {
      QPainter offscreen(&picture->pixmap);
      offscreen.translate(-option.rect.topLeft());
      draw(&offscreen);
    }
    painter.drawPixmap(option.rect.topLeft(), picture->pixmap);
    picture->look = std::move(look);
    const qsizetype kilobytes =
        std::max<qsizetype>(picture->pixmap.width() * picture->pixmap.height() * 4 / 1024, 1);
    pictures_.insert(key, picture.release(), kilobytes);
  }

 private:
  struct Picture {
    Look look;
    qreal ratio = 1;
    QPixmap pixmap;
  };
  QCache<QString, Picture> pictures_;
};

}  // namespace kivo
