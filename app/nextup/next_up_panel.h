#pragma once

#include <QFrame>
#include <QPointer>
#include <QToolButton>
#include <memory>
#include <optional>

#include "db/observation_token.h"
#include "nextup/next_up_model.h"

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace kivo {

class MainWindow;

// "2:00" for a timer with 120 s left; a part of a second left counts as a whole one.
QString countdownText(std::optional<double> remainingSeconds);

// The card: what is waiting with its actions, the timer, and the last notice. A popup anchored
// under the toolbar button; it shows nothing while the application is locked.
class NextUpPanel final : public QFrame {
  Q_OBJECT
 public:
  NextUpPanel(std::shared_ptr<NextUpModel> model, QWidget* parent);
  QPushButton* button(const QString& text) const;
  QString countdown() const;
  QString countdownAccessibleName() const;
  QStringList texts() const;
  // Redraws the countdown from the clock now.
  void tick();

 protected:
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void rebuild();

  std::shared_ptr<NextUpModel> model_;
  QVBoxLayout* column_ = nullptr;
  QPointer<QLabel> countdown_;
  QPointer<QPushButton> open_;
  QTimer* ticker_ = nullptr;
  ObservationToken observation_;
};

// "Next Up" in the main window's toolbar: opens and closes the card, and shows the timer's state.
class NextUpToolbarButton final : public QToolButton {
  Q_OBJECT
 public:
  NextUpToolbarButton(std::shared_ptr<NextUpModel> model, AppEnvironment& environment,
                      QWidget* parent);
  ~NextUpToolbarButton() override;
  NextUpModel& model() const { return *model_; }
  NextUpPanel* panel() const { return panel_.data(); }
  // The symbol the button shows now.
  QString symbolName() const;

  // Puts the button into every new main window.
  static void install();

 private:
  void showState();
  void syncPanel();

  std::shared_ptr<NextUpModel> model_;
  AppEnvironment& environment_;
  QPointer<NextUpPanel> panel_;
  ObservationToken observation_;
  std::optional<HandlerToken> lockTokens_[2];
};

}  // namespace kivo
