#pragma once

#include <QWidget>
#include <memory>

#include "updates/acknowledgements_model.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QScrollArea;
class QStackedWidget;

namespace kivo {

// The Acknowledgements window's content: a searchable list of components beside the selected
// one's details and licence text, or a message when the catalogue could not be loaded.
class AcknowledgementsView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int minimumWidth = 760;
  static constexpr int minimumHeight = 460;

  explicit AcknowledgementsView(std::unique_ptr<AcknowledgementsModel> model,
                                QWidget* parent = nullptr);
  ~AcknowledgementsView() override;
  AcknowledgementsModel& model() { return *model_; }

 private:
  void refresh();
  void showDetail();

  std::unique_ptr<AcknowledgementsModel> model_;
  QLineEdit* search_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* emptyList_ = nullptr;
  QLabel* count_ = nullptr;
  QStackedWidget* detail_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  bool refreshing_ = false;
};

}  // namespace kivo
