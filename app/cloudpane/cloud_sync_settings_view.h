#pragma once

#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <vector>

#include "cloudpane/cloud_sync_settings_model.h"
#include "common/qt_application_activation.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace kivo {

class CloudSheetPresenter;
class PasswordTextField;
class SettingsSection;

// The iCloud tab: the controller's state in sections, each control one controller operation,
// the two destructive ones behind a confirmation. Typed secrets go when the application stops
// being the active one and when the pane leaves the window.
class CloudSyncSettingsView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int height = 560;

  explicit CloudSyncSettingsView(CloudSyncController& controller, QWidget* parent = nullptr);
  ~CloudSyncSettingsView() override;

  CloudSyncSettingsModel& model() noexcept { return model_; }
  // The sections' widget below the pane's scroll area, for screenshots of all of it.
  QWidget* content() const noexcept { return content_; }
  // The open confirmation, if any.
  QMessageBox* dialogBox() const { return box_.data(); }
  QSize sizeHint() const override { return {QWidget::sizeHint().width(), height}; }

  // The icon of a system symbol name the pane uses: the desktop theme's, else the style's.
  static QIcon symbolIcon(const char* symbol, const QWidget& widget);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  using Section = CloudSyncSettingsModel::Section;
  void buildLocalOnly();
  void buildPrivateServer();
  void buildFull();
  // The sections of buildFull, one each, in the order the tab shows them.
  void buildSwitchSection();
  void buildLostRaceSection();
  void buildNoticeSection();
  void buildProblemSection();
  void buildRecoveryWordsEntrySection();
  void buildNotePasswordEntrySection();
  void buildUploadAgainSection();
  void buildMissingNotesSection();
  void buildHeldNotesSection();
  void buildOtherAccountSection();
  void buildRecoveryWordsSection();
  void buildSyncActionsSection();
  void buildAdvancedSection();
  SettingsSection* addSection(Section section, const char* header);
  void refresh();
  void presentDialog();
  // One row per held note, made again when the list changed.
  void showHeldNotes(bool idle);
  QLabel* symbolLabel(const char* symbol, QWidget* parent);
  void setSymbol(QLabel* label, const char* symbol, const QColor* tint = nullptr);

  CloudSyncSettingsModel model_;
  // The recovery-words and account-changed sheets, up while the controller asks for them.
  std::unique_ptr<CloudSheetPresenter> sheets_;
  QtApplicationActivation activation_;
  ObservationToken resignToken_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* privateServer_ = nullptr;
  std::map<Section, QWidget*> sections_;

  QCheckBox* switch_ = nullptr;
  QLabel* headlineIcon_ = nullptr;
  QLabel* headline_ = nullptr;
  QProgressBar* working_ = nullptr;
  QLabel* status_ = nullptr;
  QWidget* lastSyncRow_ = nullptr;
  QLabel* lastSync_ = nullptr;
  QLabel* footer_ = nullptr;
  QLabel* notice_ = nullptr;
  QLabel* problem_ = nullptr;
  QPlainTextEdit* words_ = nullptr;
  QPushButton* unlock_ = nullptr;
  PasswordTextField* password_ = nullptr;
  QPushButton* continue_ = nullptr;
  QPushButton* uploadAgain_ = nullptr;
  QPushButton* uploadMissing_ = nullptr;
  QWidget* heldRows_ = nullptr;
  QWidget* heldText_ = nullptr;
  std::vector<CloudHeldNote> heldShown_;
  std::vector<std::string> unfinishedShown_;
  std::vector<QPushButton*> heldButtons_;
  QLabel* reminderIcon_ = nullptr;
  QLabel* reminder_ = nullptr;
  QWidget* savedRow_ = nullptr;
  QWidget* reminderRow_ = nullptr;
  QPushButton* replaceWords_ = nullptr;
  QLabel* replaceFootnote_ = nullptr;
  QPushButton* createWords_ = nullptr;
  QPushButton* syncNow_ = nullptr;
  QPushButton* deleteCopy_ = nullptr;
  QToolButton* advanced_ = nullptr;
  QPushButton* removeKey_ = nullptr;

  QPointer<QMessageBox> box_;
  bool boxIsDelete_ = false;
};

}  // namespace kivo
