#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/observation_token.h"
#include "history/note_history_model.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace kivo {

class AppModel;
class MainWindowState;
class NoteWindowState;

// The stored versions of one note: the list (newest chosen first), the chosen version's text,
// and restoring or putting it back. Window-modal over its window; a plain centred window
// without one. Closing it closes the model.
class NoteHistorySheet final : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* confirmText =
      "Replace the note with this version? The current text is kept in the history.";

  NoteHistorySheet(std::shared_ptr<NoteHistoryModel> model, QWidget* parent);
  ~NoteHistorySheet() override;

  // Shows the sheet over `parent` (or centred on its own) and answers it; it deletes itself
  // once closed.
  static NoteHistorySheet* present(std::shared_ptr<NoteHistoryModel> model, QWidget* parent);

  NoteHistoryModel& model() const { return *model_; }
  const std::optional<std::string>& selection() const noexcept { return selection_; }
  void select(const std::optional<std::string>& snapshotId);
  const NoteSnapshot* selectedSnapshot() const;

  // ---- what a test reaches
  QListWidget* list() const { return list_; }
  QPlainTextEdit* versionText() const { return text_; }
  QLabel* messageLabel() const { return message_; }
  QLabel* noticeLabel() const { return notice_; }
  QPushButton* closeButton() const { return close_; }
  QPushButton* restoreButton() const { return restore_; }
  QPushButton* replaceButton() const { return replace_; }
  // Which content shows: "locked", "vault", "list" or "empty".
  std::string content() const;

  void onClose();

 protected:
  void reject() override { onClose(); }

 private:
  void itemsChanged();
  void update();
  void selectionChanged();

  std::shared_ptr<NoteHistoryModel> model_;
  ObservationToken observation_;
  std::optional<std::string> selection_;
  bool filling_ = false;
  bool closed_ = false;
  QStackedWidget* stack_ = nullptr;
  QListWidget* list_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* notice_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* restore_ = nullptr;
  QPushButton* replace_ = nullptr;
};

// The history of the note in front: a main window's shown note (else the focused note when it
// is selected, else the first selected note in list order) or a note window's note. Nothing
// while the application is locked or when no note applies.
NoteHistorySheet* showNoteHistory(AppModel& app, MainWindowState* main, NoteWindowState* note);

}  // namespace kivo
