#pragma once

#include <QAbstractListModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStackedWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "db/observation_token.h"
#include "quickopen/quick_open_model.h"

namespace kivo {

// The rows of the results list, a copy of the model's results.
class QuickOpenResultList final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { symbolRole = Qt::UserRole + 1, detailRole, isUntitledRole };

  void setResults(std::vector<QuickOpenResult> results);
  const std::vector<QuickOpenResult>& results() const noexcept { return results_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<QuickOpenResult> results_;
};

// The symbol a result's row shows.
std::string quickOpenSymbolName(const QuickOpenResult& result);

// The floating quick-open window: a field over the results list, 560 × 380, frameless and not
// movable. It catches Return, Escape and the arrows before its field does, except while an input
// method composes. The window system may ignore where it is placed (Wayland places it itself).
class QuickOpenPanel final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int panelWidth = 560;
  static constexpr int panelHeight = 380;

  QuickOpenPanel();
  ~QuickOpenPanel() override;

  // Answers whether the key was consumed.
  std::function<bool(QuickOpenModel::Key)> onKey;
  // The panel lost the keyboard to another window.
  std::function<void()> onResignKey;

  // Shows the model, or nothing.
  void setModel(std::shared_ptr<QuickOpenModel> model);
  QuickOpenModel* model() const noexcept { return model_.get(); }
  QLineEdit* field() const noexcept { return field_; }
  QListView* resultsView() const noexcept { return list_; }
  QLabel* emptyLabel() const noexcept { return empty_; }
  QuickOpenResultList& rows() noexcept { return rows_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void modelChanged(QuickOpenModel::Property property);
  void showSelection();
  void updateEmptyState();
  bool isComposing() const;

  std::shared_ptr<QuickOpenModel> model_;
  ObservationToken observation_;
  QuickOpenResultList rows_;
  QLineEdit* field_;
  QStackedWidget* stack_;
  QListView* list_;
  QLabel* empty_;
  QLabel* searchSymbol_;
  bool composing_ = false;
};

}  // namespace kivo
