#pragma once

#include <QLabel>
#include <QWidget>
#include <optional>
#include <string>

namespace kivo {

class AppModel;

// The main window. Until the library's window lands it shows why the library did not open, or
// the application's name.
class MainWindowHost final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int defaultWidth = 1100;
  static constexpr int defaultHeight = 700;

  MainWindowHost(AppModel* app, const std::optional<std::string>& startupError,
                 QWidget* parent = nullptr);
  QString text() const { return label_->text(); }

 private:
  QLabel* label_;
};

}  // namespace kivo
