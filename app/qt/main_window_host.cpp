/*
 * Builds a window with one centred label, showing either the startup error or the application's
 * name.
 */
#include "qt/main_window_host.h"

#include <QVBoxLayout>

namespace kivo {

MainWindowHost::MainWindowHost(AppModel*, const std::optional<std::string>& startupError,
                               QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)) {
  setWindowTitle("Kivo Notes");
  // Closing only hides the window; its owner decides when it is deleted.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setMinimumSize(760, 420);
  resize(defaultWidth, defaultHeight);
  label_->setAlignment(Qt::AlignCenter);
  // Error text can contain paths or angle brackets, which automatic format detection might render
  // as markup.
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (startupError) {
    label_->setText(QString::fromStdString("Kivo Notes could not open its library: " +
                                           *startupError));
  } else {
    label_->setText("Kivo Notes");
  }
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label_);
}

}  // namespace kivo
