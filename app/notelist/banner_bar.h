#pragma once

#include <QString>
#include <QWidget>
#include <memory>

namespace kivo {

class LibraryModel;

// The bar under the note list showing the library model's banner; hidden when there is none.
class BannerBar : public QWidget {
  Q_OBJECT
 public:
  explicit BannerBar(LibraryModel& model, QWidget* parent = nullptr);
  ~BannerBar() override;

 signals:
  // "Show in Settings": the settings window should open on `tab`.
  void settingsRequested(const QString& tab);

 private:
  void paintEvent(QPaintEvent* event) override;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
