#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "db/observation_token.h"
#include "sortinbox/sort_inbox_model.h"

class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace kivo {

class MainWindowState;

// The row of six action buttons, each answering to its letter while the sheet has the focus.
class SortInboxActions final : public QWidget {
  Q_OBJECT
 public:
  explicit SortInboxActions(std::function<void(const SortInboxAction&)> apply,
                            QWidget* parent = nullptr);
  QPushButton* button(const QString& accessibleName) const;
};

// The window-modal sheet over a main window while it sorts its inbox: the current note with its
// actions, or what the pass did once the queue is empty.
class SortInboxSheet final : public QDialog {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void(const std::string& noteId)> open;
    std::function<void()> close;
  };
  SortInboxSheet(std::shared_ptr<SortInboxModel> model, std::shared_ptr<UndoManager> undoManager,
                 Actions actions, QWidget* parent);
  ~SortInboxSheet() override;

  SortInboxModel& model() const { return *model_; }
  bool isShowingSummary() const;
  QString positionText() const;
  QString noteTitle() const;
  QString previewText() const;
  QString summaryHeading() const;
  QStringList summaryLines() const;
  SortInboxActions* actions() const { return actions_; }
  QPushButton* openButton() const { return open_; }
  QPushButton* archiveRestButton() const { return archiveRest_; }
  QMessageBox* archiveRestAlert() const { return alert_.data(); }
  bool confirmsArchiveRest() const { return alert_ != nullptr; }

  // Makes the model and the sheet for a main window: the state's maker and the window's factory.
  static void install();

 protected:
  void reject() override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refresh();
  void showPage(int index);
  void confirmArchiveRest();
  void apply(const SortInboxAction& action);

  std::shared_ptr<SortInboxModel> model_;
  std::weak_ptr<UndoManager> undoManager_;
  Actions actions_handlers_;
  QStackedWidget* pages_ = nullptr;
  QLabel* position_ = nullptr;
  QFrame* card_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* preview_ = nullptr;
  SortInboxActions* actions_ = nullptr;
  QPushButton* open_ = nullptr;
  QPushButton* archiveRest_ = nullptr;
  QPushButton* workingDone_ = nullptr;
  QLabel* heading_ = nullptr;
  QLabel* failure_ = nullptr;
  QVBoxLayout* lines_ = nullptr;
  QPushButton* finishedDone_ = nullptr;
  QPointer<QMessageBox> alert_;
  ObservationToken observation_;
  bool closing_ = false;
};

}  // namespace kivo
