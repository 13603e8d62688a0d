#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "tags/tag_actions.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace kivo {

// The sheet that edits one tag: its path (a rename or a move) and its icon. It writes nothing
// itself: Save hands the normalised path and the chosen icon to `onSave`; Cancel, Escape and
// closing hand nothing.
class TagEditSheet final : public QDialog {
  Q_OBJECT
 public:
  using SaveHandler =
      std::function<void(const std::string& path, const std::optional<std::string>& iconName)>;

  TagEditSheet(TagEditRequest request, SaveHandler onSave, QWidget* parent = nullptr);
  ~TagEditSheet() override;

  const TagEditRequest& request() const noexcept { return request_; }
  // The typed name as a tag path; nothing when it is no tag.
  std::optional<std::string> validatedPath() const;
  bool isSaveable() const;
  std::string suggestedSymbol() const;
  std::string previewSymbol() const;
  const std::optional<std::string>& icon() const noexcept { return icon_; }
  // The icon list: "Default" (empty) first, then the symbols matching the search.
  std::vector<std::string> iconEntries() const;
  void chooseIcon(const std::optional<std::string>& symbol);
  void save();

  QLineEdit* nameField() const { return name_; }
  QLineEdit* searchField() const { return query_; }
  QListWidget* iconGrid() const { return grid_; }
  QPushButton* saveButton() const { return saveButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QLabel* preview() const { return preview_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void update();
  void rebuildGrid();

  TagEditRequest request_;
  SaveHandler onSave_;
  std::optional<std::string> icon_;
  QLabel* preview_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* query_ = nullptr;
  QListWidget* grid_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  bool rebuilding_ = false;
};

}  // namespace kivo
